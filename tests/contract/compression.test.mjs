// Content coding: static files (front-end folder, client library) answer in brotli, gzip or plain as the
// request's Accept-Encoding allows, every form decoding to exactly the file's bytes, with Vary and a
// validator; a file changed on disk is served fresh; JSON answers decode correctly under every
// Accept-Encoding a client sends.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import zlib from 'node:zlib';
import { mkdtempSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { ROOT } from '../support/server.mjs';
import { startStack, newUser } from './lib.mjs';

const LIBRARY = readFileSync(path.join(ROOT, 'node_modules/@supabase/supabase-js/dist/umd/supabase.js'));
const PAGE = Buffer.from(`<!doctype html><html lang="es"><title>Ardil IA</title>\n${
  Array.from({ length: 200 }, (_, i) => `<p class="fila">Párrafo número ${i}: ¿qué tal el día? ñandú, acción, corazón.</p>`).join('\n')}\n`);
const SCRIPT = Buffer.from(`// página\n${Array.from({ length: 100 }, (_, i) => `export const valor${i} = 'texto ${i} con acentos: árbol';`).join('\n')}\n`);
const PNG = Buffer.concat([Buffer.from('89504e470d0a1a0a', 'hex'), Buffer.alloc(4096, 7)]);

/** GET without any decoding by the client: the bytes exactly as sent. */
function rawGet(origin, p, headers = {}) {
  const url = new URL(p, origin);
  return new Promise((resolve, reject) => {
    http.get({ host: url.hostname, port: url.port, path: url.pathname + url.search, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    }).on('error', reject);
  });
}

function decode(res) {
  const coding = res.headers['content-encoding'];
  if (coding === 'br') return zlib.brotliDecompressSync(res.body);
  if (coding === 'gzip') return zlib.gunzipSync(res.body);
  assert.equal(coding, undefined, `unexpected Content-Encoding ${coding}`);
  return res.body;
}

const varies = (res) => (res.headers.vary ?? '').toLowerCase().split(/\s*,\s*/).includes('accept-encoding');

// What a client offers, and the coding a stored static file must then come in.
const OFFERS = [
  { offer: 'gzip, deflate, br', coding: 'br' },
  { offer: 'br', coding: 'br' },
  { offer: 'gzip', coding: 'gzip' },
  { offer: 'br;q=0, gzip', coding: 'gzip' },
  { offer: 'gzip;q=0.5, br;q=0.2', coding: 'gzip' },
  { offer: 'identity', coding: undefined },
  { offer: null, coding: undefined },
];
const headersFor = (offer) => (offer === null ? {} : { 'Accept-Encoding': offer });

describe('content coding', () => {
  let stack, web, session;
  before(async () => {
    web = mkdtempSync(path.join(tmpdir(), 'ardil-web-'));
    writeFileSync(path.join(web, 'index.html'), PAGE);
    writeFileSync(path.join(web, 'app.js'), SCRIPT);
    writeFileSync(path.join(web, 'logo.png'), PNG);
    stack = await startStack({ web });
    ({ session } = await newUser(stack));
    const rows = Array.from({ length: 200 }, (_, i) => ({ user_id: session.user.id, title: `Conversación ${i} — ñ`, model: 'ardil-1' }));
    const r = await fetch(`${stack.rest}/conversations`, {
      method: 'POST', body: JSON.stringify(rows),
      headers: { apikey: stack.anonKey, Authorization: `Bearer ${session.access_token}`, 'Content-Type': 'application/json' },
    });
    assert.equal(r.status, 201, await r.text());
  });
  after(async () => {
    await stack?.stop();
    rmSync(web, { recursive: true, force: true });
  });

  const STATIC = [
    { what: 'client library (min)', path: '/npm/@supabase/supabase-js@2.105.0/dist/umd/supabase.min.js', bytes: LIBRARY },
    { what: 'client library', path: '/npm/@supabase/supabase-js@2.105.0/dist/umd/supabase.js', bytes: LIBRARY },
    { what: 'index.html at /', path: '/', bytes: PAGE },
    { what: 'app.js', path: '/app.js', bytes: SCRIPT },
  ];
  for (const file of STATIC) {
    it(`${file.what} decodes to the file's exact bytes under every Accept-Encoding`, async () => {
      for (const { offer, coding } of OFFERS) {
        const res = await rawGet(stack.origin, file.path, headersFor(offer));
        assert.equal(res.status, 200, `${offer}`);
        assert.equal(res.headers['content-encoding'], coding, `Accept-Encoding: ${offer}`);
        assert.ok(varies(res), `Vary lacks Accept-Encoding for ${offer}: ${res.headers.vary}`);
        assert.equal(Number(res.headers['content-length']), res.body.length);
        if (coding) assert.ok(res.body.length < file.bytes.length, `${coding} is not smaller`);
        assert.ok(decode(res).equals(file.bytes), `Accept-Encoding: ${offer} decodes to other bytes`);
      }
    });
  }

  it('an image goes out as it is whatever the client offers', async () => {
    for (const { offer } of OFFERS) {
      const res = await rawGet(stack.origin, '/logo.png', headersFor(offer));
      assert.equal(res.status, 200);
      assert.equal(res.headers['content-encoding'], undefined);
      assert.equal(res.headers['content-type'], 'image/png');
      assert.ok(res.body.equals(PNG));
    }
  });

  it('a file changed on disk is served fresh in every coding, with a new validator', async () => {
    const before = await rawGet(stack.origin, '/app.js', headersFor('gzip, deflate, br'));
    const etag = before.headers.etag;
    assert.ok(etag, 'no ETag');
    const same = await rawGet(stack.origin, '/app.js', { 'Accept-Encoding': 'gzip', 'If-None-Match': etag });
    assert.equal(same.status, 304);
    assert.equal(same.body.length, 0);

    const changed = Buffer.from(`${SCRIPT.toString()}\nexport const nuevo = 'versión nueva ${'x'.repeat(500)}';\n`);
    writeFileSync(path.join(web, 'app.js'), changed);
    try {
      for (const { offer, coding } of OFFERS) {
        const res = await rawGet(stack.origin, '/app.js', headersFor(offer));
        assert.equal(res.headers['content-encoding'], coding);
        assert.ok(decode(res).equals(changed), `stale bytes for Accept-Encoding: ${offer}`);
      }
      const again = await rawGet(stack.origin, '/app.js', { 'If-None-Match': etag });
      assert.equal(again.status, 200, 'the old validator still matched');
      assert.notEqual(again.headers.etag, etag);
      assert.ok(again.body.equals(changed));
    } finally {
      writeFileSync(path.join(web, 'app.js'), SCRIPT);
    }
  });

  it('JSON answers (REST select of 200 rows, auth user) decode correctly under every Accept-Encoding', async () => {
    const auth = { apikey: stack.anonKey, Authorization: `Bearer ${session.access_token}` };
    for (const { offer } of OFFERS) {
      const list = await rawGet(stack.origin, '/rest/v1/conversations?select=id,title,model&order=created_at.asc&limit=200',
        { ...auth, ...headersFor(offer) });
      assert.equal(list.status, 200);
      const coding = list.headers['content-encoding'];
      if (coding) {
        assert.ok(offer?.includes(coding), `${coding} not offered in ${offer}`);
        assert.ok(varies(list));
      }
      const rows = JSON.parse(decode(list).toString('utf8'));
      assert.equal(rows.length, 200);
      assert.equal(rows[7].title, 'Conversación 7 — ñ');

      const user = await rawGet(stack.origin, '/auth/v1/user', { ...auth, ...headersFor(offer) });
      assert.equal(user.status, 200);
      if (user.headers['content-encoding']) {
        assert.ok(offer?.includes(user.headers['content-encoding']), `${user.headers['content-encoding']} not offered in ${offer}`);
        assert.ok(varies(user), `Vary lacks Accept-Encoding: ${user.headers.vary}`);
      }
      assert.equal(JSON.parse(decode(user).toString('utf8')).id, session.user.id);
    }
  });

  it('the client library works through fetch, which offers and decodes compression itself', async () => {
    const res = await fetch(`${stack.origin}/npm/@supabase/supabase-js@2.105.0/dist/umd/supabase.min.js`);
    assert.equal(res.status, 200);
    assert.ok(Buffer.from(await res.arrayBuffer()).equals(LIBRARY));
    const r = await stack.client({ token: session.access_token }).from('conversations').select('id');
    assert.equal(r.error, null, JSON.stringify(r.error));
    assert.equal(r.data.length, 200);
  });
});
