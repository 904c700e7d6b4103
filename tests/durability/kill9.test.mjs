// Durability: the server is killed with SIGKILL in the middle of a write load and started again on the
// same data directory. Every row whose insert was acknowledged must be there, the conversations'
// updated_at must still follow their newest message, and SQLite must find the file intact.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { rmSync } from 'node:fs';
import path from 'node:path';
import { startServer, freshDataDir } from '../support/server.mjs';

const WRITERS = 8;
const LOAD_MS = 1500;
const ROUNDS = 2;
const PASSWORD = 'clave-segura-123';

function headers(key, token, extra = {}) {
  return { apikey: key, Authorization: `Bearer ${token}`, 'Content-Type': 'application/json', ...extra };
}

async function signIn(server, email) {
  const r = await fetch(`${server.origin}/auth/v1/token?grant_type=password`, {
    method: 'POST', headers: headers(server.anonKey, server.anonKey), body: JSON.stringify({ email, password: PASSWORD }),
  });
  assert.equal(r.status, 200, await r.clone().text());
  return (await r.json()).access_token;
}

async function post(server, token, table, row) {
  const r = await fetch(`${server.origin}/rest/v1/${table}?select=id,created_at`, {
    method: 'POST',
    headers: headers(server.anonKey, token, { Prefer: 'return=representation', Accept: 'application/vnd.pgrst.object+json' }),
    body: JSON.stringify(row),
  });
  if (r.status !== 201) throw new Error(`insert answered ${r.status}`);
  return r.json();
}

async function readAll(server, token, table, select) {
  const rows = [];
  for (let from = 0; ; from += 1000) {
    const r = await fetch(`${server.origin}/rest/v1/${table}?select=${select}&order=id.asc&offset=${from}&limit=1000`, {
      headers: headers(server.anonKey, token),
    });
    assert.equal(r.status, 200);
    const page = await r.json();
    rows.push(...page);
    if (page.length < 1000) return rows;
  }
}

test('rows acknowledged before a kill -9 survive it, and the file stays intact', { timeout: 120000 }, async () => {
  const dataDir = freshDataDir();
  const env = { ARDIL_CONFIRM_EMAIL: '0' };
  const email = 'durable@example.com';
  let server = await startServer({ dataDir, env });
  try {
    const signup = await fetch(`${server.origin}/auth/v1/signup`, {
      method: 'POST', headers: headers(server.anonKey, server.anonKey), body: JSON.stringify({ email, password: PASSWORD }),
    });
    assert.equal(signup.status, 200);
    const { user } = await signup.json();
    const acknowledged = new Map(); // message id -> conversation id
    const conversations = new Set();

    for (let round = 0; round < ROUNDS; round++) {
      const token = await signIn(server, email);
      const conv = await post(server, token, 'conversations', { user_id: user.id, title: `ronda ${round}` });
      conversations.add(conv.id);
      const stopAt = Date.now() + LOAD_MS;
      let killed = false;
      const writer = async (w) => {
        for (let i = 0; !killed; i++) {
          try {
            const m = await post(server, token, 'messages', {
              conversation_id: conv.id, user_id: user.id, role: i % 2 ? 'assistant' : 'user',
              content: `escritor ${w}, mensaje ${i}`, metadata: { w, i },
            });
            acknowledged.set(m.id, conv.id);
          } catch {
            return; // the server is gone; whatever was not acknowledged may be lost
          }
          if (Date.now() >= stopAt && !killed) {
            killed = true;
            server.proc.kill('SIGKILL');
          }
        }
      };
      const exited = new Promise((r) => server.proc.once('exit', r));
      await Promise.all(Array.from({ length: WRITERS }, (_, w) => writer(w)));
      await exited;
      assert.ok(acknowledged.size > 0, 'no insert was acknowledged before the kill');
      server = await startServer({ dataDir, env });
    }

    const token = await signIn(server, email);
    const stored = await readAll(server, token, 'messages', 'id,conversation_id,created_at');
    const storedIds = new Set(stored.map((m) => m.id));
    const missing = [...acknowledged.keys()].filter((id) => !storedIds.has(id));
    assert.deepEqual(missing, [], `${missing.length} acknowledged messages were lost`);

    const convs = await readAll(server, token, 'conversations', 'id,updated_at');
    for (const c of convs.filter((c) => conversations.has(c.id))) {
      const newest = stored.filter((m) => m.conversation_id === c.id).map((m) => m.created_at).sort().pop();
      assert.equal(c.updated_at, newest, 'updated_at no longer follows the newest message');
    }
  } finally {
    await server.stop({ keepData: true });
  }
  const check = execFileSync('sqlite3', [path.join(dataDir, 'ardil.db'), 'PRAGMA integrity_check;'], { encoding: 'utf8' });
  assert.equal(check.trim(), 'ok');
  rmSync(dataDir, { recursive: true, force: true });
});
