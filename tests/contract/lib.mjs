// Shared pieces of the contract suites: a running ardil-server with its message hooks, clients of both
// library versions, accounts made through the real sign-up + confirmation code path, raw HTTP for what
// the library cannot say, and JWT / Standard Webhooks helpers.
import assert from 'node:assert/strict';
import { createHmac, randomBytes, randomUUID, timingSafeEqual } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { createClient as createClient2105 } from '@supabase/supabase-js';
import { createClient as createClient245 } from 'supabase-js-2-45';
import { startServer } from '../support/server.mjs';
import { startHookReceiver } from '../support/hook.mjs';

export { randomUUID };

// One signing secret for every hook of this process, in the form the hosted service's settings take.
export const HOOK_KEY = randomBytes(32);
export const HOOK_SECRET = `v1,whsec_${HOOK_KEY.toString('base64')}`;

export const UUID_RE = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
export const AUTH_TIME_RE = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z$/;
export const REST_TIME_RE = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00$/;
export const FREQUENCY_RE = /^For security purposes, you can only request this after (\d+) seconds\.$/;

const CLIENT_OPTS = { auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false } };

/** A client of the library, version '2.105' (default) or '2.45', with extra createClient options merged in. */
export function makeClient(stack, { version = '2.105', token, schema } = {}) {
  const create = version === '2.45' ? createClient245 : createClient2105;
  const opts = { ...CLIENT_OPTS };
  if (token !== undefined) opts.global = { headers: { Authorization: `Bearer ${token}` } };
  if (schema !== undefined) opts.db = { schema };
  return create(stack.origin, stack.anonKey, opts);
}

/**
 * Starts a server wired to a capturing hook receiver for e-mail and SMS codes.
 * Options: env (more ARDIL_* settings), hook (false: no hook URLs), secret (false: no hook secret).
 */
export async function startStack({ env = {}, hook = true, secret = true, web, dataDir } = {}) {
  const receiver = hook ? await startHookReceiver() : null;
  const hookEnv = receiver ? { ARDIL_EMAIL_HOOK_URL: receiver.url, ARDIL_SMS_HOOK_URL: receiver.url } : {};
  if (receiver && secret) hookEnv.ARDIL_HOOK_SECRET = HOOK_SECRET;
  let server;
  try {
    server = await startServer({ env: { ...hookEnv, ...env }, web, dataDir });
  } catch (e) {
    await receiver?.close();
    throw e;
  }
  const stack = {
    server, hook: receiver, origin: server.origin, anonKey: server.anonKey,
    auth: `${server.origin}/auth/v1`, rest: `${server.origin}/rest/v1`,
    client: (o) => makeClient(stack, o),
    async stop() { await server.stop(); await receiver?.close(); },
  };
  return stack;
}

let seq = 0;
/** A fresh address nobody has used in this process. */
export function freshEmail(tag = 'u') {
  seq += 1;
  return `${tag}${seq}-${randomBytes(3).toString('hex')}@example.com`;
}

/** Waits for the Send Email hook call for `email` (lower-cased) of the given action type. */
export function nextEmail(stack, email, action = 'signup', timeoutMs = 10000) {
  const want = email.toLowerCase();
  return stack.hook.next((p) => p.json?.email_data?.email_action_type === action
    && (p.json?.user?.email === want || p.json?.user?.new_email === want), timeoutMs);
}

/** Waits for the Send SMS hook call for the number (digits without '+'). */
export function nextSms(stack, digits, timeoutMs = 10000) {
  return stack.hook.next((p) => p.json?.sms?.phone === digits || (p.json?.sms && p.json?.user?.phone === digits), timeoutMs);
}

/**
 * Makes a confirmed account through the front end's own path: signUp with display_name, the code from
 * the Send Email hook, verifyOtp type "signup". Returns { client, session, user, email, password, name }.
 */
export async function newUser(stack, { email = freshEmail(), password = 'clave-segura-123', name = 'Ana', version = '2.105' } = {}) {
  const client = makeClient(stack, { version });
  const up = await client.auth.signUp({ email, password, options: { data: { display_name: name } } });
  assert.equal(up.error, null, `signUp ${email}: ${up.error?.message}`);
  const mail = await nextEmail(stack, email);
  const v = await client.auth.verifyOtp({ email, token: mail.json.email_data.token, type: 'signup' });
  assert.equal(v.error, null, `verifyOtp ${email}: ${v.error?.message}`);
  assert.ok(v.data.session?.access_token, 'verifyOtp gave no session');
  return { client, session: v.data.session, user: v.data.session.user, email: email.toLowerCase(), password, name };
}

/** Raw request to the server with the anon key unless `apikey: null`; resolves to { status, headers, text, json }. */
export async function raw(stack, method, pathAndQuery, { headers = {}, body, apikey = stack.anonKey, bearer, redirect = 'manual' } = {}) {
  const h = { ...headers };
  if (apikey !== null) h.apikey = apikey;
  if (bearer !== undefined) h.Authorization = `Bearer ${bearer}`;
  else if (apikey !== null && !('Authorization' in h)) h.Authorization = `Bearer ${apikey}`;
  if (body !== undefined && !('Content-Type' in h)) h['Content-Type'] = 'application/json';
  const res = await fetch(stack.origin + pathAndQuery, {
    method, headers: h, redirect,
    body: body === undefined ? undefined : (typeof body === 'string' || body instanceof Uint8Array ? body : JSON.stringify(body)),
  });
  const text = await res.text();
  let json;
  try { json = text === '' ? undefined : JSON.parse(text); } catch { json = undefined; }
  return { status: res.status, headers: res.headers, text, json };
}

// ---- JWT ----

export const b64url = (buf) => Buffer.from(buf).toString('base64url');
export const fromB64url = (s) => Buffer.from(s, 'base64url');

export function decodeJwt(token) {
  const [h, p, s] = token.split('.');
  return { header: JSON.parse(fromB64url(h)), payload: JSON.parse(fromB64url(p)), signature: s };
}

/** Signs header.payload with HS256 (or the header's alg when it is HS256/HS384/HS512) under `key`. */
export function signJwt(payload, key, header = { alg: 'HS256', typ: 'JWT' }) {
  const head = b64url(JSON.stringify(header));
  const body = b64url(JSON.stringify(payload));
  const algo = { HS256: 'sha256', HS384: 'sha384', HS512: 'sha512' }[header.alg] ?? 'sha256';
  const sig = createHmac(algo, key).update(`${head}.${body}`).digest('base64url');
  return `${head}.${body}.${sig}`;
}

function jwtVerifies(token, key) {
  const [h, p, s] = token.split('.');
  const mac = createHmac('sha256', key).update(`${h}.${p}`).digest();
  const got = fromB64url(s);
  return got.length === mac.length && timingSafeEqual(got, mac);
}

function keyCandidates(bytes) {
  const out = [bytes];
  const text = bytes.toString('utf8').trim();
  if (text) {
    out.push(Buffer.from(text));
    if (/^[A-Za-z0-9+/=_-]+$/.test(text)) out.push(Buffer.from(text, 'base64'));
    if (/^[0-9a-fA-F]+$/.test(text) && text.length % 2 === 0) out.push(Buffer.from(text, 'hex'));
    for (const m of text.matchAll(/[A-Za-z0-9+/=_-]{16,}/g)) {
      out.push(Buffer.from(m[0]));
      out.push(Buffer.from(m[0], 'base64'));
      if (/^[0-9a-fA-F]+$/.test(m[0]) && m[0].length % 2 === 0) out.push(Buffer.from(m[0], 'hex'));
    }
  }
  return out;
}

/**
 * Finds the data directory's token signing key by testing every small file (and key-like SQLite rows)
 * against the anon key's signature. The suite needs it only to make validly signed but expired tokens.
 */
export function findSigningKey(dataDir, anonKey) {
  return locateSigningKey(dataDir, anonKey).key;
}

/** Like findSigningKey, also telling where the key lives: { key, file }. */
export function locateSigningKey(dataDir, anonKey) {
  const files = [];
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p); else if (e.isFile()) files.push(p);
    }
  };
  walk(dataDir);
  for (const f of files) {
    const st = statSync(f);
    if (st.size > 0 && st.size <= 4096) {
      for (const k of keyCandidates(readFileSync(f))) if (jwtVerifies(anonKey, k)) return { key: k, file: f };
    }
  }
  for (const f of files) {
    let tables;
    try { tables = execFileSync('sqlite3', ['-readonly', f, "select name from sqlite_master where type='table'"], { encoding: 'utf8' }); } catch { continue; }
    for (const t of tables.split('\n').filter((n) => /secret|key|config|setting|meta|jwt/i.test(n))) {
      let rows;
      try { rows = execFileSync('sqlite3', ['-readonly', '-line', f, `select * from "${t}"`], { encoding: 'utf8' }); } catch { continue; }
      for (const line of rows.split('\n')) {
        const v = line.replace(/^\s*\S+\s*=\s?/, '');
        for (const k of keyCandidates(Buffer.from(v))) if (jwtVerifies(anonKey, k)) return { key: k, file: f };
      }
    }
  }
  throw new Error(`no file or row in ${dataDir} holds the key that signed the anon key`);
}

// ---- Standard Webhooks ----

/** True when one of the `webhook-signature` entries is v1 HMAC-SHA256 of id.timestamp.body under `key`. */
export function webhookSignatureValid(headers, rawBody, key = HOOK_KEY) {
  const id = headers['webhook-id'];
  const ts = headers['webhook-timestamp'];
  const want = createHmac('sha256', key).update(`${id}.${ts}.${rawBody}`).digest('base64');
  const parts = String(headers['webhook-signature'] ?? '').split(' ').map((s) => s.replace(/,$/, ''));
  return parts.some((p) => p === `v1,${want}`);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * POSTs a large body of `size` bytes with node:http, with a Content-Length or (chunked) without one, and
 * resolves to the answer's status and body even when the server stops reading early; writing stops once
 * the answer has come. The body starts as a JSON string: '"aaaa…'.
 */
export function postLarge(url, headers, size, { chunked = false } = {}) {
  return new Promise((resolve, reject) => {
    const u = new URL(url);
    const length = chunked ? { 'Transfer-Encoding': 'chunked' } : { 'Content-Length': size };
    const req = http.request({ host: u.hostname, port: u.port, path: u.pathname + u.search, method: 'POST', headers: { ...headers, ...length } });
    let settled = false;
    req.on('response', (res) => {
      let body = '';
      res.on('data', (c) => { body += c; });
      res.on('end', () => { settled = true; resolve({ status: res.statusCode, body }); });
      res.on('error', () => { if (!settled) { settled = true; resolve({ status: res.statusCode, body }); } });
    });
    req.on('error', (e) => { if (!settled) { settled = true; reject(e); } });
    req.on('socket', (sock) => sock.on('error', () => {}));
    const chunk = Buffer.alloc(1 << 20, 0x61);
    chunk[0] = 0x22;
    let sent = 0;
    const pump = () => {
      while (sent < size && !settled) {
        const n = Math.min(chunk.length, size - sent);
        sent += n;
        if (!req.write(n === chunk.length ? chunk : chunk.subarray(0, n))) { req.once('drain', pump); return; }
      }
      req.end();
    };
    pump();
  });
}
