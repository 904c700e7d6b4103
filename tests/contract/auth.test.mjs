// Auth over the wire with the real client library: sign-up and its confirmation code, password sign-in,
// sessions (refresh with rotation, getUser, sign-out scopes), updateUser in its three forms, the
// confirmation link, Google when it is not configured, and every error's status, code and message.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startStack, makeClient, newUser, freshEmail, nextEmail, raw, decodeJwt,
  UUID_RE, AUTH_TIME_RE,
} from './lib.mjs';

/** Asserts an auth error's status, code and exact message (code read as the client reads it). */
function assertAuthError(error, status, code, message) {
  assert.ok(error, `expected error ${code}, got success`);
  assert.equal(error.status, status, `status of ${code}: ${error.message}`);
  assert.equal(error.code, code, `code (message: ${error.message})`);
  if (message instanceof RegExp) assert.match(error.message, message);
  else if (message !== undefined) assert.equal(error.message, message);
}

function assertSession(session, { email, method }) {
  assert.ok(session, 'no session');
  assert.equal(session.token_type, 'bearer');
  assert.equal(session.access_token.split('.').length, 3);
  assert.ok(typeof session.refresh_token === 'string' && session.refresh_token.length > 0);
  assert.equal(session.expires_in, 3600);
  const now = Math.floor(Date.now() / 1000);
  assert.ok(Math.abs(session.expires_at - (now + 3600)) < 60, `expires_at ${session.expires_at}`);
  const { header, payload } = decodeJwt(session.access_token);
  assert.equal(header.alg, 'HS256');
  assert.equal(payload.sub, session.user.id);
  assert.equal(payload.role, 'authenticated');
  assert.equal(payload.aud, 'authenticated');
  assert.equal(payload.exp - payload.iat, 3600);
  assert.match(payload.iss, /\/auth\/v1$/);
  assert.equal(payload.email, email);
  assert.match(payload.session_id, UUID_RE);
  assert.equal(payload.is_anonymous, false);
  assert.equal(payload.amr?.[0]?.method, method);
  assert.equal(session.user.email, email);
}

describe('sign-up with confirmation on (the default)', () => {
  let stack;
  before(async () => { stack = await startStack(); });
  after(async () => { await stack?.stop(); });

  const email = freshEmail('Ana.Mixed').replace('@example.com', '@Example.COM');
  const lower = email.toLowerCase();
  const redirect = 'http://localhost:5173/app';
  let realId;

  it('a new address answers a bare user without session and mails a 6-digit code to the hook', async () => {
    const sb = makeClient(stack);
    const { data, error } = await sb.auth.signUp({
      email, password: 'secreto-123', options: { data: { display_name: 'Ana' }, emailRedirectTo: redirect },
    });
    assert.equal(error, null);
    assert.equal(data.session, null);
    const u = data.user;
    assert.match(u.id, UUID_RE);
    realId = u.id;
    assert.equal(u.aud, 'authenticated');
    assert.equal(u.role, 'authenticated');
    assert.equal(u.email, lower);
    assert.equal(u.phone, '');
    assert.equal(u.email_confirmed_at, undefined);
    assert.equal(u.confirmed_at, undefined);
    assert.match(u.confirmation_sent_at, AUTH_TIME_RE);
    assert.match(u.created_at, AUTH_TIME_RE);
    assert.match(u.updated_at, AUTH_TIME_RE);
    assert.equal(u.is_anonymous, false);
    assert.deepEqual(u.app_metadata, { provider: 'email', providers: ['email'] });
    assert.equal(u.user_metadata.display_name, 'Ana');
    assert.equal(u.identities.length, 1);
    assert.equal(u.identities[0].provider, 'email');
    assert.equal(u.identities[0].user_id, u.id);
    assert.equal(u.identities[0].identity_data.email, lower);

    const mail = await nextEmail(stack, lower);
    const ed = mail.json.email_data;
    assert.equal(ed.email_action_type, 'signup');
    assert.match(ed.token, /^\d{6}$/);
    assert.ok(typeof ed.token_hash === 'string' && ed.token_hash.length >= 16);
    assert.equal(ed.redirect_to, redirect);
    assert.equal(typeof ed.site_url, 'string');
    assert.equal(mail.json.user.id, u.id);
    assert.equal(mail.json.user.email, lower);
    stack.lastCode = ed.token;
  });

  it('password sign-in before confirmation is refused as not confirmed', async () => {
    const { data, error } = await makeClient(stack).auth.signInWithPassword({ email: lower, password: 'secreto-123' });
    assertAuthError(error, 400, 'email_not_confirmed', 'Email not confirmed');
    assert.equal(data.session, null);
  });

  it('a wrong code is refused with otp_expired', async () => {
    const wrong = stack.lastCode === '000000' ? '111111' : '000000';
    const { error } = await makeClient(stack).auth.verifyOtp({ email: lower, token: wrong, type: 'signup' });
    assertAuthError(error, 403, 'otp_expired', 'Token has expired or is invalid');
  });

  it('the right code confirms the address and opens a session; the code is single use', async () => {
    const sb = makeClient(stack);
    const { data, error } = await sb.auth.verifyOtp({ email, token: stack.lastCode, type: 'signup' });
    assert.equal(error, null);
    assertSession(data.session, { email: lower, method: 'otp' });
    const u = data.session.user;
    assert.equal(u.id, realId);
    assert.match(u.email_confirmed_at, AUTH_TIME_RE);
    assert.match(u.confirmed_at, AUTH_TIME_RE);
    assert.match(u.last_sign_in_at, AUTH_TIME_RE);
    assert.equal(u.user_metadata.email_verified, true);
    assert.equal(u.user_metadata.display_name, 'Ana');
    assert.equal(u.identities[0].identity_data.email_verified, true);

    const again = await makeClient(stack).auth.verifyOtp({ email: lower, token: stack.lastCode, type: 'signup' });
    assertAuthError(again.error, 403, 'otp_expired', 'Token has expired or is invalid');
  });

  it('the new account has its profiles row with the name from the metadata', async () => {
    const sb = makeClient(stack);
    const s = await sb.auth.signInWithPassword({ email: lower, password: 'secreto-123' });
    assert.equal(s.error, null);
    const { data, error } = await sb.from('profiles').select('*').eq('id', realId).maybeSingle();
    assert.equal(error, null);
    assert.equal(data?.id, realId);
    assert.equal(data.email, lower);
    assert.equal(data.display_name, 'Ana');
  });

  it('sign-up of a confirmed address answers a user with empty identities, no session, and mails nothing', async () => {
    const before = stack.hook.payloads.length;
    const { data, error } = await makeClient(stack).auth.signUp({
      email: lower.toUpperCase(), password: 'otra-clave-9', options: { data: { display_name: 'Intrusa' } },
    });
    assert.equal(error, null);
    assert.equal(data.session, null);
    assert.ok(data.user);
    assert.deepEqual(data.user.identities, []);
    assert.notEqual(data.user.id, realId);
    assert.match(data.user.id, UUID_RE);
    assert.equal(data.user.role, '');
    assert.equal(data.user.email_confirmed_at, undefined);
    assert.equal(data.user.user_metadata.display_name, 'Intrusa');
    assert.deepEqual(data.user.app_metadata, { provider: 'email', providers: ['email'] });
    assert.equal(data.user.last_sign_in_at, undefined);
    assert.match(data.user.confirmation_sent_at, AUTH_TIME_RE);
    assert.equal(data.user.email, lower);
    assert.equal(stack.hook.payloads.length, before, 'an e-mail was sent for an already registered address');
    // the real account is unchanged: its password still works and its name is kept
    const s = await makeClient(stack).auth.signInWithPassword({ email: lower, password: 'secreto-123' });
    assert.equal(s.error, null);
    assert.equal(s.data.user.user_metadata.display_name, 'Ana');
  });

  const invalid = [
    { name: 'malformed address', email: 'no-es-un-correo', password: 'secreto-123', status: 400, code: 'validation_failed', message: 'Unable to validate email address: invalid format' },
    { name: 'empty password', email: freshEmail(), password: '', status: 400, code: 'validation_failed', message: 'Signup requires a valid password' },
    { name: 'short password', email: freshEmail(), password: '12345', status: 422, code: 'weak_password', message: 'Password should be at least 6 characters.' },
    { name: '73-byte password', email: freshEmail(), password: 'ñ'.repeat(36) + 'a', status: 400, code: 'validation_failed', message: 'Password cannot be longer than 72 characters' },
  ];
  for (const c of invalid) {
    it(`sign-up refuses: ${c.name}`, async () => {
      const before = stack.hook.payloads.length;
      const { data, error } = await makeClient(stack).auth.signUp({ email: c.email, password: c.password });
      assertAuthError(error, c.status, c.code, c.message);
      assert.equal(data.user, null);
      if (c.code === 'weak_password') {
        assert.equal(error.name, 'AuthWeakPasswordError');
        assert.deepEqual(error.reasons, ['length']);
      }
      assert.equal(stack.hook.payloads.length, before);
    });
  }

  it('a 72-byte password is accepted', async () => {
    const email2 = freshEmail();
    const { error } = await makeClient(stack).auth.signUp({ email: email2, password: 'ñ'.repeat(36) });
    assert.equal(error, null);
    await nextEmail(stack, email2);
  });

  it('resend type "signup" answers success for an unknown and for a confirmed address, sending nothing', async () => {
    const before = stack.hook.payloads.length;
    for (const e of [freshEmail('nadie'), lower]) {
      const { error } = await makeClient(stack).auth.resend({ type: 'signup', email: e });
      assert.equal(error, null, `resend ${e}`);
    }
    assert.equal(stack.hook.payloads.length, before);
  });

  it('resend refuses a type it does not know', async () => {
    const { error } = await makeClient(stack).auth.resend({ type: 'magic', email: lower });
    assertAuthError(error, 400, 'validation_failed', 'Missing one of these types: signup, email_change, sms, phone_change');
  });
});

describe('password sign-in', () => {
  let stack, ana;
  before(async () => {
    stack = await startStack();
    ana = await newUser(stack, { name: 'Ana' });
  });
  after(async () => { await stack?.stop(); });

  const failures = [
    { name: 'wrong password', creds: () => ({ email: ana.email, password: 'incorrecta' }), status: 400, code: 'invalid_credentials', message: 'Invalid login credentials' },
    { name: 'unknown address', creds: () => ({ email: freshEmail('nadie'), password: 'clave-segura-123' }), status: 400, code: 'invalid_credentials', message: 'Invalid login credentials' },
    { name: 'empty address', creds: () => ({ email: '', password: 'clave-segura-123' }), status: 400, code: 'validation_failed', message: 'missing email or phone' },
  ];
  for (const c of failures) {
    it(`refuses: ${c.name}`, async () => {
      const { data, error } = await makeClient(stack).auth.signInWithPassword(c.creds());
      assertAuthError(error, c.status, c.code, c.message);
      assert.equal(data.session, null);
    });
  }

  it('signs in with the address in any case and answers a full session', async () => {
    const sb = makeClient(stack);
    const events = [];
    sb.auth.onAuthStateChange((e) => events.push(e));
    const { data, error } = await sb.auth.signInWithPassword({ email: ana.email.toUpperCase(), password: ana.password });
    assert.equal(error, null);
    assertSession(data.session, { email: ana.email, method: 'password' });
    assert.equal(data.user.id, ana.user.id);
    assert.ok(events.includes('SIGNED_IN'));
    assert.ok(data.session.user.last_sign_in_at >= ana.user.last_sign_in_at);
  });

  it('every auth error carries the version header, the code header and a {code, message} body', async () => {
    const r = await raw(stack, 'POST', '/auth/v1/token?grant_type=password', {
      headers: { 'X-Supabase-Api-Version': '2024-01-01' }, body: { email: ana.email, password: 'x-incorrecta' },
    });
    assert.equal(r.status, 400);
    assert.equal(r.headers.get('x-supabase-api-version'), '2024-01-01');
    assert.match(r.headers.get('content-type'), /^application\/json/);
    assert.equal(r.json.code, 'invalid_credentials');
    assert.equal(r.json.message, 'Invalid login credentials');
  });

  it('a session answer is JSON with the session members in place', async () => {
    const r = await raw(stack, 'POST', '/auth/v1/token?grant_type=password', {
      headers: { 'X-Supabase-Api-Version': '2024-01-01', 'Content-Type': 'application/json;charset=UTF-8' },
      body: { email: ana.email, password: ana.password, gotrue_meta_security: {} },
    });
    assert.equal(r.status, 200);
    assert.match(r.headers.get('content-type'), /^application\/json/);
    for (const k of ['access_token', 'token_type', 'expires_in', 'expires_at', 'refresh_token', 'user']) assert.ok(k in r.json, `no ${k}`);
    assert.equal('weak_password' in r.json, false);
    assert.equal(r.json.user.factors, undefined);
  });

  it('a body that is not JSON is refused with bad_json', async () => {
    const r = await raw(stack, 'POST', '/auth/v1/token?grant_type=password', { body: '{"email": ' });
    assert.equal(r.status, 400);
    assert.equal(r.json.code, 'bad_json');
    assert.match(r.json.message, /^Could not parse request body as JSON/);
  });
});

describe('sessions: refresh with rotation, getUser, sign-out', () => {
  let stack, bea;
  before(async () => {
    stack = await startStack();
    bea = await newUser(stack, { name: 'Bea' });
  });
  after(async () => { await stack?.stop(); });

  it('getUser answers the bare user of the access token', async () => {
    const { data, error } = await bea.client.auth.getUser();
    assert.equal(error, null);
    assert.equal(data.user.id, bea.user.id);
    assert.equal(data.user.email, bea.email);
    assert.equal(data.user.user_metadata.display_name, 'Bea');
  });

  it('a refresh rotates the refresh token and keeps the session id', async () => {
    const sb = makeClient(stack);
    const s0 = (await sb.auth.signInWithPassword({ email: bea.email, password: bea.password })).data.session;
    const { data, error } = await sb.auth.refreshSession({ refresh_token: s0.refresh_token });
    assert.equal(error, null);
    const s1 = data.session;
    assertSession(s1, { email: bea.email, method: 'password' });
    assert.notEqual(s1.refresh_token, s0.refresh_token);
    assert.equal(decodeJwt(s1.access_token).payload.session_id, decodeJwt(s0.access_token).payload.session_id);

    // the immediate parent is accepted again and answers the current refresh token
    const again = await makeClient(stack).auth.refreshSession({ refresh_token: s0.refresh_token });
    assert.equal(again.error, null);
    assert.equal(again.data.session.refresh_token, s1.refresh_token);

    const s2 = (await makeClient(stack).auth.refreshSession({ refresh_token: s1.refresh_token })).data.session;
    assert.ok(s2);
    assert.notEqual(s2.refresh_token, s1.refresh_token);
  });

  it('an unknown refresh token is refused', async () => {
    const { error } = await makeClient(stack).auth.refreshSession({ refresh_token: 'no-existe-123' });
    assertAuthError(error, 400, 'refresh_token_not_found', 'Invalid Refresh Token: Refresh Token Not Found');
  });

  it('an empty refresh token is refused in the OAuth error form', async () => {
    const r = await raw(stack, 'POST', '/auth/v1/token?grant_type=refresh_token', { body: { refresh_token: '' } });
    assert.equal(r.status, 400);
    assert.equal(r.json.error, 'invalid_request');
    assert.equal(r.json.error_description, 'refresh_token required');
  });

  it('user endpoints refuse a missing bearer token and the anon key', async () => {
    const none = await raw(stack, 'GET', '/auth/v1/user', { headers: { Authorization: '' } });
    assert.equal(none.status, 401);
    assert.equal(none.json.code, 'no_authorization');
    assert.equal(none.json.message, 'This endpoint requires a valid Bearer token');
    const { error } = await makeClient(stack).auth.getUser(stack.anonKey);
    assertAuthError(error, 403, 'bad_jwt', 'invalid claim: missing sub claim');
  });

  it('sign-out "local" ends only its own session', async () => {
    const one = makeClient(stack);
    const two = makeClient(stack);
    await one.auth.signInWithPassword({ email: bea.email, password: bea.password });
    const s2 = (await two.auth.signInWithPassword({ email: bea.email, password: bea.password })).data.session;
    const s1 = (await one.auth.getSession()).data.session;
    const { error } = await one.auth.signOut({ scope: 'local' });
    assert.equal(error, null);
    assert.equal((await one.auth.getSession()).data.session, null);
    const r = await raw(stack, 'GET', '/auth/v1/user', { bearer: s1.access_token, headers: { 'X-Supabase-Api-Version': '2024-01-01' } });
    assert.equal(r.status, 403);
    assert.equal(r.json.code, 'session_not_found');
    assert.equal(r.json.message, 'Session from session_id claim in JWT does not exist');
    assert.equal((await makeClient(stack).auth.getUser(s2.access_token)).error, null, 'the other session was ended too');
    const ref = await makeClient(stack).auth.refreshSession({ refresh_token: s1.refresh_token });
    assert.equal(ref.error?.status, 400, 'a signed-out refresh token still works');
  });

  it('sign-out "global" ends every session of the user', async () => {
    const one = makeClient(stack);
    const two = makeClient(stack);
    await one.auth.signInWithPassword({ email: bea.email, password: bea.password });
    const s2 = (await two.auth.signInWithPassword({ email: bea.email, password: bea.password })).data.session;
    const events = [];
    one.auth.onAuthStateChange((e) => events.push(e));
    const { error } = await one.auth.signOut();
    assert.equal(error, null);
    assert.ok(events.includes('SIGNED_OUT'));
    const { error: e2 } = await makeClient(stack).auth.getUser(s2.access_token);
    assert.ok(e2, 'the other session survived a global sign-out');
    assert.equal(e2.name, 'AuthSessionMissingError');
    const ref = await makeClient(stack).auth.refreshSession({ refresh_token: s2.refresh_token });
    assert.equal(ref.error?.status, 400);
  });

  it('sign-out answers 204 without body and refuses an unknown scope', async () => {
    const s = (await makeClient(stack).auth.signInWithPassword({ email: bea.email, password: bea.password })).data.session;
    const bad = await raw(stack, 'POST', '/auth/v1/logout?scope=todo', { bearer: s.access_token, headers: { 'Content-Type': 'application/json;charset=UTF-8' } });
    assert.equal(bad.status, 400);
    assert.equal(bad.json.code, 'validation_failed');
    assert.equal(bad.json.message, 'Unsupported logout scope "todo"');
    const ok = await raw(stack, 'POST', '/auth/v1/logout?scope=local', { bearer: s.access_token, headers: { 'Content-Type': 'application/json;charset=UTF-8' } });
    assert.equal(ok.status, 204);
    assert.equal(ok.text, '');
  });
});

describe('updateUser: metadata, password, e-mail', () => {
  let stack, carla, dora;
  before(async () => {
    stack = await startStack();
    carla = await newUser(stack, { name: 'Carla' });
    dora = await newUser(stack, { name: 'Dora' });
  });
  after(async () => { await stack?.stop(); });

  it('data is merged shallowly; a null value deletes the key', async () => {
    const sb = carla.client;
    const events = [];
    sb.auth.onAuthStateChange((e) => events.push(e));
    let r = await sb.auth.updateUser({ data: { display_name: 'Carla Ruiz', tema: 'oscuro' } });
    assert.equal(r.error, null);
    assert.equal(r.data.user.user_metadata.display_name, 'Carla Ruiz');
    assert.equal(r.data.user.user_metadata.tema, 'oscuro');
    assert.equal(r.data.user.user_metadata.email_verified, true);
    assert.ok(events.includes('USER_UPDATED'));
    r = await sb.auth.updateUser({ data: { tema: null } });
    assert.equal(r.error, null);
    assert.equal('tema' in r.data.user.user_metadata, false);
    assert.equal(r.data.user.user_metadata.display_name, 'Carla Ruiz');
    const fresh = await sb.auth.getUser();
    assert.equal(fresh.data.user.user_metadata.display_name, 'Carla Ruiz');
  });

  const pwFailures = [
    { name: 'the same password', password: () => carla.password, status: 422, code: 'same_password', message: 'New password should be different from the old password.' },
    { name: 'a short password', password: () => 'abc', status: 422, code: 'weak_password', message: 'Password should be at least 6 characters.' },
    { name: 'a password over 72 bytes', password: () => 'x'.repeat(73), status: 400, code: 'validation_failed', message: 'Password cannot be longer than 72 characters' },
  ];
  for (const c of pwFailures) {
    it(`password change refuses ${c.name}`, async () => {
      const { error } = await carla.client.auth.updateUser({ password: c.password() });
      assertAuthError(error, c.status, c.code, c.message);
    });
  }

  it('a new password replaces the old one; other sessions end, the caller\'s stays', async () => {
    const other = makeClient(stack);
    const os = (await other.auth.signInWithPassword({ email: carla.email, password: carla.password })).data.session;
    const { error } = await carla.client.auth.updateUser({ password: 'nueva-clave-456' });
    assert.equal(error, null);
    const old = await makeClient(stack).auth.signInWithPassword({ email: carla.email, password: carla.password });
    assertAuthError(old.error, 400, 'invalid_credentials', 'Invalid login credentials');
    const neu = await makeClient(stack).auth.signInWithPassword({ email: carla.email, password: 'nueva-clave-456' });
    assert.equal(neu.error, null);
    const ended = await raw(stack, 'GET', '/auth/v1/user', { bearer: os.access_token, headers: { 'X-Supabase-Api-Version': '2024-01-01' } });
    assert.equal(ended.status, 403);
    assert.equal(ended.json.code, 'session_not_found');
    assert.equal((await carla.client.auth.getUser()).error, null);
    carla.password = 'nueva-clave-456';
  });

  it('an e-mail change refuses a malformed address and one taken by another account', async () => {
    let r = await carla.client.auth.updateUser({ email: 'mal@' });
    assertAuthError(r.error, 400, 'validation_failed', 'Unable to validate email address: invalid format');
    r = await carla.client.auth.updateUser({ email: dora.email.toUpperCase() });
    assertAuthError(r.error, 422, 'email_exists', 'A user with this email address has already been registered');
  });

  it('an e-mail change keeps the address until the link from the hook is opened', async () => {
    const target = freshEmail('nueva');
    const { data, error } = await carla.client.auth.updateUser({ email: target }, { emailRedirectTo: 'http://localhost:5173/' });
    assert.equal(error, null);
    assert.equal(data.user.email, carla.email);
    assert.equal(data.user.new_email, target);
    assert.match(data.user.email_change_sent_at, AUTH_TIME_RE);

    const mail = await nextEmail(stack, target, 'email_change');
    const ed = mail.json.email_data;
    const hashes = [ed.token_hash_new, ed.token_hash].filter((h) => typeof h === 'string' && h.length > 0);
    assert.ok(hashes.length > 0, 'no token hash in the e-mail change payload');
    assert.equal((await carla.client.auth.getUser()).data.user.email, carla.email, 'address changed before confirmation');
    for (const h of hashes) {
      const r = await raw(stack, 'GET', `/auth/v1/verify?token=${encodeURIComponent(h)}&type=email_change&redirect_to=${encodeURIComponent('http://localhost:5173/')}`, { apikey: null });
      assert.equal(r.status, 303, `verify answered ${r.status} ${r.text}`);
      assert.match(r.headers.get('location'), /^http:\/\/localhost:5173\//);
    }
    const after = await carla.client.auth.getUser();
    assert.equal(after.data.user.email, target);
    const s = await makeClient(stack).auth.signInWithPassword({ email: target, password: carla.password });
    assert.equal(s.error, null);
  });
});

describe('sign-up with confirmation off (ARDIL_CONFIRM_EMAIL=0)', () => {
  let stack;
  before(async () => { stack = await startStack({ env: { ARDIL_CONFIRM_EMAIL: '0' } }); });
  after(async () => { await stack?.stop(); });

  it('a new address gets a session at once; a second sign-up is "User already registered"', async () => {
    const email = freshEmail('auto');
    const sb = makeClient(stack);
    const events = [];
    sb.auth.onAuthStateChange((e) => events.push(e));
    const { data, error } = await sb.auth.signUp({ email, password: 'secreto-123', options: { data: { display_name: 'Eva' } } });
    assert.equal(error, null);
    assertSession(data.session, { email, method: 'password' });
    assert.match(data.user.email_confirmed_at, AUTH_TIME_RE);
    assert.ok(events.includes('SIGNED_IN'));
    const again = await makeClient(stack).auth.signUp({ email, password: 'secreto-123' });
    assertAuthError(again.error, 422, 'user_already_exists', 'User already registered');
  });
});

describe('links and providers', () => {
  let stack;
  before(async () => { stack = await startStack(); });
  after(async () => { await stack?.stop(); });

  it('the confirmation link confirms once and redirects with the session in the fragment', async () => {
    const email = freshEmail('enlace');
    const redirect = 'http://localhost:5173/app';
    const up = await makeClient(stack).auth.signUp({ email, password: 'secreto-123', options: { emailRedirectTo: redirect } });
    assert.equal(up.error, null);
    const { token_hash: hash } = (await nextEmail(stack, email)).json.email_data;
    const link = `/auth/v1/verify?token=${encodeURIComponent(hash)}&type=signup&redirect_to=${encodeURIComponent(redirect)}`;
    const r = await raw(stack, 'GET', link, { apikey: null });
    assert.equal(r.status, 303);
    const loc = new URL(r.headers.get('location'));
    assert.equal(`${loc.origin}${loc.pathname}`, redirect);
    const frag = new URLSearchParams(loc.hash.slice(1));
    for (const k of ['access_token', 'expires_at', 'refresh_token']) assert.ok(frag.get(k), `fragment lacks ${k}`);
    assert.equal(frag.get('expires_in'), '3600');
    assert.equal(frag.get('token_type'), 'bearer');
    assert.equal(frag.get('type'), 'signup');
    const u = await makeClient(stack).auth.getUser(frag.get('access_token'));
    assert.equal(u.error, null);
    assert.equal(u.data.user.email, email);
    assert.match(u.data.user.email_confirmed_at, AUTH_TIME_RE);

    const used = await raw(stack, 'GET', link, { apikey: null });
    assert.equal(used.status, 303);
    const bad = new URLSearchParams(new URL(used.headers.get('location')).hash.slice(1));
    assert.equal(bad.get('error'), 'access_denied');
    assert.equal(bad.get('error_code'), 'otp_expired');
    assert.ok(bad.get('error_description'));
    assert.equal(bad.get('access_token'), null);
  });

  it('Google sign-in, not configured, answers the hosted service\'s 400 without needing the key', async () => {
    const { data, error } = await makeClient(stack).auth.signInWithOAuth({
      provider: 'google', options: { redirectTo: 'http://localhost:5173/', skipBrowserRedirect: true },
    });
    assert.equal(error, null);
    const url = new URL(data.url);
    assert.equal(url.pathname, '/auth/v1/authorize');
    const r = await raw(stack, 'GET', url.pathname + url.search, { apikey: null });
    assert.equal(r.status, 400);
    assert.deepEqual(r.json, { code: 400, error_code: 'validation_failed', msg: 'Unsupported provider: provider is not enabled' });
  });

  it('the settings endpoint tells that e-mail is on, Google off and confirmation required', async () => {
    const r = await raw(stack, 'GET', '/auth/v1/settings');
    assert.equal(r.status, 200);
    assert.equal(r.json.external.email, true);
    assert.equal(r.json.external.google, false);
    assert.equal(r.json.mailer_autoconfirm, false);
    assert.equal(r.json.disable_signup, false);
  });
});

describe('refresh tokens under reuse and races', () => {
  let stack, eva;
  // The reuse interval is a setting: 1 s here instead of 10 s, so that the test waits it out quickly.
  const REUSE_S = 1;
  before(async () => {
    stack = await startStack({ env: { ARDIL_REFRESH_REUSE_SECONDS: String(REUSE_S) } });
    eva = await newUser(stack, { name: 'Eva' });
  });
  after(async () => { await stack?.stop(); });

  it('two refreshes with the same token at once (two tabs) both succeed with the same new token', async () => {
    const s0 = (await makeClient(stack).auth.signInWithPassword({ email: eva.email, password: eva.password })).data.session;
    const [a, b] = await Promise.all([
      makeClient(stack).auth.refreshSession({ refresh_token: s0.refresh_token }),
      makeClient(stack).auth.refreshSession({ refresh_token: s0.refresh_token }),
    ]);
    assert.equal(a.error, null, a.error?.message);
    assert.equal(b.error, null, b.error?.message);
    assert.equal(a.data.session.refresh_token, b.data.session.refresh_token);
    assert.notEqual(a.data.session.refresh_token, s0.refresh_token);
  });

  it('an old refresh token presented after the reuse interval revokes the whole session', async () => {
    const s0 = (await makeClient(stack).auth.signInWithPassword({ email: eva.email, password: eva.password })).data.session;
    const s1 = (await makeClient(stack).auth.refreshSession({ refresh_token: s0.refresh_token })).data.session;
    const s2 = (await makeClient(stack).auth.refreshSession({ refresh_token: s1.refresh_token })).data.session;
    assert.ok(s2);
    await new Promise((r) => setTimeout(r, REUSE_S * 1000 + 1100));
    const stolen = await makeClient(stack).auth.refreshSession({ refresh_token: s0.refresh_token });
    assertAuthError(stolen.error, 400, 'refresh_token_already_used', 'Invalid Refresh Token: Already Used');
    const current = await makeClient(stack).auth.refreshSession({ refresh_token: s2.refresh_token });
    assert.equal(current.error?.status, 400, 'the session survived the reuse of a revoked refresh token');
    const r = await raw(stack, 'GET', '/auth/v1/user', { bearer: s2.access_token, headers: { 'X-Supabase-Api-Version': '2024-01-01' } });
    assert.equal(r.status, 403);
    assert.equal(r.json.code, 'session_not_found');
    // other sessions of the same user are not touched
    assert.equal((await eva.client.auth.getUser()).error, null);
  });

  it('sign-out "others" ends every session but the caller\'s', async () => {
    const one = makeClient(stack);
    const two = makeClient(stack);
    await one.auth.signInWithPassword({ email: eva.email, password: eva.password });
    const s2 = (await two.auth.signInWithPassword({ email: eva.email, password: eva.password })).data.session;
    const { error } = await one.auth.signOut({ scope: 'others' });
    assert.equal(error, null);
    assert.equal((await one.auth.getUser()).error, null, 'the caller\'s own session ended');
    const r = await raw(stack, 'GET', '/auth/v1/user', { bearer: s2.access_token, headers: { 'X-Supabase-Api-Version': '2024-01-01' } });
    assert.equal(r.json?.code, 'session_not_found');
  });
});

describe('codes and addresses: the remaining edges', () => {
  let stack, fe;
  before(async () => {
    stack = await startStack();
    fe = await newUser(stack, { name: 'Fe' });
  });
  after(async () => { await stack?.stop(); });

  it('a code is good only for the address it was sent to', async () => {
    const a = freshEmail('codigo-a');
    const b = freshEmail('codigo-b');
    await makeClient(stack).auth.signUp({ email: a, password: 'secreto-123' });
    await makeClient(stack).auth.signUp({ email: b, password: 'secreto-123' });
    const codeA = (await nextEmail(stack, a)).json.email_data.token;
    const codeB = (await nextEmail(stack, b)).json.email_data.token;
    if (codeA !== codeB) {
      const { error } = await makeClient(stack).auth.verifyOtp({ email: b, token: codeA, type: 'signup' });
      assertAuthError(error, 403, 'otp_expired', 'Token has expired or is invalid');
    }
    const { error } = await makeClient(stack).auth.verifyOtp({ email: 'nadie@example.com', token: codeA, type: 'signup' });
    assertAuthError(error, 403, 'otp_expired', 'Token has expired or is invalid');
    assert.equal((await makeClient(stack).auth.verifyOtp({ email: a, token: codeA, type: 'signup' })).error, null);
  });

  it('verify needs exactly one of email and phone', async () => {
    for (const body of [{ token: '123456', type: 'signup' }, { email: fe.email, phone: '34600111222', token: '123456', type: 'sms' }]) {
      const r = await raw(stack, 'POST', '/auth/v1/verify', { body, headers: { 'X-Supabase-Api-Version': '2024-01-01' } });
      assert.equal(r.status, 400, r.text);
      assert.equal(r.json.code, 'validation_failed');
    }
  });

  it('changing the e-mail to the current address changes nothing and mails nothing', async () => {
    const before = stack.hook.payloads.length;
    const { data, error } = await fe.client.auth.updateUser({ email: fe.email.toUpperCase() });
    assert.equal(error, null);
    assert.equal(data.user.email, fe.email);
    assert.equal(data.user.new_email, undefined);
    assert.equal(stack.hook.payloads.length, before);
  });

  it('after an e-mail change the old address no longer signs in', async () => {
    const target = freshEmail('mudanza');
    assert.equal((await fe.client.auth.updateUser({ email: target })).error, null);
    const ed = (await nextEmail(stack, target, 'email_change')).json.email_data;
    for (const h of [ed.token_hash_new, ed.token_hash].filter((x) => typeof x === 'string' && x)) {
      await raw(stack, 'GET', `/auth/v1/verify?token=${encodeURIComponent(h)}&type=email_change&redirect_to=${encodeURIComponent('http://localhost:5173/')}`, { apikey: null });
    }
    const old = await makeClient(stack).auth.signInWithPassword({ email: fe.email, password: fe.password });
    assertAuthError(old.error, 400, 'invalid_credentials', 'Invalid login credentials');
    const neu = await makeClient(stack).auth.signInWithPassword({ email: target, password: fe.password });
    assert.equal(neu.error, null);
    assert.equal(neu.data.user.email, target);
    // the profile row names the account's address, so it follows the confirmed change
    const prof = await fe.client.from('profiles').select('email').eq('id', fe.user.id).single();
    assert.equal(prof.data?.email, target);
  });
});

describe('redirects stay on allowed addresses', () => {
  let stack;
  before(async () => { stack = await startStack(); });
  after(async () => { await stack?.stop(); });

  it('a sign-up asking to return to an outside site gets the site URL instead, in the e-mail and in the link', async () => {
    const email = freshEmail('redir');
    const evil = 'https://evil.example/robar';
    assert.equal((await makeClient(stack).auth.signUp({ email, password: 'secreto-123', options: { emailRedirectTo: evil } })).error, null);
    const ed = (await nextEmail(stack, email)).json.email_data;
    assert.ok(!String(ed.redirect_to ?? '').startsWith('https://evil.example'), `redirect_to kept: ${ed.redirect_to}`);
    const r = await raw(stack, 'GET', `/auth/v1/verify?token=${encodeURIComponent(ed.token_hash)}&type=signup&redirect_to=${encodeURIComponent(evil)}`, { apikey: null });
    assert.equal(r.status, 303);
    const loc = r.headers.get('location') ?? '';
    assert.ok(!loc.startsWith('https://evil.example'), `redirected to ${loc}`);
    assert.ok(/^https?:\/\/(localhost|127\.0\.0\.1)(:\d+)?\//.test(loc), `redirected to ${loc}`);
  });

  for (const [name, header] of [['Host', 'host'], ['X-Forwarded-Host', 'x-forwarded-host']]) {
    it(`a forged ${name} header does not end up in the e-mail's links`, async () => {
      const { request } = await import('node:http');
      const email = freshEmail('host');
      const body = JSON.stringify({ email, password: 'secreto-123', data: {}, gotrue_meta_security: {} });
      const status = await new Promise((resolve, reject) => {
        const req = request({
          host: '127.0.0.1', port: stack.server.port, path: '/auth/v1/signup', method: 'POST',
          headers: {
            apikey: stack.anonKey, Authorization: `Bearer ${stack.anonKey}`, 'Content-Type': 'application/json',
            'Content-Length': Buffer.byteLength(body), [header]: 'evil.example',
          },
        }, (res) => { res.resume(); res.on('end', () => resolve(res.statusCode)); });
        req.on('error', reject);
        req.end(body);
      });
      if (status !== 200) return; // refusing the forged request outright is fine too
      const payload = await nextEmail(stack, email);
      assert.ok(!payload.raw.includes('evil.example'), `the forged host reached the e-mail: ${JSON.stringify(payload.json.email_data)}`);
    });
  }

  const allowed = ['http://localhost:5173/app', 'http://127.0.0.1:9999/', `http://localhost/otra`];
  for (const target of allowed) {
    it(`a loopback return address ${target} is kept`, async () => {
      const email = freshEmail('loop');
      assert.equal((await makeClient(stack).auth.signUp({ email, password: 'secreto-123', options: { emailRedirectTo: target } })).error, null);
      const ed = (await nextEmail(stack, email)).json.email_data;
      assert.equal(ed.redirect_to, target);
    });
  }
});

describe('what is stored', () => {
  it('the data directory never holds a password in the clear; passwords are argon2id hashes', async () => {
    const stack = await startStack();
    try {
      const password = 'Contraseña-Única-4711';
      const u = await newUser(stack, { password });
      await u.client.auth.updateUser({ password: 'Otra-Contraseña-0815' });
      const { readdirSync, readFileSync } = await import('node:fs');
      const path = await import('node:path');
      const dir = stack.server.dataDir;
      let all = Buffer.alloc(0);
      for (const f of readdirSync(dir)) {
        try { all = Buffer.concat([all, readFileSync(path.join(dir, f))]); } catch { /* directories */ }
      }
      for (const p of [password, 'Otra-Contraseña-0815']) {
        assert.equal(all.indexOf(Buffer.from(p)), -1, `"${p}" is stored in the clear`);
      }
      assert.notEqual(all.indexOf(Buffer.from('$argon2id$')), -1, 'no argon2id hash found');
    } finally {
      await stack.stop();
    }
  });
});

describe('site address and allow list (ARDIL_SITE_URL, ARDIL_REDIRECT_ALLOW)', () => {
  let stack;
  before(async () => {
    stack = await startStack({ env: { ARDIL_SITE_URL: 'https://ardil.example/', ARDIL_REDIRECT_ALLOW: 'https://app.ardil.example/,https://otra.example/ok' } });
  });
  after(async () => { await stack?.stop(); });

  const cases = [
    ['no return address', undefined, 'https://ardil.example'],
    ['an address on the site', 'https://ardil.example/chat', 'https://ardil.example/chat'],
    ['an address under an allowed prefix', 'https://app.ardil.example/x?y=1', 'https://app.ardil.example/x?y=1'],
    ['an address outside every prefix', 'https://otra.example/no', 'https://ardil.example'],
    ['a look-alike host', 'https://ardil.example.evil.example/', 'https://ardil.example'],
  ];
  for (const [name, redirect, want] of cases) {
    it(`sign-up with ${name} mails a link back to ${want}`, async () => {
      const email = freshEmail('sitio');
      const opts = redirect ? { emailRedirectTo: redirect } : {};
      assert.equal((await makeClient(stack).auth.signUp({ email, password: 'secreto-123', options: opts })).error, null);
      const ed = (await nextEmail(stack, email)).json.email_data;
      assert.equal(ed.site_url.replace(/\/$/, ''), 'https://ardil.example');
      assert.equal(String(ed.redirect_to ?? ed.site_url).replace(/\/$/, ''), want.replace(/\/$/, ''));
      const q = redirect ? `&redirect_to=${encodeURIComponent(redirect)}` : '';
      const r = await raw(stack, 'GET', `/auth/v1/verify?token=${encodeURIComponent(ed.token_hash)}&type=signup${q}`, { apikey: null });
      assert.equal(r.status, 303);
      assert.ok(r.headers.get('location').startsWith(want), `redirected to ${r.headers.get('location')}`);
    });
  }
});
