// Attacks on /chat, which spends the operator's key: a page on another site driving it (CORS and simple
// requests), a name rebound to this machine (DNS rebinding), the client choosing an expensive model, and
// an unbounded stream of turns.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startStack, raw } from './lib.mjs';

/** An OpenAI-compatible stand-in that records what it was asked. */
async function startUpstream() {
  const asked = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      asked.push(JSON.parse(body));
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content: 'hola' } }] }));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}/v1`, asked, close: () => new Promise((r) => server.close(r)) };
}

const TURN = { message: 'Hola', history: [] };

/** POST /chat as a page would send it; `host` overrides the Host header (node's http sends what it is given). */
function chat(stack, { origin, host, body = TURN, type = 'application/json' } = {}) {
  return new Promise((resolve, reject) => {
    const headers = { 'Content-Type': type };
    if (origin) headers.Origin = origin;
    if (host) headers.Host = host;
    const req = http.request({ host: '127.0.0.1', port: stack.server.port, path: '/chat', method: 'POST', headers }, (res) => {
      let text = '';
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, json: text ? JSON.parse(text) : undefined }));
    });
    req.on('error', reject);
    req.end(JSON.stringify(body));
  });
}

describe('/chat and other origins', () => {
  let stack, upstream;
  before(async () => {
    upstream = await startUpstream();
    stack = await startStack({
      hook: false,
      env: {
        ARDIL_CHAT_UPSTREAM: upstream.url, ARDIL_CHAT_MODEL: 'modelo-barato', ARDIL_CHAT_MODELS: 'modelo-barato,modelo-medio',
        ARDIL_ALLOWED_ORIGINS: 'https://ardil.example', ARDIL_RATE_LIMIT_CHAT: '1000',
      },
    });
  });
  after(async () => { await stack?.stop(); await upstream?.close(); });

  it('a page on another site can neither send a turn (even as a simple text/plain request) nor read the answer', async () => {
    const before = upstream.asked.length;
    for (const type of ['application/json', 'text/plain']) {
      const r = await chat(stack, { origin: 'https://evil.example', type });
      assert.equal(r.status, 403);
      assert.equal(r.headers['access-control-allow-origin'], undefined);
      assert.match(r.json.error, /otros sitios/);
    }
    assert.equal(upstream.asked.length, before, 'the upstream was called for another site');
    const pre = await raw(stack, 'OPTIONS', '/chat', { apikey: null, headers: { Origin: 'https://evil.example', 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'content-type' } });
    assert.equal(pre.headers.get('access-control-allow-origin'), null);
  });

  const welcome = [
    ['the server\'s own page', (s) => s.origin],
    ['an origin in ARDIL_ALLOWED_ORIGINS', () => 'https://ardil.example'],
    ['the desktop application', () => 'ardil://localhost'],
    ['a client that is not a page (no Origin)', () => undefined],
  ];
  for (const [name, origin] of welcome) {
    it(`${name} is answered`, async () => {
      const r = await chat(stack, { origin: origin(stack) });
      assert.equal(r.status, 200, JSON.stringify(r.json));
      assert.equal(r.json.reply, 'hola');
      if (origin(stack)) assert.equal(r.headers['access-control-allow-origin'], origin(stack));
    });
  }

  it('auth and REST keep answering CORS for every origin', async () => {
    const r = await raw(stack, 'GET', '/auth/v1/settings', { headers: { Origin: 'https://evil.example' } });
    assert.equal(r.headers.get('access-control-allow-origin'), 'https://evil.example');
  });

  it('a Host header naming another site (DNS rebinding) is refused', async () => {
    const before = upstream.asked.length;
    const r = await chat(stack, { host: `rebind.evil.example:${stack.server.port}`, origin: `http://rebind.evil.example:${stack.server.port}` });
    assert.equal(r.status, 403);
    const plain = await chat(stack, { host: `rebind.evil.example:${stack.server.port}` });
    assert.equal(plain.status, 403);
    assert.equal(upstream.asked.length, before);
  });

  it('the client\'s model is used only when the operator listed it', async () => {
    const pairs = [['modelo-carisimo', 'modelo-barato'], ['modelo-medio', 'modelo-medio'], [undefined, 'modelo-barato']];
    for (const [asked, used] of pairs) {
      const r = await chat(stack, { body: { ...TURN, model: asked } });
      assert.equal(r.status, 200);
      assert.equal(upstream.asked.at(-1).model, used, `asked ${asked}`);
    }
  });
});

describe('/chat request budget', () => {
  let stack;
  before(async () => { stack = await startStack({ hook: false, env: { ARDIL_RATE_LIMIT_CHAT: '5' } }); });
  after(async () => { await stack?.stop(); });

  it('a stream of turns from one client is cut off with 429 and a Spanish message', async () => {
    let limited;
    for (let i = 0; i < 20 && !limited; i++) {
      const r = await chat(stack);
      if (r.status === 429) limited = r;
      else assert.equal(r.status, 200);
    }
    assert.ok(limited, 'twenty turns in a row were never limited');
    assert.match(limited.json.error, /Demasiados mensajes/);
  });
});
