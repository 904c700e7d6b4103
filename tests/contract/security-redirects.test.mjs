// Attack on the redirect allow-list: a look-alike host that starts with an allowed address
// ("https://ardil.example.evil.com") attached to a real user's link through the anonymous resend endpoint.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStack, makeClient, freshEmail, nextEmail, raw } from './lib.mjs';

const cases = [
  // [redirect asked for, kept?]
  ['https://ardil.example.evil.com/', false],
  ['https://ardil.example@evil.com/', false],
  ['https://ardil.example:444/app/', false],
  ['http://ardil.example/app/', false],
  ['https://ardil.example/application', false],
  ['https://ardil.example/app', true],
  ['https://ardil.example/app/chat?x=1', true],
  ['https://ARDIL.example:443/app/', true],
];

describe('redirect allow-list', () => {
  let stack;
  before(async () => {
    stack = await startStack({ env: { ARDIL_REDIRECT_ALLOW: 'https://ardil.example/app', ARDIL_CODE_RESEND_SECONDS: '0', ARDIL_RATE_LIMIT_OTP: '1000' } });
  });
  after(async () => { await stack?.stop(); });

  it('the anonymous resend cannot attach a look-alike host to a real user\'s link', async () => {
    const email = freshEmail('victima');
    assert.equal((await makeClient(stack).auth.signUp({ email, password: 'secreto-123' })).error, null);
    await nextEmail(stack, email);
    for (const [asked, kept] of cases) {
      const r = await raw(stack, 'POST', `/auth/v1/resend?redirect_to=${encodeURIComponent(asked)}`, { body: { type: 'signup', email } });
      assert.equal(r.status, 200, r.text);
      const mail = (await nextEmail(stack, email)).json.email_data;
      if (kept) assert.equal(mail.redirect_to, asked);
      else assert.equal(mail.redirect_to, `${stack.origin}/`, `${asked} was let through`);
    }
  });
});
