// Attacks on the server's memory: compressed bodies (a gzip bomb) and chunked bodies that skip the size
// limit, and a burst of concurrent password changes. The server's peak resident memory stays under 100 MiB.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { readFileSync } from 'node:fs';
import { gzipSync } from 'node:zlib';
import { startStack, newUser, raw, postLarge } from './lib.mjs';

const MIB = 1024 * 1024;

/** The server process's peak resident memory so far, in bytes. */
function peakMemory(stack) {
  const status = readFileSync(`/proc/${stack.server.proc.pid}/status`, 'utf8');
  return Number(status.match(/^VmHWM:\s+(\d+) kB/m)[1]) * 1024;
}

describe('compressed and chunked bodies', () => {
  let stack, u;
  before(async () => {
    stack = await startStack();
    u = await newUser(stack);
  });
  after(async () => { await stack?.stop(); });

  const bomb = gzipSync(Buffer.alloc(128 * MIB, 0x20), { level: 9 });
  const routes = [
    ['sign-up', '/auth/v1/signup', () => ({})],
    ['REST insert', '/rest/v1/messages', () => ({ Authorization: `Bearer ${u.session.access_token}` })],
    ['chat', '/chat', () => ({})],
  ];
  for (const [name, path, headers] of routes) {
    it(`${name}: a gzip body (${Math.round(bomb.length / 1024)} KiB inflating to 128 MiB) is refused with 415 before it is read`, async () => {
      const r = await raw(stack, 'POST', path, { headers: { ...headers(), 'Content-Encoding': 'gzip' }, body: new Uint8Array(bomb) });
      assert.equal(r.status, 415);
      assert.ok(peakMemory(stack) < 100 * MIB, `peak memory ${peakMemory(stack) / MIB} MiB`);
    });
  }

  it('a 300 MiB chunked body is refused with 413, and memory stays under 100 MiB', async () => {
    const r = await postLarge(stack.origin + '/rest/v1/messages', {
      apikey: stack.anonKey, Authorization: `Bearer ${u.session.access_token}`, 'Content-Type': 'application/json',
    }, 300 * MIB, { chunked: true });
    assert.equal(r.status, 413);
    assert.ok(peakMemory(stack) < 100 * MIB, `peak memory ${peakMemory(stack) / MIB} MiB`);
  });

  it('a chunked body over the auth limit is refused with 413 in the auth shape', async () => {
    const r = await postLarge(stack.origin + '/auth/v1/signup', { apikey: stack.anonKey, 'Content-Type': 'application/json' }, 2 * MIB, { chunked: true });
    assert.equal(r.status, 413);
    assert.equal(JSON.parse(r.body).error_code, 'request_too_large');
  });

  it('a small chunked body is still read and answered', async () => {
    const body = JSON.stringify({ email: u.email, password: u.password });
    const r = await new Promise((resolve, reject) => {
      const url = new URL(`${stack.auth}/token?grant_type=password`);
      const req = http.request({ host: url.hostname, port: url.port, path: url.pathname + url.search, method: 'POST',
        headers: { apikey: stack.anonKey, 'Content-Type': 'application/json', 'Transfer-Encoding': 'chunked' } }, (res) => {
        let text = '';
        res.on('data', (c) => { text += c; });
        res.on('end', () => resolve({ status: res.statusCode, json: JSON.parse(text) }));
      });
      req.on('error', reject);
      req.write(body.slice(0, 10));
      req.end(body.slice(10));
    });
    assert.equal(r.status, 200);
    assert.ok(r.json.access_token);
  });

  it('the server still answers after the attacks', async () => {
    const r = await u.client.from('conversations').select('id');
    assert.equal(r.error, null);
  });
});

describe('concurrent password changes', () => {
  let stack;
  before(async () => { stack = await startStack({ env: { ARDIL_RATE_LIMIT_VERIFY: '100000', ARDIL_RATE_LIMIT_AUTH: '100000' } }); });
  after(async () => { await stack?.stop(); });

  it('48 password changes at once all finish, and memory stays under 100 MiB', async () => {
    const users = [];
    for (let i = 0; i < 6; i++) users.push(await newUser(stack));
    const changes = [];
    for (let i = 0; i < 48; i++) {
      const u = users[i % users.length];
      changes.push(raw(stack, 'PUT', '/auth/v1/user', { bearer: u.session.access_token, body: { password: `clave-nueva-${i}-x` } }));
    }
    const answers = await Promise.all(changes);
    for (const a of answers) assert.equal(a.status, 200, a.text);
    assert.ok(peakMemory(stack) < 100 * MIB, `peak memory ${peakMemory(stack) / MIB} MiB`);
  });
});

describe('user updates are rate-limited', () => {
  let stack;
  before(async () => { stack = await startStack(); });
  after(async () => { await stack?.stop(); });

  it('a burst of updates from one client ends in "Request rate limit reached"', async () => {
    const u = await newUser(stack);
    let limited;
    for (let i = 0; i < 60 && !limited; i++) {
      const r = await raw(stack, 'PUT', '/auth/v1/user', { bearer: u.session.access_token, body: { data: { n: i } } });
      if (r.status === 429) limited = r;
      else assert.equal(r.status, 200, r.text);
    }
    assert.ok(limited, 'sixty updates in a row were never limited');
    assert.equal(limited.json.error_code, 'over_request_rate_limit');
  });
});
