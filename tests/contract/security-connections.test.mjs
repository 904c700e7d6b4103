// Attack on the worker threads: connections that send a request head one byte at a time (slowloris), and
// one client address opening connection after connection. A small server (4 workers, a 2 s head deadline)
// shows the same thing the defaults show at 48 workers and 10 s, faster.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startStack } from './lib.mjs';

/** Opens a connection that sends a request head one byte every `everyMs`; resolves once connected. */
function slowHead(port, everyMs) {
  return new Promise((resolve, reject) => {
    const head = 'GET /auth/v1/health HTTP/1.1\r\nHost: localhost\r\nX-Padding: ' + 'a'.repeat(4000) + '\r\n\r\n';
    const s = net.connect(port, '127.0.0.1');
    let i = 0;
    const c = { socket: s, closed: false, timer: null };
    s.on('error', () => {});
    s.on('close', () => { c.closed = true; clearInterval(c.timer); });
    s.on('connect', () => {
      c.timer = setInterval(() => { if (i < head.length) s.write(head[i++]); }, everyMs);
      resolve(c);
    });
    s.on('error', reject);
  });
}

/** Waits until `check()` holds, polling every 100 ms, failing after `ms`. */
async function waitUntil(check, ms, what) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

describe('slow request heads', () => {
  let stack;
  const slow = [];
  before(async () => {
    stack = await startStack({ hook: false, env: { ARDIL_THREADS: '4', ARDIL_HEAD_DEADLINE_SECONDS: '2' } });
  });
  after(async () => {
    for (const c of slow) c.socket.destroy();
    await stack?.stop();
  });

  it('eight connections dripping their heads do not stop the server; they are cut at the deadline', async () => {
    for (let i = 0; i < 8; i++) slow.push(await slowHead(stack.server.port, 200));
    const started = Date.now();
    const r = await fetch(`${stack.origin}/auth/v1/health`, { headers: { apikey: stack.anonKey }, signal: AbortSignal.timeout(15000) });
    const waited = Date.now() - started;
    assert.equal(r.status, 200);
    assert.ok(waited < 8000, `a plain request waited ${waited} ms behind the slow ones`);
    await waitUntil(() => slow.every((c) => c.closed), 10000, 'the slow connections to be cut');
  });
});

describe('connections per client address', () => {
  let stack;
  const idle = [];
  before(async () => {
    stack = await startStack({ hook: false, env: { ARDIL_MAX_CONNECTIONS_PER_CLIENT: '4', ARDIL_HEAD_DEADLINE_SECONDS: '60' } });
  });
  after(async () => {
    for (const c of idle) c.socket.destroy();
    await stack?.stop();
  });

  it('connections over the cap that ask nothing are closed; the cap\'s worth stay open', async () => {
    for (let i = 0; i < 10; i++) idle.push(await slowHead(stack.server.port, 60000));
    await waitUntil(() => idle.filter((c) => c.closed).length >= 6, 10000, 'the connections over the cap to be closed');
    assert.equal(idle.filter((c) => !c.closed).length, 4);
  });
});
