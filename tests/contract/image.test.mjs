// /image against a stand-in for an OpenAI-compatible images endpoint: both answer shapes (inline base64
// and a link the server fetches itself), the upstream's errors and silences, and every refusal that keeps
// a stranger from spending the operator's credit: no session or an ended one, other sites, a rebound
// Host, descriptions over the limit and a flood of requests from one user.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startStack, newUser, raw } from './lib.mjs';

const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
const JPEG = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), Buffer.alloc(60, 7), Buffer.from([0xff, 0xd9])]);
const DESCRIPTION = 'Un gato naranja en la Luna, estilo acuarela';

/**
 * The images endpoint stand-in. `answer` is what the next generations request gets: { status, json, body,
 * delay }. Pictures for link answers are served under /pic/…; every request is recorded.
 */
async function startImages() {
  const asked = [];
  const state = { answer: null, fetched: [] };
  const pictures = {
    '/pic/gato.png': { type: 'image/png', body: PNG },
    '/pic/pagina': { type: 'text/html', body: Buffer.from('<html>no soy una imagen</html>') },
    '/pic/enorme': { type: 'image/png', body: Buffer.concat([PNG, Buffer.alloc(17 * 1024 * 1024)]) },
    '/pic/lenta': { type: 'image/png', body: PNG, delay: 4000 },
  };
  const timers = new Set();
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      if (req.method === 'GET') {
        state.fetched.push({ path: req.url, headers: req.headers });
        const p = pictures[req.url];
        if (!p) { res.writeHead(404); res.end(); return; }
        const send = () => { if (!res.destroyed) { res.writeHead(200, { 'Content-Type': p.type }); res.end(p.body); } };
        if (p.delay) timers.add(setTimeout(send, p.delay)); else send();
        return;
      }
      asked.push({ path: req.url, headers: req.headers, json: JSON.parse(body) });
      const a = state.answer ?? { json: { created: 1, data: [{ b64_json: PNG.toString('base64') }] } };
      const send = () => {
        if (res.destroyed) return;
        res.writeHead(a.status ?? 200, { 'Content-Type': a.json !== undefined ? 'application/json' : 'text/plain' });
        res.end(a.json !== undefined ? JSON.stringify(a.json) : String(a.body ?? ''));
      };
      if (a.delay) timers.add(setTimeout(send, a.delay)); else send();
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin, url: `${origin}/v1`, asked, state,
    close() {
      for (const t of timers) clearTimeout(t);
      server.closeAllConnections();
      return new Promise((r) => server.close(r));
    },
  };
}

/** POST /image as the page sends it; `host` and `origin` set those headers (node sends what it is given). */
function image(stack, { token, prompt = DESCRIPTION, body, origin, host } = {}) {
  return new Promise((resolve, reject) => {
    const headers = { 'Content-Type': 'application/json' };
    if (token) headers.Authorization = `Bearer ${token}`;
    if (origin) headers.Origin = origin;
    if (host) headers.Host = host;
    const req = http.request({ host: '127.0.0.1', port: stack.server.port, path: '/image', method: 'POST', headers }, (res) => {
      let text = '';
      res.on('data', (c) => { text += c; });
      res.on('end', () => {
        let json;
        try { json = JSON.parse(text); } catch { json = undefined; }
        resolve({ status: res.statusCode, headers: res.headers, json, text });
      });
    });
    req.on('error', reject);
    req.end(body ?? JSON.stringify({ prompt }));
  });
}

const dataUrl = (type, bytes) => `data:${type};base64,${bytes.toString('base64')}`;

describe('/image with an images endpoint', () => {
  let stack, up, ana;
  before(async () => {
    up = await startImages();
    stack = await startStack({
      env: {
        ARDIL_IMAGE_UPSTREAM: up.url, ARDIL_IMAGE_MODEL: 'imagen-prueba', ARDIL_IMAGE_API_KEY: 'sk-clave-del-operador',
        ARDIL_IMAGE_TIMEOUT_SECONDS: '2', ARDIL_RATE_LIMIT_IMAGE: '1000', ARDIL_ALLOWED_ORIGINS: 'https://ardil.example',
      },
    });
    ana = await newUser(stack);
  });
  after(async () => { await stack?.stop(); await up?.close(); });

  it('an inline base64 picture comes back as a data URL with its sniffed type and the model', async () => {
    up.state.answer = { json: { created: 1, data: [{ b64_json: JPEG.toString('base64'), revised_prompt: 'x' }] } };
    const r = await image(stack, { token: ana.session.access_token, origin: stack.origin });
    assert.equal(r.status, 200, r.text);
    assert.deepEqual(r.json, { image: dataUrl('image/jpeg', JPEG), mime: 'image/jpeg', model: 'imagen-prueba' });
    assert.equal(r.headers['access-control-allow-origin'], stack.origin);
    const sent = up.asked.at(-1);
    assert.equal(sent.path, '/v1/images/generations');
    assert.deepEqual(sent.json, { model: 'imagen-prueba', prompt: DESCRIPTION, n: 1 });
    // The operator's key goes upstream; the user's token never does.
    assert.equal(sent.headers.authorization, 'Bearer sk-clave-del-operador');
  });

  it('a linked picture is fetched by the server, without the operator\'s key, and handed over inline', async () => {
    up.state.answer = { json: { data: [{ url: `${up.origin}/pic/gato.png` }] } };
    const r = await image(stack, { token: ana.session.access_token });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.image, dataUrl('image/png', PNG));
    assert.equal(r.json.mime, 'image/png');
    assert.equal(up.state.fetched.at(-1).headers.authorization, undefined);
    assert.ok(!r.text.includes(up.origin), 'the answer names an outside address');
  });

  const refusedLinks = [
    ['a link to a page, not a picture', () => `${up.origin}/pic/pagina`, 502, /no devolvió ninguna imagen/],
    ['a link that is not found', () => `${up.origin}/pic/nada`, 502, /no devolvió ninguna imagen/],
    ['a link that is not http(s)', () => `file:///etc/passwd`, 502, /no devolvió ninguna imagen/],
    ['a picture over the size limit', () => `${up.origin}/pic/enorme`, 502, /demasiado grande/],
    ['a picture that never finishes arriving', () => `${up.origin}/pic/lenta`, 504, /tardó demasiado/],
  ];
  for (const [name, link, status, says] of refusedLinks) {
    it(`${name} is refused, and no address reaches the page`, async () => {
      up.state.answer = { json: { data: [{ url: link() }] } };
      const r = await image(stack, { token: ana.session.access_token });
      assert.equal(r.status, status, r.text);
      assert.match(r.json.error, says);
      assert.equal(r.json.image, undefined);
      assert.ok(!r.text.includes('/pic/'), 'the answer names the link');
    });
  }

  const upstreamFailures = [
    ['a 400 (the description refused)', { status: 400, json: { error: { message: 'Your request was rejected by the safety system' } } }, 502, /respondió con un error \(400\)/],
    ['a 401 (a wrong operator key)', { status: 401, json: { error: { message: 'Incorrect API key provided: sk-…' } } }, 502, /respondió con un error \(401\)/],
    ['a 500', { status: 500, body: 'Internal Server Error' }, 502, /respondió con un error \(500\)/],
    ['a 503', { status: 503, json: { error: 'overloaded' } }, 502, /respondió con un error \(503\)/],
    ['a success that is not JSON', { status: 200, body: '<html>' }, 502, /no devolvió ninguna imagen/],
    ['a success without pictures', { status: 200, json: { data: [] } }, 502, /no devolvió ninguna imagen/],
    ['base64 that is not base64', { status: 200, json: { data: [{ b64_json: '¡¡no!!' }] } }, 502, /no devolvió ninguna imagen/],
    ['an answer later than the time limit', { delay: 4000, json: { data: [{ b64_json: PNG.toString('base64') }] } }, 504, /tardó demasiado/],
  ];
  for (const [name, answer, status, says] of upstreamFailures) {
    it(`${name} from the images endpoint becomes a Spanish error, its own text kept back`, async () => {
      up.state.answer = answer;
      const started = Date.now();
      const r = await image(stack, { token: ana.session.access_token });
      assert.equal(r.status, status, r.text);
      assert.match(r.json.error, says);
      assert.ok(!/safety|Incorrect|sk-|overloaded/.test(r.json.error));
      assert.ok(Date.now() - started < 3900, 'the time limit was not kept');
    });
  }

  it('a description over 1,000 characters (UTF-16 units, as the page counts) is refused before the upstream is asked', async () => {
    up.state.answer = null;
    const before = up.asked.length;
    for (const prompt of ['a'.repeat(1001), '🐱'.repeat(501)]) {
      const r = await image(stack, { token: ana.session.access_token, prompt });
      assert.equal(r.status, 400);
      assert.match(r.json.error, /máximo 1000 caracteres/);
    }
    assert.equal(up.asked.length, before);
    const r = await image(stack, { token: ana.session.access_token, prompt: 'ñ'.repeat(1000) });
    assert.equal(r.status, 200, r.text);
  });

  it('no token, the public key, a forged token or a signed-out session get 401 and spend nothing', async () => {
    const bea = await newUser(stack);
    const ended = bea.session.access_token;
    assert.equal((await bea.client.auth.signOut()).error, null);
    const [h, p] = ana.session.access_token.split('.');
    const forged = `${h}.${p}.${Buffer.alloc(32, 1).toString('base64url')}`;
    const before = up.asked.length;
    for (const [name, token] of [['none', undefined], ['anon key', stack.anonKey], ['forged', forged], ['signed out', ended]]) {
      const r = await image(stack, { token });
      assert.equal(r.status, 401, name);
      assert.match(r.json.error, /iniciar sesión/, name);
      assert.equal(r.headers['www-authenticate'], 'Bearer', name);
    }
    assert.equal(up.asked.length, before, 'the upstream was asked without a live session');
  });

  it('a page on another site or a rebound Host name is refused before the token is even looked at', async () => {
    const before = up.asked.length;
    const other = await image(stack, { token: ana.session.access_token, origin: 'https://evil.example' });
    assert.equal(other.status, 403);
    assert.match(other.json.error, /otros sitios/);
    assert.equal(other.headers['access-control-allow-origin'], undefined);
    const host = `rebind.evil.example:${stack.server.port}`;
    const rebound = await image(stack, { token: ana.session.access_token, host, origin: `http://${host}` });
    assert.equal(rebound.status, 403);
    assert.equal(up.asked.length, before);
    const pre = await raw(stack, 'OPTIONS', '/image', { apikey: null, headers: { Origin: 'https://evil.example', 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'authorization, content-type' } });
    assert.equal(pre.headers.get('access-control-allow-origin'), null);
    const allowed = await image(stack, { token: ana.session.access_token, origin: 'https://ardil.example' });
    assert.equal(allowed.status, 200, allowed.text);
  });
});

describe('/image limits and set-up', () => {
  let stack, up;
  before(async () => {
    up = await startImages();
    stack = await startStack({ env: { ARDIL_IMAGE_UPSTREAM: up.url, ARDIL_RATE_LIMIT_IMAGE: '3' } });
  });
  after(async () => { await stack?.stop(); await up?.close(); });

  it('a stream of pictures from one user is cut off with 429; another user is still served', async () => {
    const ana = await newUser(stack);
    const bea = await newUser(stack);
    let limited;
    for (let i = 0; i < 10 && !limited; i++) {
      const r = await image(stack, { token: ana.session.access_token });
      if (r.status === 429) limited = r;
      else assert.equal(r.status, 200, r.text);
    }
    assert.ok(limited, 'ten pictures in a row were never limited');
    assert.match(limited.json.error, /muchas imágenes seguidas/);
    assert.equal((await image(stack, { token: bea.session.access_token })).status, 200);
    // Without a configured model the answer says so with null.
    assert.equal((await image(stack, { token: bea.session.access_token })).json.model, null);
  });

  it('without an images endpoint the answer is 503 with a Spanish sentence', async () => {
    const bare = await startStack({ hook: true });
    try {
      const cleo = await newUser(bare);
      const r = await image(bare, { token: cleo.session.access_token });
      assert.equal(r.status, 503);
      assert.match(r.json.error, /creación de imágenes no está configurada/);
    } finally {
      await bare.stop();
    }
  });
});
