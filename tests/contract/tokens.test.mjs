// Tokens the server must refuse, on REST and on the auth user endpoints: tampered payloads and
// signatures, "alg": "none" and other algorithms, expired tokens (validly signed with the data
// directory's own key), keys of another data directory, malformed tokens; and the API key gate.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startStack, makeClient, newUser, raw, decodeJwt, signJwt, findSigningKey, b64url, randomUUID,
} from './lib.mjs';
import { rmSync } from 'node:fs';
import { freshDataDir, anonKey } from '../support/server.mjs';

describe('refused tokens', () => {
  let stack, ana, bea, key;
  const forged = {};

  before(async () => {
    stack = await startStack();
    ana = await newUser(stack, { name: 'Ana' });
    bea = await newUser(stack, { name: 'Bea' });
    const c = await ana.client.from('conversations').insert({ user_id: ana.user.id, title: 'secreto de Ana' }).select('id').single();
    assert.equal(c.error, null);
    key = findSigningKey(stack.server.dataDir, stack.anonKey);

    const tok = bea.session.access_token;
    const [h, p, s] = tok.split('.');
    const { header, payload } = decodeJwt(tok);
    const now = Math.floor(Date.now() / 1000);
    const asAna = { ...payload, sub: ana.user.id, email: ana.email, session_id: decodeJwt(ana.session.access_token).payload.session_id };
    const otherDir = freshDataDir();
    const otherKey = findSigningKey(otherDir, anonKey(otherDir));
    rmSync(otherDir, { recursive: true, force: true });

    forged.tamperedSub = `${h}.${b64url(JSON.stringify(asAna))}.${s}`;
    forged.tamperedRole = `${h}.${b64url(JSON.stringify({ ...payload, role: 'service_role' }))}.${s}`;
    forged.tamperedSig = `${h}.${p}.${s.slice(0, -4)}${s.slice(-4) === 'AAAA' ? 'BBBB' : 'AAAA'}`;
    forged.noSig = `${h}.${p}.`;
    forged.algNone = `${b64url(JSON.stringify({ alg: 'none', typ: 'JWT' }))}.${b64url(JSON.stringify(asAna))}.`;
    forged.algNoneKeptSig = `${b64url(JSON.stringify({ alg: 'none', typ: 'JWT' }))}.${p}.${s}`;
    forged.algNoneCaps = `${b64url(JSON.stringify({ alg: 'NONE', typ: 'JWT' }))}.${b64url(JSON.stringify(asAna))}.`;
    forged.hs512 = signJwt(asAna, key, { alg: 'HS512', typ: 'JWT' });
    forged.rs256Header = `${b64url(JSON.stringify({ ...header, alg: 'RS256' }))}.${p}.${s}`;
    forged.otherKey = signJwt(asAna, otherKey);
    forged.expired = signJwt({ ...payload, iat: now - 7200, exp: now - 3600 }, key);
    forged.twoParts = `${h}.${p}`;
    forged.garbage = 'esto-no-es-un-token';
    forged.badBase64 = `${h}.%%%.${s}`;
    forged.notJsonPayload = signJwt('x', key).replace(/\.[^.]+\./, `.${b64url('no es json')}.`);
    // controls: tokens the server must accept, so that the refusals above mean something
    forged.validResigned = signJwt(payload, key);
    forged.validAsAna = signJwt(asAna, key);
  });
  after(async () => { await stack?.stop(); });

  it('controls: a token re-signed with the server\'s key is accepted (the key was found)', async () => {
    const r = await makeClient(stack, { token: forged.validResigned }).from('conversations').select('title');
    assert.equal(r.error, null);
    const u = await makeClient(stack).auth.getUser(forged.validResigned);
    assert.equal(u.data.user?.id, bea.user.id);
    const asAna = await makeClient(stack, { token: forged.validAsAna }).from('conversations').select('title');
    assert.deepEqual(asAna.data, [{ title: 'secreto de Ana' }]);
  });

  const refused = [
    ['payload changed to another user, signature kept', 'tamperedSub', 'PGRST301'],
    ['role raised to service_role, signature kept', 'tamperedRole', 'PGRST301'],
    ['signature altered', 'tamperedSig', 'PGRST301'],
    ['signature removed', 'noSig', 'PGRST301'],
    ['alg "none" without signature', 'algNone', 'PGRST301'],
    ['alg "none" with the old signature', 'algNoneKeptSig', 'PGRST301'],
    ['alg "NONE"', 'algNoneCaps', 'PGRST301'],
    ['HS512 under the right key', 'hs512', 'PGRST301'],
    ['header switched to RS256', 'rs256Header', 'PGRST301'],
    ['signed with another data directory\'s key', 'otherKey', 'PGRST301'],
    ['expired an hour ago', 'expired', 'PGRST303'],
    ['two parts', 'twoParts', 'PGRST301'],
    ['not a token at all', 'garbage', 'PGRST301'],
    ['payload not base64url', 'badBase64', 'PGRST301'],
    ['payload not JSON', 'notJsonPayload', 'PGRST301'],
  ];

  for (const [name, which, code] of refused) {
    it(`REST refuses a token with ${name}`, async () => {
      const sb = makeClient(stack, { token: forged[which] });
      for (const t of ['conversations', 'messages', 'profiles']) {
        const r = await sb.from(t).select('*');
        assert.equal(r.status, 401, `${t}: ${JSON.stringify(r)}`);
        assert.equal(r.error?.code, code, JSON.stringify(r.error));
        assert.equal(r.data, null);
      }
      const w = await sb.from('conversations').insert({ user_id: ana.user.id, title: 'inyectado' });
      assert.equal(w.status, 401);
      const d = await sb.from('conversations').delete().eq('user_id', ana.user.id);
      assert.equal(d.status, 401);
      const check = await ana.client.from('conversations').select('title');
      assert.deepEqual(check.data, [{ title: 'secreto de Ana' }]);
    });

    it(`the auth user endpoints refuse a token with ${name}`, async () => {
      const { data, error } = await makeClient(stack).auth.getUser(forged[which]);
      assert.equal(data.user, null);
      assert.ok(error, 'accepted');
      assert.equal(error.status, 403, error.message);
      assert.equal(error.code, 'bad_jwt');
      assert.match(error.message, /^invalid JWT: unable to parse or verify signature, /);
      if (which === 'expired') assert.match(error.message, /token is expired/);
      const put = await raw(stack, 'PUT', '/auth/v1/user', { bearer: forged[which], body: { data: { display_name: 'x' } } });
      assert.equal(put.status, 403);
    });
  }

  it('a refused REST token answers the WWW-Authenticate challenge and JWT messages', async () => {
    const h = { 'Accept-Profile': 'public' };
    const two = await raw(stack, 'GET', '/rest/v1/conversations?select=*', { bearer: forged.twoParts, headers: h });
    assert.equal(two.status, 401);
    assert.match(two.headers.get('www-authenticate') ?? '', /^Bearer error="invalid_token"/);
    assert.equal(two.json.code, 'PGRST301');
    assert.equal(two.json.message, 'Expected 3 parts in JWT; got 2');
    const exp = await raw(stack, 'GET', '/rest/v1/conversations?select=*', { bearer: forged.expired, headers: h });
    assert.equal(exp.status, 401);
    assert.equal(exp.json.message, 'JWT expired');
    assert.match(exp.headers.get('www-authenticate') ?? '', /^Bearer error="invalid_token"/);
  });

  it('a validly signed token for an account that does not exist is refused by REST and by auth', async () => {
    const ghost = { ...decodeJwt(bea.session.access_token).payload, sub: randomUUID(), session_id: randomUUID() };
    const t = signJwt(ghost, key);
    const r = await makeClient(stack, { token: t }).from('conversations').select('*');
    assert.equal(r.status, 401);
    assert.equal(r.data, null);
    const u = await raw(stack, 'GET', '/auth/v1/user', { bearer: t, headers: { 'X-Supabase-Api-Version': '2024-01-01' } });
    assert.equal(u.status, 403);
    assert.ok(['user_not_found', 'session_not_found'].includes(u.json.code), u.text);
  });
});

describe('the API key gate', () => {
  let stack, foreignKey;
  before(async () => {
    stack = await startStack({ hook: false });
    const other = freshDataDir();
    foreignKey = anonKey(other);
    rmSync(other, { recursive: true, force: true });
  });
  after(async () => { await stack?.stop(); });

  const paths = [
    ['POST', '/auth/v1/token?grant_type=password', { email: 'a@example.com', password: 'x' }],
    ['POST', '/auth/v1/signup', { email: 'a@example.com', password: 'secreto-123' }],
    ['GET', '/auth/v1/user'],
    ['GET', '/rest/v1/conversations?select=*'],
    ['POST', '/rest/v1/conversations', { title: 'x' }],
  ];
  for (const [method, p, body] of paths) {
    it(`${method} ${p} without a key is 401 "No API key found in request"`, async () => {
      const r = await raw(stack, method, p, { apikey: null, body });
      assert.equal(r.status, 401);
      assert.deepEqual(r.json, { message: 'No API key found in request', hint: 'No `apikey` request header or url param was found.' });
    });
    it(`${method} ${p} with a wrong key is 401 "Invalid API key"`, async () => {
      const r = await raw(stack, method, p, { apikey: foreignKey, body });
      assert.equal(r.status, 401);
      assert.deepEqual(r.json, { message: 'Invalid API key', hint: 'Double check your Supabase `anon` or `service_role` API key.' });
    });
  }

  it('the key is also taken from the apikey query parameter', async () => {
    const r = await raw(stack, 'GET', `/rest/v1/conversations?select=id&apikey=${stack.anonKey}`, { apikey: null, headers: { Authorization: `Bearer ${stack.anonKey}` } });
    assert.equal(r.status, 200);
    assert.deepEqual(r.json, []);
  });

  it('a library client made with a wrong key gets the gate\'s error', async () => {
    const bad = makeClient({ origin: stack.origin, anonKey: 'clave-inventada' });
    const r = await bad.from('conversations').select('*');
    assert.equal(r.status, 401);
    assert.equal(r.error.message, 'Invalid API key');
    const a = await bad.auth.signInWithPassword({ email: 'a@example.com', password: 'secreto-123' });
    assert.equal(a.error?.status, 401);
  });
});
