// The message hooks that carry one-time codes: the Send Email and Send SMS payloads as the hosted service
// sends them, the Standard Webhooks signature made with ARDIL_HOOK_SECRET, how each answer of the hook
// becomes the result the client sees, the development outbox when no hook is set, and no code or secret
// in the server's output otherwise.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { startServer } from '../support/server.mjs';
import { startScriptedHook } from './scripted-hook.mjs';
import {
  makeClient, freshEmail, newUser, startStack, webhookSignatureValid, HOOK_SECRET, HOOK_KEY, UUID_RE, AUTH_TIME_RE, sleep,
} from './lib.mjs';

let phoneSeq = 0;
/** A fresh Spanish mobile number: [as typed with + and spaces, as stored]. */
function freshPhone() {
  phoneSeq += 1;
  const digits = `346${String(Date.now() % 1e5).padStart(5, '0')}${String(phoneSeq).padStart(3, '0')}`;
  return [`+${digits.slice(0, 2)} ${digits.slice(2, 5)} ${digits.slice(5, 8)} ${digits.slice(8)}`, digits];
}

async function startWithScriptedHook(env = {}) {
  const hook = await startScriptedHook();
  const server = await startServer({
    env: { ARDIL_EMAIL_HOOK_URL: hook.url, ARDIL_SMS_HOOK_URL: hook.url, ARDIL_HOOK_SECRET: HOOK_SECRET, ...env },
  });
  return { hook, server, origin: server.origin, anonKey: server.anonKey, async stop() { await server.stop(); await hook.close(); } };
}

function assertSigned(call) {
  const h = call.headers;
  assert.match(h['content-type'] ?? '', /^application\/json/);
  assert.match(h['webhook-id'] ?? '', /^[0-9a-zA-Z_-]{8,}/);
  const ts = Number(h['webhook-timestamp']);
  assert.ok(Number.isInteger(ts) && Math.abs(ts - Date.now() / 1000) < 300, `webhook-timestamp ${h['webhook-timestamp']}`);
  assert.ok(webhookSignatureValid(h, call.raw), `signature ${h['webhook-signature']} does not verify`);
  assert.equal(webhookSignatureValid(h, call.raw, Buffer.alloc(32, 7)), false);
  assert.equal(webhookSignatureValid(h, call.raw.replace('"', ' "')), false);
}

describe('hook payloads and signatures', () => {
  let s;
  before(async () => { s = await startWithScriptedHook(); });
  after(async () => { await s?.stop(); });

  it('sign-up calls the Send Email hook once, signed, with the user and email_data', async () => {
    const email = freshEmail('firma');
    const n = s.hook.calls.length;
    const { data, error } = await makeClient(s).auth.signUp({
      email, password: 'secreto-123', options: { data: { display_name: 'Begoña' }, emailRedirectTo: 'http://localhost:5173/' },
    });
    assert.equal(error, null);
    assert.equal(s.hook.calls.length, n + 1);
    const call = s.hook.calls[n];
    assertSigned(call);
    const { user, email_data: ed } = call.json;
    assert.equal(user.id, data.user.id);
    assert.equal(user.email, email);
    assert.equal(user.aud, 'authenticated');
    assert.equal(user.user_metadata.display_name, 'Begoña');
    assert.equal(user.identities.length, 1);
    assert.equal(ed.email_action_type, 'signup');
    assert.match(ed.token, /^\d{6}$/);
    assert.ok(ed.token_hash.length >= 16);
    assert.equal(ed.redirect_to, 'http://localhost:5173/');
    assert.match(ed.site_url, /^https?:\/\//);

    const v = await makeClient(s).auth.verifyOtp({ email, token: ed.token, type: 'signup' });
    assert.equal(v.error, null);
  });

  it('a phone code goes to the Send SMS hook, signed, with user, sms.otp and sms.phone; it signs the user in', async () => {
    const [typed, digits] = freshPhone();
    const n = s.hook.calls.length;
    const sb = makeClient(s);
    const { data, error } = await sb.auth.signInWithOtp({ phone: typed });
    assert.equal(error, null);
    assert.deepEqual(data, { user: null, session: null, messageId: undefined });
    assert.equal(s.hook.calls.length, n + 1);
    const call = s.hook.calls[n];
    assertSigned(call);
    assert.match(call.json.sms.otp, /^\d{6}$/);
    assert.equal(call.json.sms.phone, digits);
    assert.equal(call.json.user.phone, digits);
    assert.match(call.json.user.id, UUID_RE);

    const wrong = await sb.auth.verifyOtp({ phone: `+${digits}`, token: call.json.sms.otp === '000000' ? '111111' : '000000', type: 'sms' });
    assert.equal(wrong.error?.status, 403);
    assert.equal(wrong.error.code, 'otp_expired');
    const ok = await sb.auth.verifyOtp({ phone: `+${digits}`, token: call.json.sms.otp, type: 'sms' });
    assert.equal(ok.error, null);
    const u = ok.data.session.user;
    assert.equal(u.id, call.json.user.id);
    assert.equal(u.phone, digits);
    assert.equal(u.email, '');
    assert.match(u.phone_confirmed_at, AUTH_TIME_RE);
    assert.deepEqual(u.app_metadata, { provider: 'phone', providers: ['phone'] });
    assert.equal(u.identities[0].provider, 'phone');
    assert.deepEqual(u.user_metadata, {});
    // a phone-only account gets its profile too, with no address and no name yet (the name step fills it)
    const prof = await sb.from('profiles').select('*').eq('id', u.id).maybeSingle();
    assert.equal(prof.error, null);
    assert.equal(prof.data?.id, u.id);
    assert.equal(prof.data.email, null);
    assert.equal(prof.data.display_name, null);
  });

  for (const bad of ['+0123', '+0034600111222', '+34-600-111-222', '+(34)600111222', '+1234567890123456', '+1', 'abc', '']) {
    it(`the malformed number ${JSON.stringify(bad)} is refused before any hook call`, async () => {
      const n = s.hook.calls.length;
      const { error } = await makeClient(s).auth.signInWithOtp({ phone: bad });
      assert.equal(error?.status, 400);
      assert.equal(error.code, 'validation_failed');
      assert.equal(error.message, 'Invalid phone number format (E.164 required)');
      assert.equal(s.hook.calls.length, n);
    });
  }
});

describe('several hook secrets', () => {
  let s;
  const second = Buffer.alloc(32, 9);
  before(async () => { s = await startWithScriptedHook({ ARDIL_HOOK_SECRET: `${HOOK_SECRET}|v1,whsec_${second.toString('base64')}` }); });
  after(async () => { await s?.stop(); });

  it('every secret signs the call; the signatures are joined by ", "', async () => {
    const [typed] = freshPhone();
    assert.equal((await makeClient(s).auth.signInWithOtp({ phone: typed })).error, null);
    const call = s.hook.calls.at(-1);
    assert.equal(call.headers['webhook-signature'].split(', ').length, 2, call.headers['webhook-signature']);
    assert.ok(webhookSignatureValid(call.headers, call.raw, HOOK_KEY));
    assert.ok(webhookSignatureValid(call.headers, call.raw, second));
  });
});

describe('how the hook\'s answer becomes the result', () => {
  let s;
  // many codes for one client address: lift the per-address budgets, which limits.test.mjs covers
  before(async () => { s = await startWithScriptedHook({ ARDIL_RATE_LIMIT_OTP: '1000', ARDIL_RATE_LIMIT_VERIFY: '1000', ARDIL_RATE_LIMIT_AUTH: '1000' }); });
  after(async () => { await s?.stop(); });

  const cases = [
    { name: '204', reply: { status: 204 }, ok: true },
    { name: '200 with JSON {}', reply: { status: 200, body: {} }, ok: true },
    { name: '202 with JSON {}', reply: { status: 202, body: {} }, ok: true },
    { name: '200 with an error and http_code 429', reply: { status: 200, body: { error: { http_code: 429, message: 'WhatsApp quota' } } }, status: 429, code: 'unknown', message: 'WhatsApp quota' },
    { name: '200 with an error without http_code', reply: { status: 200, body: { error: { message: 'sin saldo' } } }, status: 500, code: 'unexpected_failure', message: 'sin saldo' },
    { name: '200 without Content-Type', reply: { status: 200, headers: {}, body: '{}' }, status: 400, code: 'hook_payload_invalid_content_type', message: 'Invalid Content-Type: Missing Content-Type header' },
    { name: '200 with text/plain', reply: { status: 200, headers: { 'Content-Type': 'text/plain' }, body: 'ok' }, status: 400, code: 'hook_payload_invalid_content_type', message: 'Invalid JSON response. Received content-type: text/plain' },
    { name: '400', reply: { status: 400, body: {} }, status: 500, code: 'unexpected_failure', message: 'Invalid payload sent to hook' },
    { name: '401', reply: { status: 401, body: {} }, status: 500, code: 'unexpected_failure', message: 'Hook requires authorization token' },
    { name: '429 without retry-after', reply: { status: 429, body: {} }, status: 500, code: 'unexpected_failure', message: 'Service currently unavailable due to hook' },
    { name: '503 without retry-after', reply: { status: 503, body: {} }, status: 500, code: 'unexpected_failure', message: 'Service currently unavailable due to hook' },
    { name: '502', reply: { status: 502, body: {} }, status: 500, code: 'unexpected_failure', message: 'Unexpected status code returned from hook: 502' },
    { name: '500', reply: { status: 500, body: {} }, status: 500, code: 'unexpected_failure', message: 'Unexpected status code returned from hook: 500' },
    { name: 'a body over 200 KiB', reply: { status: 200, body: { pad: 'x'.repeat(210 * 1024) } }, status: 422, code: 'hook_payload_over_size_limit' },
  ];

  for (const c of cases) {
    it(`hook answer ${c.name} → ${c.ok ? 'success' : `${c.status} ${c.code}`}`, async () => {
      const [typed, digits] = freshPhone();
      s.hook.reply(() => c.reply);
      const n = s.hook.calls.length;
      const { error } = await makeClient(s).auth.signInWithOtp({ phone: typed });
      s.hook.reply(() => ({ status: 204 }));
      assert.equal(s.hook.calls.length, n + 1, 'the hook was not called exactly once');
      if (c.ok) {
        assert.equal(error, null);
        return;
      }
      assert.ok(error, 'a failing hook was reported as success');
      assert.equal(error.status, c.status, error.message);
      assert.equal(error.code, c.code, error.message);
      if (c.message) assert.equal(error.message, c.message);

      // a failed send stores no code and starts no 60 s window: asking again at once works
      const failedOtp = s.hook.calls[n].json.sms.otp;
      const stale = await makeClient(s).auth.verifyOtp({ phone: digits, token: failedOtp, type: 'sms' });
      assert.equal(stale.error?.code, 'otp_expired', 'the code of a failed send was accepted');
      const again = await makeClient(s).auth.signInWithOtp({ phone: typed });
      assert.equal(again.error, null, `retry after a failed hook: ${again.error?.message}`);
    });
  }

  it('a 429 with retry-after is retried and the retry\'s success counts', async () => {
    const [typed] = freshPhone();
    let k = 0;
    s.hook.reply(() => (k++ === 0 ? { status: 429, headers: { 'Retry-After': '1', 'Content-Type': 'application/json' }, body: '{}' } : { status: 204 }));
    const n = s.hook.calls.length;
    const { error } = await makeClient(s).auth.signInWithOtp({ phone: typed });
    s.hook.reply(() => ({ status: 204 }));
    assert.equal(error, null);
    assert.equal(s.hook.calls.length, n + 2);
    assert.notEqual(s.hook.calls[n].headers['webhook-id'], s.hook.calls[n + 1].headers['webhook-id'], 'a retry must carry a fresh webhook-id');
  });

  it('a hook that does not answer within 5 s is hook_timeout', async () => {
    const [typed] = freshPhone();
    s.hook.reply(() => ({ hang: true }));
    const { error } = await makeClient(s).auth.signInWithOtp({ phone: typed });
    s.hook.reply(() => ({ status: 204 }));
    assert.equal(error?.status, 422);
    assert.equal(error.code, 'hook_timeout');
    assert.equal(error.message, 'Failed to reach hook within maximum time of 5.000000 seconds');
  });

  it('a failing Send Email hook fails the sign-up, which can then be made again', async () => {
    const email = freshEmail('fallo');
    s.hook.reply(() => ({ status: 502, body: {} }));
    const first = await makeClient(s).auth.signUp({ email, password: 'secreto-123' });
    s.hook.reply(() => ({ status: 204 }));
    assert.equal(first.error?.status, 500);
    assert.equal(first.error.code, 'unexpected_failure');
    assert.equal(first.error.message, 'Unexpected status code returned from hook: 502');
    const n = s.hook.calls.length;
    const second = await makeClient(s).auth.signUp({ email, password: 'secreto-123' });
    assert.equal(second.error, null, second.error?.message);
    assert.equal(second.data.user.identities.length, 1);
    assert.equal(s.hook.calls.length, n + 1);
  });
});

describe('phone sign-in switched off (ARDIL_PHONE_ENABLED=0)', () => {
  let s;
  before(async () => { s = await startWithScriptedHook({ ARDIL_PHONE_ENABLED: '0' }); });
  after(async () => { await s?.stop(); });

  it('a phone code is refused as an unsupported provider and the hook is not called', async () => {
    const [typed] = freshPhone();
    const { error } = await makeClient(s).auth.signInWithOtp({ phone: typed });
    assert.equal(error?.status, 400);
    assert.equal(error.code, 'phone_provider_disabled');
    assert.equal(error.message, 'Unsupported phone provider');
    assert.equal(s.hook.calls.length, 0);
  });
});

describe('a hook that cannot be reached', () => {
  let server, port;
  before(async () => {
    const probe = createServer();
    await new Promise((ok) => probe.listen(0, '127.0.0.1', ok));
    port = probe.address().port;
    await new Promise((ok) => probe.close(ok));
    server = await startServer({ env: { ARDIL_SMS_HOOK_URL: `http://127.0.0.1:${port}/hook`, ARDIL_HOOK_SECRET: HOOK_SECRET } });
  });
  after(async () => { await server?.stop(); });

  it('connection refused on every attempt is hook_timeout_after_retry', async () => {
    const [typed] = freshPhone();
    const { error } = await makeClient(server).auth.signInWithOtp({ phone: typed });
    assert.equal(error?.status, 422);
    assert.equal(error.code, 'hook_timeout_after_retry');
    assert.equal(error.message, 'Failed to reach hook after maximum retries');
  });
});

describe('what the server prints', () => {
  it('with hooks set, no code, password or token appears in the server\'s output', async () => {
    const stack = await startStack();
    try {
      const password = 'clave-muy-secreta-987';
      const u = await newUser(stack, { password });
      const [typed, digits] = freshPhone();
      await u.client.auth.signInWithOtp({ phone: typed });
      const sms = await stack.hook.next((p) => p.json?.sms?.phone === digits);
      await sleep(300);
      const out = stack.server.logs();
      for (const [what, v] of [['password', password], ['access token', u.session.access_token],
        ['refresh token', u.session.refresh_token], ['sms code', sms.json.sms.otp], ['hook secret', HOOK_KEY.toString('base64')]]) {
        assert.ok(!out.includes(v), `the ${what} appears in the server output`);
      }
    } finally {
      await stack.stop();
    }
  });

  it('without a hook the code is printed in the development outbox and works', async () => {
    const server = await startServer();
    try {
      const email = freshEmail('buzon');
      const sb = makeClient(server);
      const { error } = await sb.auth.signUp({ email, password: 'secreto-123' });
      assert.equal(error, null);
      let code;
      for (let i = 0; i < 50 && !code; i++) {
        const out = server.logs();
        const at = out.lastIndexOf(email);
        const m = at >= 0 ? out.slice(Math.max(0, at - 400), at + 400).match(/\b\d{6}\b/) : null;
        code = m?.[0];
        if (!code) await sleep(100);
      }
      assert.ok(code, `no code for ${email} in the output:\n${server.logs().slice(-2000)}`);
      const v = await sb.auth.verifyOtp({ email, token: code, type: 'signup' });
      assert.equal(v.error, null);
    } finally {
      await server.stop();
    }
  });
});
