// Phone codes under guessing: a code dies at its fifth wrong try (the right digits are refused afterwards
// and a new code works again), wrong tries below that leave it usable, and a code is single use.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { makeClient, startStack, nextSms } from './lib.mjs';

let seq = 0;
function freshDigits() {
  seq += 1;
  return `3466${String(Date.now() % 1e5).padStart(5, '0')}${String(seq).padStart(2, '0')}`;
}

function otherCode(code) {
  return code === '000000' ? '111111' : '000000';
}

async function requestCode(stack, digits) {
  const sb = makeClient(stack);
  const { error } = await sb.auth.signInWithOtp({ phone: `+${digits}` });
  assert.equal(error, null);
  return (await nextSms(stack, digits)).json.sms.otp;
}

async function verify(stack, digits, token) {
  return makeClient(stack).auth.verifyOtp({ phone: `+${digits}`, token, type: 'sms' });
}

function assertExpired(r) {
  assert.equal(r.data.session, null);
  assert.equal(r.error.status, 403);
  assert.equal(r.error.code, 'otp_expired');
  assert.equal(r.error.message, 'Token has expired or is invalid');
}

describe('guessing phone codes', () => {
  let stack;
  before(async () => { stack = await startStack({ env: { ARDIL_RATE_LIMIT_VERIFY: '1000' } }); });
  after(async () => { await stack.stop(); });

  it('5 wrong guesses, then the right code gives no session', async () => {
    const digits = freshDigits();
    const code = await requestCode(stack, digits);
    for (let i = 0; i < 5; i += 1) assertExpired(await verify(stack, digits, otherCode(code)));
    assertExpired(await verify(stack, digits, code));
  });

  it('4 wrong guesses leave the code usable, once', async () => {
    const digits = freshDigits();
    const code = await requestCode(stack, digits);
    for (let i = 0; i < 4; i += 1) assertExpired(await verify(stack, digits, otherCode(code)));
    const ok = await verify(stack, digits, code);
    assert.equal(ok.error, null);
    assert.equal(ok.data.session.user.phone, digits);
    assertExpired(await verify(stack, digits, code));
  });

  it('guesses against a number without an account answer like a wrong code', async () => {
    assertExpired(await verify(stack, freshDigits(), '123456'));
  });
});
