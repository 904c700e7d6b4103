// Passkeys over HTTP with a software authenticator: registration and sign-in end to end (the session
// works with the client library), the options' shape, list / rename / delete and their refusals, and the
// attacks: another account's passkey, a replayed or foreign challenge, a tampered signature, a wrong origin
// or relying party, a counter going backwards, the eleventh passkey and a body that is not a credential.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStack, newUser, raw, makeClient, UUID_RE, AUTH_TIME_RE, decodeJwt, randomUUID } from './lib.mjs';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { createClient } from '@supabase/supabase-js';
import { SoftAuthenticator, FLAG } from './authenticator.mjs';

const post = (stack, path, body, bearer) => raw(stack, 'POST', `/auth/v1/passkeys${path}`, { body, bearer });

async function registrationOptions(stack, token) {
  const r = await post(stack, '/registration/options', {}, token);
  assert.equal(r.status, 200, r.text);
  return r.json;
}

/** Registers a passkey on `auth` for the account of `token`; answers the verify response. */
async function register(stack, token, auth, lie) {
  const o = await registrationOptions(stack, token);
  return post(stack, '/registration/verify', { challenge_id: o.challenge_id, credential: auth.create(o.options, lie) }, token);
}

async function authenticationOptions(stack) {
  const r = await post(stack, '/authentication/options', { gotrue_meta_security: {} });
  assert.equal(r.status, 200, r.text);
  return r.json;
}

async function signIn(stack, auth, lie, cred) {
  const o = await authenticationOptions(stack);
  return post(stack, '/authentication/verify', { challenge_id: o.challenge_id, credential: auth.get(o.options, lie, cred) });
}

function assertRefused(r, status, code, message) {
  assert.equal(r.status, status, r.text);
  assert.equal(r.json.code, code, r.text);
  if (message) assert.equal(r.json.message, message);
  assert.equal(r.headers.get('x-supabase-api-version'), '2024-01-01');
}

describe('passkeys', () => {
  let stack;
  before(async () => {
    stack = await startStack({ env: { ARDIL_RATE_LIMIT_AUTH: '1000', ARDIL_RATE_LIMIT_VERIFY: '1000' } });
    stack.pageOrigin = stack.origin.replace('127.0.0.1', 'localhost');
  });
  after(async () => { await stack.stop(); });

  const authenticator = (o) => new SoftAuthenticator({ origin: stack.pageOrigin, ...o });

  it('the settings say passkeys are on', async () => {
    const r = await raw(stack, 'GET', '/auth/v1/settings');
    assert.equal(r.json.passkey_enabled, true);
  });

  it('registration options: discoverable, the user id as text, the relying party localhost', async () => {
    const ana = await newUser(stack, { name: 'Ana' });
    const o = await registrationOptions(stack, ana.session.access_token);
    assert.match(o.challenge_id, UUID_RE);
    assert.ok(o.expires_at - Date.now() / 1000 > 290 && o.expires_at - Date.now() / 1000 <= 301);
    assert.deepEqual(o.options.rp, { name: 'Ardil AI', id: 'localhost' });
    assert.equal(Buffer.from(o.options.user.id, 'base64url').toString('utf8'), ana.user.id);
    assert.equal(o.options.user.name, ana.email);
    assert.equal(Buffer.from(o.options.challenge, 'base64url').length, 32);
    assert.deepEqual(o.options.authenticatorSelection, { residentKey: 'required', userVerification: 'preferred' });
    assert.equal(o.options.attestation, 'none');
    assert.ok(o.options.pubKeyCredParams.some((p) => p.alg === -7) && o.options.pubKeyCredParams.some((p) => p.alg === -257));
    assert.equal(o.options.excludeCredentials, undefined);
  });

  for (const [name, alg, fmt] of [['ES256, attestation none', -7, 'none'], ['RS256, packed self attestation', -257, 'packed']]) {
    it(`register and sign in: ${name}`, async () => {
      const ana = await newUser(stack);
      const auth = authenticator({ alg });
      const reg = await register(stack, ana.session.access_token, auth, { fmt });
      assert.equal(reg.status, 200, reg.text);
      assert.match(reg.json.id, UUID_RE);
      assert.equal(reg.json.friendly_name, 'Passkey');
      assert.match(reg.json.created_at, AUTH_TIME_RE);

      const again = await registrationOptions(stack, ana.session.access_token);
      assert.deepEqual(again.options.excludeCredentials, [{ type: 'public-key', id: auth.credentials[0].id.toString('base64url') }]);

      const s = await signIn(stack, auth);
      assert.equal(s.status, 200, s.text);
      assert.equal(s.json.user.id, ana.user.id);
      assert.equal(decodeJwt(s.json.access_token).payload.amr[0].method, 'passkey');
      const me = await makeClient(stack, { token: s.json.access_token }).auth.getUser(s.json.access_token);
      assert.equal(me.error, null);
      assert.equal(me.data.user.email, ana.email);

      const list = await raw(stack, 'GET', '/auth/v1/passkeys', { bearer: ana.session.access_token });
      assert.equal(list.status, 200);
      assert.equal(list.json.length, 1);
      assert.equal(list.json[0].id, reg.json.id);
      assert.match(list.json[0].last_used_at, AUTH_TIME_RE);
    });
  }

  it('a credential already registered, to the same or another account: "already registered"', async () => {
    const ana = await newUser(stack);
    const bea = await newUser(stack);
    const auth = authenticator();
    assert.equal((await register(stack, ana.session.access_token, auth)).status, 200);
    for (const who of [ana, bea]) {
      const r = await register(stack, who.session.access_token, auth, { reuse: auth.credentials[0] });
      assertRefused(r, 422, 'webauthn_credential_exists', 'This credential is already registered');
    }
    assert.equal((await raw(stack, 'GET', '/auth/v1/passkeys', { bearer: bea.session.access_token })).json.length, 0);
  });

  it('a passkey of another user is refused', async () => {
    const ana = await newUser(stack);
    const bea = await newUser(stack);
    const auth = authenticator();
    assert.equal((await register(stack, ana.session.access_token, auth)).status, 200);
    const r = await signIn(stack, auth, { userHandle: Buffer.from(bea.user.id) });
    assertRefused(r, 400, 'webauthn_verification_failed', 'Credential verification failed');
    // Bea cannot rename or delete Ana's passkey either.
    const id = (await raw(stack, 'GET', '/auth/v1/passkeys', { bearer: ana.session.access_token })).json[0].id;
    assertRefused(await raw(stack, 'PATCH', `/auth/v1/passkeys/${id}`, { bearer: bea.session.access_token, body: { friendly_name: 'mío' } }),
      404, 'validation_failed', 'Passkey not found');
    assertRefused(await raw(stack, 'DELETE', `/auth/v1/passkeys/${id}`, { bearer: bea.session.access_token }),
      404, 'validation_failed', 'Passkey not found');
    assert.equal((await raw(stack, 'GET', '/auth/v1/passkeys', { bearer: bea.session.access_token })).json.length, 0);
  });

  it('a registration challenge of another account is not found', async () => {
    const ana = await newUser(stack);
    const bea = await newUser(stack);
    const o = await registrationOptions(stack, ana.session.access_token);
    const r = await post(stack, '/registration/verify', { challenge_id: o.challenge_id, credential: authenticator().create(o.options) },
      bea.session.access_token);
    assertRefused(r, 400, 'webauthn_challenge_not_found', 'Challenge not found or already used');
  });

  it('attacks on sign-in, each refused with its error', async () => {
    const ana = await newUser(stack);
    const auth = authenticator();
    assert.equal((await register(stack, ana.session.access_token, auth)).status, 200);
    const failed = 'Credential verification failed';
    const cases = [
      ['tampered signature', { tamper: true }],
      ['wrong origin', { origin: 'https://evil.example' }],
      ['wrong relying party id', { rpId: 'evil.example' }],
      ['registration type', { type: 'webauthn.create' }],
      ['another challenge', { challenge: Buffer.alloc(32, 7).toString('base64url') }],
      ['user not present', { flags: FLAG.UV }],
      ['backed up without backup eligibility', { flags: FLAG.UP | FLAG.BS }],
    ];
    for (const [name, lie] of cases) {
      const r = await signIn(stack, auth, lie);
      assert.equal(r.status, 400, `${name}: ${r.text}`);
      assert.equal(r.json.code, 'webauthn_verification_failed', name);
      assert.equal(r.json.message, failed, name);
    }
    auth.credentials[0].counter = 10;
    assert.equal((await signIn(stack, auth)).status, 200);
    const back = await signIn(stack, auth, { counter: 5 });
    assertRefused(back, 400, 'webauthn_verification_failed', failed);
    assert.equal((await signIn(stack, auth, { counter: 12 })).status, 200);
  });

  it('a challenge answers once', async () => {
    const ana = await newUser(stack);
    const auth = authenticator();
    assert.equal((await register(stack, ana.session.access_token, auth)).status, 200);
    const o = await authenticationOptions(stack);
    const body = { challenge_id: o.challenge_id, credential: auth.get(o.options) };
    assert.equal((await post(stack, '/authentication/verify', body)).status, 200);
    assertRefused(await post(stack, '/authentication/verify', body), 400, 'webauthn_challenge_not_found');
    // A failed attempt spends the challenge too.
    const o2 = await authenticationOptions(stack);
    const bad = await post(stack, '/authentication/verify', { challenge_id: o2.challenge_id, credential: auth.get(o2.options, { tamper: true }) });
    assert.equal(bad.status, 400);
    const good = await post(stack, '/authentication/verify', { challenge_id: o2.challenge_id, credential: auth.get(o2.options) });
    assertRefused(good, 400, 'webauthn_challenge_not_found');
    // A registration challenge does not serve a sign-in.
    const ro = await registrationOptions(stack, ana.session.access_token);
    assertRefused(await post(stack, '/authentication/verify', { challenge_id: ro.challenge_id, credential: auth.get({ ...ro.options, rpId: 'localhost' }) }),
      400, 'webauthn_challenge_not_found');
  });

  it('bodies that are not a credential', async () => {
    const o = await authenticationOptions(stack);
    const cases = [
      [{}, 400, 'validation_failed', 'challenge_id is required'],
      [{ challenge_id: 'abc', credential: {} }, 400, 'validation_failed', 'challenge_id must be a valid UUID'],
      [{ challenge_id: randomUUID() }, 400, 'validation_failed', 'credential is required'],
      [{ challenge_id: randomUUID(), credential: {} }, 400, 'webauthn_challenge_not_found'],
    ];
    for (const [body, status, code, message] of cases) assertRefused(await post(stack, '/authentication/verify', body), status, code, message);
    const notBase64 = { id: '!!', rawId: '!!', type: 'public-key', response: { clientDataJSON: '***' } };
    assertRefused(await post(stack, '/authentication/verify', { challenge_id: o.challenge_id, credential: notBase64 }),
      400, 'webauthn_verification_failed', 'Invalid credential response');
    const r = await raw(stack, 'POST', '/auth/v1/passkeys/authentication/verify', { body: '{"challenge_id":' });
    assertRefused(r, 400, 'bad_json');
    // Garbage where the CBOR goes.
    const ana = await newUser(stack);
    const ro = await registrationOptions(stack, ana.session.access_token);
    const cred = authenticator().create(ro.options);
    cred.response.attestationObject = Buffer.from([0xbb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff]).toString('base64url');
    assertRefused(await post(stack, '/registration/verify', { challenge_id: ro.challenge_id, credential: cred }, ana.session.access_token),
      400, 'webauthn_verification_failed', 'Invalid credential response');
  });

  it('list, rename (120 bytes) and delete', async () => {
    const ana = await newUser(stack);
    const token = ana.session.access_token;
    for (let i = 0; i < 2; i += 1) assert.equal((await register(stack, token, authenticator())).status, 200);
    const list = (await raw(stack, 'GET', '/auth/v1/passkeys/', { bearer: token })).json;
    assert.equal(list.length, 2);
    assert.ok(list[0].created_at < list[1].created_at);
    assert.equal(list[0].last_used_at, undefined);
    const [a, b] = list;
    const named = await raw(stack, 'PATCH', `/auth/v1/passkeys/${a.id}`, { bearer: token, body: { friendly_name: '<b>"Mi" móvil</b>' } });
    assert.equal(named.status, 200, named.text);
    assert.deepEqual(named.json, { id: a.id, friendly_name: '<b>"Mi" móvil</b>', created_at: a.created_at });
    assert.equal((await raw(stack, 'PATCH', `/auth/v1/passkeys/${a.id}`, { bearer: token, body: { friendly_name: 'x'.repeat(120) } })).status, 200);
    for (const [body, message] of [
      [{ friendly_name: 'á'.repeat(61) }, 'friendly_name must be 120 characters or less'],
      [{ friendly_name: '   ' }, 'friendly_name is required'],
      [{}, 'friendly_name is required'],
    ]) assertRefused(await raw(stack, 'PATCH', `/auth/v1/passkeys/${a.id}`, { bearer: token, body }), 400, 'validation_failed', message);
    for (const id of ['not-a-uuid', randomUUID()]) {
      assertRefused(await raw(stack, 'PATCH', `/auth/v1/passkeys/${id}`, { bearer: token, body: { friendly_name: 'x' } }), 404, 'validation_failed', 'Passkey not found');
      assertRefused(await raw(stack, 'DELETE', `/auth/v1/passkeys/${id}`, { bearer: token }), 404, 'validation_failed', 'Passkey not found');
    }
    const del = await raw(stack, 'DELETE', `/auth/v1/passkeys/${b.id}`, { bearer: token });
    assert.equal(del.status, 204);
    assert.equal(del.text, '');
    assert.deepEqual((await raw(stack, 'GET', '/auth/v1/passkeys', { bearer: token })).json.map((p) => p.id), [a.id]);
  });

  it('the client library lists, renames and deletes', async () => {
    const ana = await newUser(stack);
    const reg = await register(stack, ana.session.access_token, authenticator());
    const sb = createClient(stack.origin, stack.anonKey, {
      auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false, experimental: { passkey: true } },
    });
    assert.equal((await sb.auth.setSession(ana.session)).error, null);
    const listed = await sb.auth.passkey.list();
    assert.equal(listed.error, null);
    assert.deepEqual(listed.data.map((p) => [p.id, p.friendly_name]), [[reg.json.id, 'Passkey']]);
    const named = await sb.auth.passkey.update({ passkeyId: reg.json.id, friendlyName: 'Mi móvil' });
    assert.equal(named.error, null);
    assert.equal(named.data.friendly_name, 'Mi móvil');
    const long = await sb.auth.passkey.update({ passkeyId: reg.json.id, friendlyName: 'ñ'.repeat(61) });
    assert.equal(long.error.code, 'validation_failed');
    assert.equal(long.error.status, 400);
    assert.deepEqual(await sb.auth.passkey.delete({ passkeyId: reg.json.id }), { data: null, error: null });
    const gone = await sb.auth.passkey.delete({ passkeyId: reg.json.id });
    assert.equal(gone.error.status, 404);
    assert.equal(gone.error.message, 'Passkey not found');
    assert.deepEqual((await sb.auth.passkey.list()).data, []);
  });

  it('an account that may not sign in is refused after the passkey checks out', async () => {
    const ana = await newUser(stack);
    const auth = authenticator();
    assert.equal((await register(stack, ana.session.access_token, auth)).status, 200);
    // What an administrator would change in the account: the server only reads it.
    const db = path.join(stack.server.dataDir, 'ardil.db');
    const set = (sql) => execFileSync('sqlite3', ['-cmd', '.timeout 5000', db, `${sql} WHERE id = '${ana.user.id}'`]);
    set('UPDATE users SET email_confirmed_at = NULL');
    assertRefused(await signIn(stack, auth), 403, 'email_not_confirmed', 'Email not confirmed');
    set(`UPDATE users SET email_confirmed_at = 1, banned_until = ${(Date.now() + 3600e3) * 1000}`);
    assertRefused(await signIn(stack, auth), 403, 'user_banned', 'User is banned');
    set('UPDATE users SET banned_until = NULL');
    assert.equal((await signIn(stack, auth)).status, 200);
  });

  it('a deleted passkey no longer signs in', async () => {
    const ana = await newUser(stack);
    const auth = authenticator();
    const reg = await register(stack, ana.session.access_token, auth);
    assert.equal((await raw(stack, 'DELETE', `/auth/v1/passkeys/${reg.json.id}`, { bearer: ana.session.access_token })).status, 204);
    assertRefused(await signIn(stack, auth), 400, 'webauthn_verification_failed');
  });

  it('the eleventh passkey is refused, at the options and at verify', async () => {
    const ana = await newUser(stack);
    const token = ana.session.access_token;
    const pending = await registrationOptions(stack, token);
    for (let i = 0; i < 10; i += 1) assert.equal((await register(stack, token, authenticator())).status, 200);
    assertRefused(await post(stack, '/registration/options', {}, token), 422, 'too_many_passkeys', 'Maximum number of passkeys reached');
    const late = await post(stack, '/registration/verify', { challenge_id: pending.challenge_id, credential: authenticator().create(pending.options) }, token);
    assertRefused(late, 422, 'too_many_passkeys');
  });

  it('management needs a signed-in user', async () => {
    assertRefused(await raw(stack, 'GET', '/auth/v1/passkeys'), 403, 'bad_jwt');
    assertRefused(await post(stack, '/registration/options', {}), 403, 'bad_jwt');
  });
});

describe('passkey settings', () => {
  it('switched off: every passkey path says so', async () => {
    const stack = await startStack({ env: { ARDIL_PASSKEYS_ENABLED: 'false' } });
    try {
      assert.equal((await raw(stack, 'GET', '/auth/v1/settings')).json.passkey_enabled, false);
      for (const [method, path] of [['POST', '/authentication/options'], ['GET', ''], ['DELETE', `/${randomUUID()}`]])
        assertRefused(await raw(stack, method, `/auth/v1/passkeys${path}`, { body: method === 'POST' ? {} : undefined }), 404, 'passkey_disabled', 'Passkeys are disabled');
    } finally { await stack.stop(); }
  });

  it('a challenge past its lifetime has expired; the relying party follows ARDIL_RP_ID', async () => {
    const stack = await startStack({ env: { ARDIL_PASSKEY_CHALLENGE_SECONDS: '0', ARDIL_RP_ID: 'app.example' } });
    try {
      const o = (await post(stack, '/authentication/options', {})).json;
      assert.equal(o.options.rpId, 'app.example');
      const r = await post(stack, '/authentication/verify', { challenge_id: o.challenge_id, credential: { id: 'AQ', rawId: 'AQ', type: 'public-key', response: {} } });
      assertRefused(r, 400, 'webauthn_challenge_expired', 'Challenge has expired');
    } finally { await stack.stop(); }
  });

  it('options are rate-limited per client', async () => {
    const stack = await startStack({ env: { ARDIL_RATE_LIMIT_AUTH: '3' } });
    try {
      const codes = [];
      for (let i = 0; i < 4; i += 1) codes.push((await post(stack, '/authentication/options', {})).status);
      assert.deepEqual(codes, [200, 200, 200, 429]);
    } finally { await stack.stop(); }
  });
});
