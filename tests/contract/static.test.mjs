// What ardil-server serves besides the protocol: the two client-library builds at the package CDN's path
// shape (supabase.min.js made from supabase.js, the 2.45.4 chunk beside it) so the page works offline,
// the front-end folder at /, no path outside them; and its command line: `anon-key`, clean stop.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import vm from 'node:vm';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, statSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { SERVER_BIN, freshDataDir, startServer } from '../support/server.mjs';
import { decodeJwt, locateSigningKey, startStack, newUser, makeClient } from './lib.mjs';

const LIBS = [
  { version: '2.105.0', files: ['supabase.min.js', 'supabase.js'] },
  { version: '2.45.4', files: ['supabase.min.js', 'supabase.js'], chunk: '591.supabase.js' },
];

/** Runs a UMD build as a browser page would (script element at `src`) and answers the global it defines. */
function runInPage(code, src, ctx) {
  const g = ctx ?? {
    console: { log() {}, warn() {}, error() {}, info() {}, debug() {} }, setTimeout, clearTimeout, setInterval, clearInterval,
    fetch, Headers, Request, Response, URL, URLSearchParams, TextEncoder, TextDecoder, AbortController, queueMicrotask,
    crypto: globalThis.crypto, atob, btoa, navigator: { userAgent: 'node' },
    document: { currentScript: { src, tagName: 'SCRIPT' }, getElementsByTagName: () => [] },
    location: new URL(src),
  };
  g.self = g; g.window = g; g.globalThis = g;
  if (!ctx) vm.createContext(g);
  vm.runInContext(code, g, { filename: src });
  return g;
}

/** GET with the path sent exactly as written (fetch would normalise "..") */
function rawGet(port, p) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: p }, (res) => {
      let body = '';
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    }).on('error', reject);
  });
}

describe('client library and front-end files', () => {
  let server, web;
  before(async () => {
    web = mkdtempSync(path.join(tmpdir(), 'ardil-web-'));
    writeFileSync(path.join(web, 'index.html'), '<!doctype html><title>Ardil IA</title><p>prueba</p>');
    writeFileSync(path.join(web, 'manifest.json'), '{"name":"Ardil AI"}');
    server = await startServer({ web });
  });
  after(async () => {
    await server?.stop();
    rmSync(web, { recursive: true, force: true });
  });

  for (const lib of LIBS) {
    for (const f of lib.files) {
      it(`@${lib.version}/dist/umd/${f} is served without a key and defines supabase.createClient`, async () => {
        const src = `${server.origin}/npm/@supabase/supabase-js@${lib.version}/dist/umd/${f}`;
        const res = await fetch(src);
        assert.equal(res.status, 200);
        assert.match(res.headers.get('content-type') ?? '', /^(application|text)\/javascript/);
        const code = await res.text();
        const g = runInPage(code, src);
        assert.equal(typeof g.supabase?.createClient, 'function');
        const client = g.supabase.createClient(server.origin, server.anonKey, { auth: { persistSession: false, autoRefreshToken: false } });
        const r = await client.from('conversations').select('id');
        assert.equal(r.error, null, JSON.stringify(r.error));
        assert.equal(JSON.stringify(r.data), '[]'); // an array of the page's realm
        if (lib.chunk) {
          const chunkSrc = new URL(lib.chunk, src).href;
          const c = await fetch(chunkSrc);
          assert.equal(c.status, 200, `${chunkSrc}`);
          assert.match(c.headers.get('content-type') ?? '', /^(application|text)\/javascript/);
          runInPage(await c.text(), chunkSrc, g);
          assert.ok(Array.isArray(g.webpackChunksupabase) && g.webpackChunksupabase.length > 0, 'the chunk did not register');
        }
      });
    }
  }

  const missing = [
    '/npm/@supabase/supabase-js@9.9.9/dist/umd/supabase.min.js',
    '/npm/@supabase/supabase-js@2.105.0/dist/umd/nope.js',
    '/npm/@supabase/otra@2.105.0/dist/umd/supabase.js',
    '/npm/@supabase/supabase-js@2.105.0/dist/umd/..%2f..%2f..%2f..%2f..%2fetc%2fpasswd',
    '/npm/@supabase/supabase-js@2.105.0/dist/umd/../../../../../../etc/passwd',
    '/npm/@supabase/supabase-js@2.105.0/dist/umd/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd',
    '/../../../../etc/passwd',
    '/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd',
    '/..%2f..%2f..%2f..%2fetc%2fpasswd',
  ];
  for (const p of missing) {
    it(`${p} is not served`, async () => {
      const r = await rawGet(server.port, p);
      assert.ok(r.status === 404 || r.status === 400 || r.status === 403, `status ${r.status}`);
      assert.ok(!r.body.includes('root:'), 'a file outside the served folders was sent');
    });
  }

  it('the front-end folder is served at /', async () => {
    const root = await fetch(`${server.origin}/`);
    assert.equal(root.status, 200);
    assert.match(root.headers.get('content-type') ?? '', /^text\/html/);
    assert.match(await root.text(), /<p>prueba<\/p>/);
    const m = await fetch(`${server.origin}/manifest.json`);
    assert.equal(m.status, 200);
    assert.deepEqual(await m.json(), { name: 'Ardil AI' });
  });
});

describe('command line', () => {
  it('`anon-key` prints the public key of a data directory, creating its 0600 secret once', () => {
    const parent = freshDataDir();
    const dir = path.join(parent, 'nuevo');
    try {
      const out = execFileSync(SERVER_BIN, ['--data', dir, 'anon-key'], { encoding: 'utf8' });
      const lines = out.split('\n').filter(Boolean);
      assert.equal(lines.length, 1, `output: ${out}`);
      const key = lines[0].trim();
      const { header, payload } = decodeJwt(key);
      assert.equal(header.alg, 'HS256');
      assert.equal(payload.role, 'anon');
      assert.equal(payload.iss, 'supabase');
      assert.ok(payload.exp > Date.now() / 1000 + 365 * 24 * 3600, 'the anon key expires within a year');
      const again = execFileSync(SERVER_BIN, ['--data', dir, 'anon-key'], { encoding: 'utf8' }).trim();
      assert.equal(again, key);
      const { file } = locateSigningKey(dir, key);
      assert.equal(statSync(file).mode & 0o777, 0o600, `${file} is not private`);

      const other = freshDataDir();
      const otherKey = execFileSync(SERVER_BIN, ['--data', other, 'anon-key'], { encoding: 'utf8' }).trim();
      rmSync(other, { recursive: true, force: true });
      assert.notEqual(otherKey, key);
    } finally {
      rmSync(parent, { recursive: true, force: true });
    }
  });

  for (const signal of ['SIGTERM', 'SIGINT']) {
    it(`after a stop by ${signal} and a restart on the same data directory, accounts, sessions and rows are all there`, async () => {
      const dataDir = freshDataDir();
      const first = await startStack({ dataDir });
      let second;
      try {
        const u = await newUser(first, { name: 'Persistente' });
        const c = await u.client.from('conversations').insert({ user_id: u.user.id, title: 'guardada' }).select('id').single();
        assert.equal(c.error, null);
        const exited = new Promise((ok) => first.server.proc.once('exit', (code) => ok(code)));
        first.server.proc.kill(signal);
        assert.equal(await exited, 0, `exit status after ${signal}`);
        await first.stop();

        second = await startStack({ dataDir });
        assert.equal(second.anonKey, first.anonKey);
        const sb = makeClient(second);
        const s = await sb.auth.signInWithPassword({ email: u.email, password: u.password });
        assert.equal(s.error, null);
        const rows = await sb.from('conversations').select('id,title');
        assert.deepEqual(rows.data, [{ id: c.data.id, title: 'guardada' }]);
        const ref = await makeClient(second).auth.refreshSession({ refresh_token: u.session.refresh_token });
        assert.equal(ref.error, null, 'a refresh token issued before the restart was lost');
        const old = await makeClient(second, { token: u.session.access_token }).from('profiles').select('display_name');
        assert.deepEqual(old.data, [{ display_name: 'Persistente' }]);
      } finally {
        await second?.stop();
        rmSync(dataDir, { recursive: true, force: true });
      }
    });
  }

  it('a running server accepts the key that `anon-key` printed and stops cleanly on SIGTERM', async () => {
    const dir = freshDataDir();
    const key = execFileSync(SERVER_BIN, ['--data', dir, 'anon-key'], { encoding: 'utf8' }).trim();
    const server = await startServer({ dataDir: dir });
    try {
      assert.match(server.logs(), /listening on http:\/\/127\.0\.0\.1:\d+\//);
      const r = await fetch(`${server.origin}/rest/v1/conversations?select=id`, { headers: { apikey: key, Authorization: `Bearer ${key}` } });
      assert.equal(r.status, 200);
    } finally {
      const exited = new Promise((ok) => server.proc.once('exit', (code, signal) => ok({ code, signal })));
      server.proc.kill('SIGTERM');
      const { code } = await exited;
      assert.equal(code, 0);
      await server.stop({ keepData: false });
    }
  });
});
