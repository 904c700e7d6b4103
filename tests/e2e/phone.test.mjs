// Phone sign-in through the page against a real ardil-server and its message hook: a new number through
// the code and the name step into the app, the 60-second cooldown kept across "Cambiar número" and a
// reload, the service's own "only after N seconds", each way the hook can fail turned into its sentence,
// wrong codes and a code spent by 5 wrong tries, numbers the page refuses, and the views' accessibility.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { startStack } from './support/stack.mjs';
import { useBrowser, newPage, shot } from './support/browser.mjs';
import { noticeText, freshPhone, openPhonePanel } from './support/accounts.mjs';
import { expectAccessible } from './support/axe.mjs';
import { createClient } from '@supabase/supabase-js';

const WAIT_RE = /^Ya te enviamos un código por WhatsApp hace un momento\. Escríbelo aquí o espera (\d+) s para pedir otro\.$/;
const BAD_CODE = 'El código no es válido o ha caducado. Pide uno nuevo.';
const PHONE_INVALID = 'Escribe tu número con prefijo internacional, por ejemplo +34612345678.';

/** A page on the phone panel, with every code request it makes counted in `page.otpRequests`. */
async function phonePanel(browser, stack, opts) {
  const page = await newPage(browser, opts);
  page.otpRequests = 0;
  page.on('request', (r) => { if (r.url().includes('/auth/v1/otp')) page.otpRequests += 1; });
  await openPhonePanel(page, stack);
  return page;
}

async function askCode(page, typed) {
  await page.fill('#phone-number', typed);
  await page.click('#phone-submit');
}

function smsFor(stack, digits) {
  return stack.hook.next((p) => p.json?.sms?.phone === digits);
}

async function typeCode(page, code) {
  await page.fill('#otp-code', code);
  await page.click('#otp-submit');
}

/** The code step is open with a resend countdown of `n` seconds and the "already sent" notice. */
async function assertWaitingStep(page, min, max) {
  await page.locator('#otp-form').waitFor({ state: 'visible' });
  const text = await noticeText(page);
  const m = text.match(WAIT_RE);
  assert.ok(m, `notice: ${text}`);
  const n = Number(m[1]);
  assert.ok(n >= min && n <= max, `countdown ${n} not in ${min}…${max}`);
  assert.match(await page.getAttribute('#auth-notice', 'class'), /\bok\b/);
  assert.match(await page.textContent('#otp-resend'), new RegExp(`^Reenviar código \\((${n}|${n - 1})s\\)$`));
  return n;
}

describe('phone sign-in', () => {
  const ctx = useBrowser(() => startStack({ env: { ARDIL_RATE_LIMIT_VERIFY: '1000', ARDIL_RATE_LIMIT_OTP: '1000' } }));

  it('a new number: code by WhatsApp → name step (short name refused) → the app with that name', async () => {
    const page = await phonePanel(ctx.browser, ctx.env);
    const { typed, digits } = freshPhone();
    await expectAccessible(page, 'phone panel');
    await askCode(page, typed);
    await page.locator('#otp-form').waitFor({ state: 'visible' });
    assert.equal(await page.textContent('#auth-title'), 'Verifica tu teléfono');
    assert.equal(await page.textContent('#auth-sub'), `Introduce el código que te hemos enviado por WhatsApp al +${digits}.`);
    const sms = await smsFor(ctx.env, digits);
    assert.equal(page.otpRequests, 1);
    await typeCode(page, sms.json.sms.otp);

    await page.locator('#name-form').waitFor({ state: 'visible' });
    assert.equal(await page.textContent('#auth-title'), '¿Cómo te llamas?');
    assert.equal(await page.inputValue('#phone-name'), '');
    await shot(page, 'phone-name-step');
    await expectAccessible(page, 'name step');
    await page.fill('#phone-name', ' L ');
    await page.click('#name-submit');
    assert.equal(await noticeText(page), 'Escribe tu nombre.');
    await page.fill('#phone-name', '  Lucía ');
    await page.click('#name-submit');
    await page.locator('#app-view').waitFor({ state: 'visible' });
    await page.waitForFunction(() => document.getElementById('user-name').textContent === 'Lucía');
    assert.equal(await page.textContent('#user-avatar'), 'L');
    assert.equal(await page.textContent('#user-email'), `+${digits}`);
    assert.deepEqual(page.errors.filter((e) => !/Failed to load resource/.test(e)), []);
    await page.context().close();
  });

  it('"Cancelar" in the name step signs out back to the landing view', async () => {
    const page = await phonePanel(ctx.browser, ctx.env);
    const { typed, digits } = freshPhone();
    await askCode(page, typed);
    await typeCode(page, (await smsFor(ctx.env, digits)).json.sms.otp);
    await page.locator('#name-form').waitFor({ state: 'visible' });
    await page.click('#name-cancel');
    await page.locator('#landing-view').waitFor({ state: 'visible' });
    assert.ok(await page.isHidden('#app-view'));
    assert.equal(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.endsWith('-auth-token')).length), 0);
    // a reload stays signed out
    await page.reload();
    await page.locator('#landing-view').waitFor({ state: 'visible' });
    await page.context().close();
  });

  it('asking again within 60 s, after "Cambiar número" and after a reload, sends nothing and opens the code step', async () => {
    const page = await phonePanel(ctx.browser, ctx.env);
    const { typed, digits } = freshPhone();
    await askCode(page, typed);
    await page.locator('#otp-form').waitFor({ state: 'visible' });
    await smsFor(ctx.env, digits);
    assert.equal(await page.textContent('#otp-back'), 'Cambiar número');
    await page.click('#otp-back');
    await page.locator('#phone-form').waitFor({ state: 'visible' });
    assert.equal(await page.inputValue('#phone-number'), typed);
    await page.click('#phone-submit');
    await assertWaitingStep(page, 50, 60);
    assert.equal(page.otpRequests, 1);

    await page.reload();
    await openPhonePanel(page, ctx.env);
    await askCode(page, `0034 ${digits.slice(2)}`); // the same number typed another way
    await assertWaitingStep(page, 50, 60);
    assert.equal(page.otpRequests, 1);
    assert.match(await page.evaluate((d) => sessionStorage.getItem('ardil.otpSent.+' + d), digits), /^\d{13}$/);
    await page.context().close();
  });

  it('the service\'s "only after N seconds" opens the code step with N seconds to wait', async () => {
    const { typed, digits } = freshPhone();
    const other = createClient(ctx.env.origin, ctx.env.server.anonKey, { auth: { persistSession: false } });
    assert.equal((await other.auth.signInWithOtp({ phone: '+' + digits })).error, null);
    await smsFor(ctx.env, digits);
    const page = await phonePanel(ctx.browser, ctx.env);
    await askCode(page, typed);
    await assertWaitingStep(page, 50, 60);
    assert.equal(page.otpRequests, 1);
    // the page now remembers the number itself
    await page.click('#otp-back');
    await page.click('#phone-submit');
    await assertWaitingStep(page, 50, 60);
    assert.equal(page.otpRequests, 1);
    await page.context().close();
  });

  it('each failure of the message hook becomes its sentence with the technical detail', async () => {
    const cases = [
      { name: 'hook answers 500', status: 500, body: '{}',
        notice: 'El Send SMS Hook de Supabase falló al enviar el WhatsApp. Revisa los logs de tu servidor del hook y de Supabase (Logs → Auth).  [unexpected_failure · 500 · Unexpected status code returned from hook: 500]' },
      { name: 'hook answers a JSON error 429', status: 200, body: { error: { http_code: 429, message: 'WhatsApp quota' } },
        notice: 'Supabase ha alcanzado su límite de envíos de códigos (límite del proyecto, no de tu número). Espera un rato o súbelo en Supabase → Authentication → Rate Limits.  [unknown · 429 · WhatsApp quota]' },
      { name: 'hook answers a JSON error about the number', status: 200, body: { error: { http_code: 400, message: 'Invalid phone number for WhatsApp' } },
        notice: 'El número no es válido. Escríbelo con prefijo, por ejemplo +34612345678.  [unknown · 400 · Invalid phone number for WhatsApp]' },
      { name: 'hook too slow', status: 200, body: '{}', delayMs: 6500,
        notice: 'El servidor que envía el WhatsApp tardó demasiado en responder (si está en Render, puede estar dormido). Espera 30 s e inténtalo otra vez.  [hook_timeout · 422 · Failed to reach hook within maximum time of 5.000000 seconds]' },
    ];
    const page = await phonePanel(ctx.browser, ctx.env);
    const { typed } = freshPhone();
    try {
      for (const c of cases) {
        ctx.env.hook.respondWith(c.status, c.body, { delayMs: c.delayMs ?? 0 });
        await page.evaluate(() => { document.getElementById('auth-notice').hidden = true; });
        await askCode(page, typed);
        assert.equal(await noticeText(page), c.notice, c.name);
        assert.match(await page.getAttribute('#auth-notice', 'class'), /\berror\b/, c.name);
        assert.ok(await page.isVisible('#phone-form'), c.name);
        assert.equal(await page.inputValue('#phone-number'), typed, c.name);
        assert.ok(await page.isEnabled('#phone-submit'), c.name);
      }
    } finally {
      ctx.env.hook.respondWith(200, '{}');
    }
    // a failed delivery starts no cooldown: the next request goes out and the code step opens
    await askCode(page, typed);
    await page.locator('#otp-form').waitFor({ state: 'visible' });
    assert.equal(page.otpRequests, cases.length + 1);
    await page.context().close();
  });

  it('a wrong code is refused; after 5 wrong tries even the right code is refused', async () => {
    const page = await phonePanel(ctx.browser, ctx.env);
    const { typed, digits } = freshPhone();
    await askCode(page, typed);
    const code = (await smsFor(ctx.env, digits)).json.sms.otp;
    const wrong = code === '000000' ? '111111' : '000000';
    for (let i = 1; i <= 5; i += 1) {
      await page.evaluate(() => { document.getElementById('auth-notice').hidden = true; });
      await typeCode(page, wrong);
      assert.equal(await noticeText(page), BAD_CODE, `wrong try ${i}`);
    }
    await page.evaluate(() => { document.getElementById('auth-notice').hidden = true; });
    await typeCode(page, code);
    assert.equal(await noticeText(page), BAD_CODE);
    assert.ok(await page.isHidden('#app-view'));
    await page.context().close();
  });

  it('numbers the page refuses: a sentence and no request', async () => {
    const page = await phonePanel(ctx.browser, ctx.env);
    for (const bad of ['', '512 345 678', '+0612345678', '12345', '+1 234 567', '+1234567890123456', '612 345 67', 'seis']) {
      await page.evaluate(() => { document.getElementById('auth-notice').hidden = true; });
      await askCode(page, bad);
      assert.equal(await noticeText(page), PHONE_INVALID, `input "${bad}"`);
    }
    assert.equal(page.otpRequests, 0);
    const normal = await page.evaluate(() => ['612 345 678', '0034 612-345-678', '(+44) 20.7946.0958', ' 912345678 ', '+1 (415) 555-0100',
      '512345678', '+0612345678', '6123456789'].map(normalizePhone)); // eslint-disable-line no-undef
    assert.deepEqual(normal, ['+34612345678', '+34612345678', '+442079460958', '+34912345678', '+14155550100', null, null, null]);
    await page.context().close();
  });

  it('the error ladder and the cooldown arithmetic, rule by rule', async () => {
    const page = await phonePanel(ctx.browser, ctx.env);
    /* eslint-disable no-undef */
    const rows = await page.evaluate(() => [
      { status: 429, message: 'Too many' },
      { code: 'over_request_rate_limit', status: 429, message: 'Request rate limit reached' },
      { code: 'hook_timeout_after_retry', status: 422, message: 'Failed to reach hook after maximum retries' },
      { status: 500, message: 'Request timed out' },
      { code: 'phone_provider_disabled', status: 400, message: 'Unsupported phone provider' },
      { code: 'sms_send_failed', status: 500, message: 'x' },
      { name: 'AuthRetryableFetchError', status: 0, message: 'Failed to fetch' },
      { message: 'Algo raro' },
    ].map(phoneErrorText));
    /* eslint-enable no-undef */
    // the sentence by its start, then the technical detail in full
    assert.deepEqual(rows.map((r) => { const [sentence, detail] = r.split('  ['); return `${sentence.slice(0, 20)}|${detail ?? ''}`; }), [
      'Supabase ha alcanzad|429 · Too many]',
      'Supabase ha alcanzad|over_request_rate_limit · 429 · Request rate limit reached]',
      'El servidor que enví|hook_timeout_after_retry · 422 · Failed to reach hook after maximum retries]',
      'El servidor que enví|500 · Request timed out]',
      'El acceso con teléfo|phone_provider_disabled · 400 · Unsupported phone provider]',
      'El acceso con teléfo|sms_send_failed · 500 · x]',
      'No se pudo conectar |0 · Failed to fetch]',
      'Algo raro|Algo raro]',
    ]);
    const left = await page.evaluate(() => {
      const now = Date.now();
      const at = (ms) => { sessionStorage.setItem('ardil.otpSent.+34600000001', String(now - ms)); return otpCooldownLeft('+34600000001'); }; // eslint-disable-line no-undef
      return [at(500), at(59200), at(60000), at(120000)];
    });
    assert.deepEqual(left, [60, 1, 0, 0]);
    await page.context().close();
  });
});
