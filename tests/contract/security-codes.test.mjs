// Attacks on one-time codes and sign-up: guessing an e-mail code through either form of verify (the link
// or the code), forging a link from the address and the code, and pre-registering someone else's address
// with the squatter's own password.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { startStack, makeClient, freshEmail, nextEmail, raw } from './lib.mjs';

/** Signs up `email` and answers the code and link token the owner's mailbox received. */
async function pendingSignUp(stack, email, password = 'clave-del-dueno-1') {
  const up = await makeClient(stack).auth.signUp({ email, password });
  assert.equal(up.error, null, up.error?.message);
  const mail = await nextEmail(stack, email);
  return { code: mail.json.email_data.token, hash: mail.json.email_data.token_hash };
}

function wrongCode(code) {
  return String((Number(code) + 1) % 1000000).padStart(6, '0');
}

/** The link's redirect after GET /auth/v1/verify: signed in when its fragment carries an access token. */
async function followLink(stack, token) {
  const r = await raw(stack, 'GET', `/auth/v1/verify?token=${token}&type=signup`, { apikey: null });
  assert.equal(r.status, 303);
  return r.headers.get('location');
}

describe('guessing an e-mail code, at the usual request budget', () => {
  let stack;
  before(async () => { stack = await startStack(); });
  after(async () => { await stack?.stop(); });

  it('100 wrong codes by the code form, then the right link does not sign in', async () => {
    const email = freshEmail('adivina-codigo');
    const { code, hash } = await pendingSignUp(stack, email);
    const answers = new Set();
    for (let i = 0; i < 100; i++) {
      const r = await raw(stack, 'POST', '/auth/v1/verify', { body: { type: 'signup', email, token: wrongCode(Number(code) + i) } });
      answers.add(r.status);
      assert.ok(r.status === 403 || r.status === 429, `wrong code answered ${r.status}`);
    }
    assert.ok(answers.has(429), 'a hundred wrong codes were never limited');
    assert.doesNotMatch(await followLink(stack, hash), /access_token=/);
  });

  it('100 wrong link tokens, then the right link does not sign in', async () => {
    // A client of its own: the budget is per client address, so this one gets a fresh server.
    const own = await startStack();
    try {
      const email = freshEmail('adivina-enlace');
      const { hash } = await pendingSignUp(own, email);
      for (let i = 0; i < 100; i++) {
        const guess = createHash('sha224').update(`${email}${String(i).padStart(6, '0')}`).digest('hex');
        assert.doesNotMatch(await followLink(own, guess), /access_token=/);
      }
      const location = await followLink(own, hash);
      assert.doesNotMatch(location, /access_token=/);
      assert.match(location, /error_code=over_request_rate_limit/);
    } finally {
      await own.stop();
    }
  });
});

describe('guessing an e-mail code, with the request budget set aside', () => {
  let stack;
  before(async () => { stack = await startStack({ env: { ARDIL_RATE_LIMIT_VERIFY: '100000' } }); });
  after(async () => { await stack?.stop(); });

  it('a code dies after five wrong tries: neither the right code nor its link signs in then', async () => {
    const email = freshEmail('cinco');
    const { code, hash } = await pendingSignUp(stack, email);
    for (let i = 0; i < 5; i++) {
      const r = await raw(stack, 'POST', '/auth/v1/verify', { body: { type: 'signup', email, token: wrongCode(code) } });
      assert.equal(r.status, 403);
      assert.equal(r.json.code, 'otp_expired');
    }
    const right = await makeClient(stack).auth.verifyOtp({ email, token: code, type: 'signup' });
    assert.equal(right.error?.code, 'otp_expired');
    assert.doesNotMatch(await followLink(stack, hash), /access_token=/);
  });

  it('four wrong tries leave the code usable', async () => {
    const email = freshEmail('cuatro');
    const { code } = await pendingSignUp(stack, email);
    for (let i = 0; i < 4; i++)
      await raw(stack, 'POST', '/auth/v1/verify', { body: { type: 'signup', email, token: wrongCode(code) } });
    const right = await makeClient(stack).auth.verifyOtp({ email, token: code, type: 'signup' });
    assert.equal(right.error, null, right.error?.message);
  });

  it('a link made from the address and the code alone (an unkeyed hash) does not sign in; the mailed one does', async () => {
    const email = freshEmail('forja');
    const { code, hash } = await pendingSignUp(stack, email);
    for (const digest of ['sha224', 'sha256']) {
      const forged = createHash(digest).update(`${email}${code}`).digest('hex');
      assert.notEqual(forged, hash);
      assert.doesNotMatch(await followLink(stack, forged), /access_token=/);
    }
    assert.match(await followLink(stack, hash), /access_token=/);
  });
});

describe('pre-registering another person\'s address', () => {
  let stack;
  before(async () => { stack = await startStack({ env: { ARDIL_CODE_RESEND_SECONDS: '0' } }); });
  after(async () => { await stack?.stop(); });

  it('the owner\'s own sign-up replaces the squatter\'s password; after confirming, only the owner\'s opens the account', async () => {
    const email = freshEmail('ocupada');
    const squat = await makeClient(stack).auth.signUp({ email, password: 'clave-del-okupa' });
    assert.equal(squat.error, null);
    await nextEmail(stack, email);
    const owner = await makeClient(stack).auth.signUp({ email, password: 'clave-del-dueno' });
    assert.equal(owner.error, null, owner.error?.message);
    assert.equal(owner.data.user.id, squat.data.user.id, 'the answer keeps the hosted shape: the same pending user');
    assert.equal(owner.data.session, null);
    const code = (await nextEmail(stack, email)).json.email_data.token;
    const v = await makeClient(stack).auth.verifyOtp({ email, token: code, type: 'signup' });
    assert.equal(v.error, null, v.error?.message);

    const bySquatter = await makeClient(stack).auth.signInWithPassword({ email, password: 'clave-del-okupa' });
    assert.equal(bySquatter.error?.code, 'invalid_credentials');
    const byOwner = await makeClient(stack).auth.signInWithPassword({ email, password: 'clave-del-dueno' });
    assert.equal(byOwner.error, null, byOwner.error?.message);
  });
});
