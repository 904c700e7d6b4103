// Limits as the hosted service applies them: one code per address or number per 60 s with its own
// message, the per-client-address request budget, and request bodies over the size limit refused with 413
// (the server staying healthy afterwards).
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStack, makeClient, newUser, freshEmail, nextEmail, FREQUENCY_RE, postLarge } from './lib.mjs';

/** The seconds N of "after N seconds" in a frequency refusal, checking code, status and text. */
function frequencySeconds(error, code) {
  assert.ok(error, 'a second code within 60 s was sent');
  assert.equal(error.status, 429);
  assert.equal(error.code, code);
  const m = error.message.match(FREQUENCY_RE);
  assert.ok(m, `message: ${error.message}`);
  const n = Number(m[1]);
  assert.ok(n >= 50 && n <= 60, `N = ${n}`);
  return n;
}

describe('one code per address or number per 60 seconds', () => {
  let stack;
  before(async () => { stack = await startStack(); });
  after(async () => { await stack?.stop(); });

  it('resend within 60 s of the sign-up e-mail is refused with the seconds left; the first code still works', async () => {
    const email = freshEmail('reenvio');
    const sb = makeClient(stack);
    assert.equal((await sb.auth.signUp({ email, password: 'secreto-123' })).error, null);
    const first = await nextEmail(stack, email);
    const before = stack.hook.payloads.length;
    const r = await sb.auth.resend({ type: 'signup', email });
    frequencySeconds(r.error, 'over_email_send_rate_limit');
    const again = await sb.auth.signUp({ email, password: 'secreto-123' });
    frequencySeconds(again.error, 'over_email_send_rate_limit');
    assert.equal(stack.hook.payloads.length, before, 'an e-mail was sent anyway');
    const v = await sb.auth.verifyOtp({ email, token: first.json.email_data.token, type: 'signup' });
    assert.equal(v.error, null);
  });

  it('another address is not held back by the first one', async () => {
    const a = freshEmail('uno');
    const b = freshEmail('dos');
    assert.equal((await makeClient(stack).auth.signUp({ email: a, password: 'secreto-123' })).error, null);
    assert.equal((await makeClient(stack).auth.signUp({ email: b, password: 'secreto-123' })).error, null);
    await nextEmail(stack, a);
    await nextEmail(stack, b);
  });

  it('a second phone code within 60 s is refused and the first code stays valid', async () => {
    const digits = `3461${String(Date.now() % 1e7).padStart(7, '0')}`;
    const sb = makeClient(stack);
    assert.equal((await sb.auth.signInWithOtp({ phone: `+${digits}` })).error, null);
    const first = await stack.hook.next((p) => p.json?.sms?.phone === digits);
    const r = await sb.auth.signInWithOtp({ phone: `+${digits}` });
    frequencySeconds(r.error, 'over_sms_send_rate_limit');
    const v = await sb.auth.verifyOtp({ phone: `+${digits}`, token: first.json.sms.otp, type: 'sms' });
    assert.equal(v.error, null);
  });

  it('a second e-mail change within 60 s is refused', async () => {
    const u = await newUser(stack);
    assert.equal((await u.client.auth.updateUser({ email: freshEmail('cambio') })).error, null);
    const r = await u.client.auth.updateUser({ email: freshEmail('cambio') });
    frequencySeconds(r.error, 'over_email_send_rate_limit');
  });
});

describe('after the resend window', () => {
  // The window and the phone code's lifetime are settings: here 1 s each instead of 60 s. Every case is set
  // up first, then one wait for the window to pass serves them all.
  const WINDOW_S = 1;
  let stack;
  const c = {};
  before(async () => {
    stack = await startStack({ env: { ARDIL_CODE_RESEND_SECONDS: String(WINDOW_S), ARDIL_SMS_CODE_LIFETIME_SECONDS: String(WINDOW_S) } });
    // resend: a new code that replaces the old one
    c.resend = { email: freshEmail('espera') };
    assert.equal((await makeClient(stack).auth.signUp({ email: c.resend.email, password: 'secreto-123' })).error, null);
    c.resend.first = (await nextEmail(stack, c.resend.email)).json.email_data.token;
    // sign-up again of an unconfirmed address: mails again, changes neither password nor name
    c.again = { email: freshEmail('otra-vez') };
    const up = await makeClient(stack).auth.signUp({ email: c.again.email, password: 'primera-123', options: { data: { display_name: 'Primera' } } });
    assert.equal(up.error, null);
    c.again.id = up.data.user.id;
    await nextEmail(stack, c.again.email);
    // a phone account that signs in again later
    c.phone = { digits: `3468${String(Date.now() % 1e7).padStart(7, '0')}` };
    assert.equal((await makeClient(stack).auth.signInWithOtp({ phone: `+${c.phone.digits}` })).error, null);
    const sms = await stack.hook.next((p) => p.json?.sms?.phone === c.phone.digits);
    const v = await makeClient(stack).auth.verifyOtp({ phone: c.phone.digits, token: sms.json.sms.otp, type: 'sms' });
    assert.equal(v.error, null);
    c.phone.id = v.data.user.id;
    // a phone code left unused past its lifetime
    c.stale = { digits: `3469${String(Date.now() % 1e7).padStart(7, '0')}` };
    assert.equal((await makeClient(stack).auth.signInWithOtp({ phone: `+${c.stale.digits}` })).error, null);
    c.stale.code = (await stack.hook.next((p) => p.json?.sms?.phone === c.stale.digits)).json.sms.otp;
    await new Promise((r) => setTimeout(r, WINDOW_S * 1000 + 1100));
  });
  after(async () => { await stack?.stop(); });

  it('a resend sends a new code that replaces the old one', async () => {
    const { email, first } = c.resend;
    const sb = makeClient(stack);
    const r = await sb.auth.resend({ type: 'signup', email });
    assert.equal(r.error, null, r.error?.message);
    const second = (await nextEmail(stack, email)).json.email_data.token;
    if (second !== first) {
      const old = await sb.auth.verifyOtp({ email, token: first, type: 'signup' });
      assert.equal(old.error?.code, 'otp_expired', 'the replaced code still works');
    }
    const v = await sb.auth.verifyOtp({ email, token: second, type: 'signup' });
    assert.equal(v.error, null);
  });

  it('signing up again with an unconfirmed address mails a new code, takes the newest password and keeps the name', async () => {
    const { email, id } = c.again;
    const up = await makeClient(stack).auth.signUp({ email, password: 'segunda-456', options: { data: { display_name: 'Segunda' } } });
    assert.equal(up.error, null, up.error?.message);
    assert.equal(up.data.user.id, id);
    assert.equal(up.data.user.identities.length, 1);
    const code = (await nextEmail(stack, email)).json.email_data.token;
    const v = await makeClient(stack).auth.verifyOtp({ email, token: code, type: 'signup' });
    assert.equal(v.error, null);
    assert.equal(v.data.user.user_metadata.display_name, 'Primera');
    assert.equal((await makeClient(stack).auth.signInWithPassword({ email, password: 'segunda-456' })).error, null);
    assert.equal((await makeClient(stack).auth.signInWithPassword({ email, password: 'primera-123' })).error?.code, 'invalid_credentials');
  });

  it('a confirmed phone account gets a new code and signs in as the same user', async () => {
    const { digits, id } = c.phone;
    assert.equal((await makeClient(stack).auth.signInWithOtp({ phone: `+${digits}` })).error, null);
    const sms = await stack.hook.next((p) => p.json?.sms?.phone === digits);
    const v = await makeClient(stack).auth.verifyOtp({ phone: `+${digits}`, token: sms.json.sms.otp, type: 'sms' });
    assert.equal(v.error, null);
    assert.equal(v.data.user.id, id);
  });

  it('a phone code older than its lifetime is refused', async () => {
    const { digits, code } = c.stale;
    const v = await makeClient(stack).auth.verifyOtp({ phone: `+${digits}`, token: code, type: 'sms' });
    assert.equal(v.error?.status, 403);
    assert.equal(v.error.code, 'otp_expired');
  });
});

describe('races on one address', () => {
  let stack;
  before(async () => { stack = await startStack(); });
  after(async () => { await stack?.stop(); });

  it('two sign-ups of one address at once make one account', async () => {
    const email = freshEmail('carrera');
    const res = await Promise.all([
      makeClient(stack).auth.signUp({ email, password: 'secreto-123' }),
      makeClient(stack).auth.signUp({ email: email.toUpperCase(), password: 'secreto-123' }),
    ]);
    const ok = res.filter((r) => !r.error);
    assert.ok(ok.length >= 1, res.map((r) => r.error?.message).join('; '));
    for (const r of res) if (r.error) assert.equal(r.error.code, 'over_email_send_rate_limit', r.error.message);
    const realIds = new Set(ok.filter((r) => r.data.user.identities.length > 0).map((r) => r.data.user.id));
    assert.equal(realIds.size, 1, 'two accounts for one address');
    const mails = stack.hook.payloads.filter((p) => p.json?.user?.email === email);
    assert.equal(new Set(mails.map((p) => p.json.user.id)).size, 1);
    const code = mails.at(-1).json.email_data.token;
    assert.equal((await makeClient(stack).auth.verifyOtp({ email, token: code, type: 'signup' })).error, null);
  });
});

describe('per-address request budget', () => {
  let stack;
  before(async () => { stack = await startStack(); });
  after(async () => { await stack?.stop(); });

  it('a burst of password sign-ins ends in "Request rate limit reached"', async () => {
    const sb = makeClient(stack);
    let limitedAt = -1;
    let last;
    for (let i = 0; i < 60 && limitedAt < 0; i++) {
      last = await sb.auth.signInWithPassword({ email: 'fuerza@example.com', password: `intento-${i}` });
      if (last.error?.status === 429) limitedAt = i;
      else assert.equal(last.error?.code, 'invalid_credentials');
    }
    assert.ok(limitedAt >= 0, 'sixty sign-ins in a row were never limited');
    assert.ok(limitedAt >= 20, `limited after only ${limitedAt} requests`);
    assert.equal(last.error.code, 'over_request_rate_limit');
    assert.equal(last.error.message, 'Request rate limit reached');
    // REST is not part of the auth budget
    const r = await sb.from('conversations').select('id');
    assert.equal(r.error, null);
  });

  it('guessing a code is cut off by the verification budget long before the code space is searched', async () => {
    const email = freshEmail('adivina');
    const sb = makeClient(stack);
    const up = await sb.auth.signUp({ email, password: 'secreto-123' });
    assert.ok(!up.error || up.error.status === 429, up.error?.message);
    let limited;
    for (let i = 0; i < 60 && !limited; i++) {
      const { error } = await sb.auth.verifyOtp({ email, token: String(100000 + i), type: 'signup' });
      if (error?.status === 429) limited = error;
      else assert.equal(error?.code, 'otp_expired');
    }
    assert.ok(limited, 'sixty wrong codes in a row were never limited');
    assert.equal(limited.code, 'over_request_rate_limit');
    assert.equal(limited.message, 'Request rate limit reached');
  });
});


describe('request bodies over the limit', () => {
  let stack, u;
  before(async () => {
    stack = await startStack();
    u = await newUser(stack);
  });
  after(async () => { await stack?.stop(); });

  const BIG = 32 * 1024 * 1024;
  const targets = [
    ['REST insert', '/rest/v1/messages', () => ({ Authorization: `Bearer ${u.session.access_token}`, 'Content-Profile': 'public' })],
    ['sign-up', '/auth/v1/signup', () => ({ Authorization: `Bearer ${stack.anonKey}` })],
    ['password sign-in', '/auth/v1/token?grant_type=password', () => ({ Authorization: `Bearer ${stack.anonKey}` })],
  ];
  for (const [name, p, h] of targets) {
    it(`${name}: a 32 MiB body is refused with 413`, async () => {
      const r = await postLarge(stack.origin + p, { apikey: stack.anonKey, 'Content-Type': 'application/json', ...h() }, BIG);
      assert.equal(r.status, 413);
    });
  }

  it('after refusing big bodies the server still works, and a 256 KiB message is accepted', async () => {
    const c = await u.client.from('conversations').insert({ user_id: u.user.id, title: 'grande' }).select('id').single();
    assert.equal(c.error, null);
    const content = 'texto adjunto '.repeat(256 * 1024 / 14);
    const m = await u.client.from('messages').insert({
      conversation_id: c.data.id, user_id: u.user.id, role: 'user', content: 'ver adjunto', metadata: { attach_text: content },
    }).select('metadata').single();
    assert.equal(m.error, null, JSON.stringify(m.error));
    assert.equal(m.data.metadata.attach_text, content);
  });
});
