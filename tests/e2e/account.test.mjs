// The "Cuenta" pane against a real ardil-server: every message of the name, e-mail and password forms, a
// wrong current password that changes nothing, a phone-only account that creates a password without an
// old one, an e-mail change confirmed by the code the service sends, and signing out from the pane.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createClient } from '@supabase/supabase-js';
import { startStack, freshEmail } from './support/stack.mjs';
import { useBrowser, shot } from './support/browser.mjs';
import { signInNewUser, signInNewPhoneUser, PASSWORD } from './support/accounts.mjs';
import { expectAccessible } from './support/axe.mjs';

async function openAccount(page) {
  await page.evaluate(() => openSettings('account')); // eslint-disable-line no-undef
  await page.locator('#pane-account').waitFor({ state: 'visible' });
}

/** Fills the form's inputs, submits it and resolves to [text, kind] of its message line. */
async function submit(page, form, values) {
  const line = { 'form-name': '#msg-name', 'form-email': '#msg-email', 'form-pw': '#msg-pw' }[form];
  await page.evaluate((sel) => { document.querySelector(sel).hidden = true; }, line);
  for (const [id, v] of Object.entries(values)) await page.fill(`#${id}`, v);
  await page.click(`#${form} button[type="submit"]`);
  await page.locator(line).waitFor({ state: 'visible' });
  await page.waitForFunction((f) => !document.querySelector(`#${f} button[type="submit"]`).disabled, form);
  const kind = (await page.getAttribute(line, 'class')).split(' ').find((c) => ['error', 'ok', 'warn'].includes(c));
  return [(await page.textContent(line)).trim(), kind];
}

function signInWith(stack, email, password) {
  const c = createClient(stack.origin, stack.server.anonKey, { auth: { persistSession: false, autoRefreshToken: false } });
  return c.auth.signInWithPassword({ email, password });
}

describe('account settings', () => {
  const ctx = useBrowser(() => startStack({ env: { ARDIL_RATE_LIMIT_VERIFY: '1000', ARDIL_RATE_LIMIT_AUTH: '1000' } }));

  it('an e-mail account: the head, the name form and the e-mail form, message by message', async () => {
    const { page, email } = await signInNewUser(ctx.browser, ctx.env, { tag: 'acc', name: 'Ana' });
    await page.waitForFunction(() => document.getElementById('user-name').textContent === 'Ana');
    await openAccount(page);
    assert.deepEqual(await page.evaluate(() => ['acc-avatar', 'acc-name-title', 'acc-email-title', 'acc-provider', 'pw-title']
      .map((id) => document.getElementById(id).textContent)), ['A', 'Ana', email, 'Correo y contraseña', 'Cambiar contraseña']);
    assert.equal(await page.inputValue('#set-name'), 'Ana');
    assert.equal(await page.inputValue('#set-email'), email);
    assert.ok(await page.isHidden('#row-phone'));
    assert.ok(await page.isVisible('#pw-current'));
    await expectAccessible(page, 'Cuenta pane', { include: '.set-dialog' });

    const puts = [];
    page.on('request', (r) => { if (r.method() === 'PUT' && r.url().includes('/auth/v1/user')) puts.push(r.postDataJSON()); });
    const cases = [
      ['form-name', { 'set-name': ' B ' }, ['Escribe un nombre de al menos 2 caracteres.', 'error']],
      ['form-name', { 'set-name': '  bea Nueva ' }, ['Nombre actualizado.', 'ok']],
      ['form-email', { 'set-email': 'no-es-un-correo' }, ['Escribe un correo válido.', 'error']],
      ['form-email', { 'set-email': 'a@b' }, ['Escribe un correo válido.', 'error']],
      ['form-email', { 'set-email': email.toUpperCase() }, ['Ese ya es tu correo actual.', 'warn']],
    ];
    for (const [form, values, expected] of cases) assert.deepEqual(await submit(page, form, values), expected, `${form} ${JSON.stringify(values)}`);
    assert.deepEqual(puts.map((b) => b.data ?? b.email), [{ display_name: 'bea Nueva' }]);
    assert.deepEqual(await page.evaluate(() => ['user-name', 'user-avatar', 'acc-name-title', 'acc-avatar']
      .map((id) => document.getElementById(id).textContent)), ['bea Nueva', 'B', 'bea Nueva', 'B']);
    assert.equal(await page.inputValue('#set-email'), email.toUpperCase(), 'inputs stay as typed');
    await page.context().close();
  });

  it('the password form: each refusal, a wrong current password that changes nothing, then the change', async () => {
    const { page, email } = await signInNewUser(ctx.browser, ctx.env, { tag: 'pw', name: 'Pablo' });
    await openAccount(page);
    const pw = (current, next, again = next) => ({ 'pw-current': current, 'pw-new': next, 'pw-new2': again });
    const cases = [
      [pw('', 'nueva-clave-1'), ['Escribe tu contraseña actual.', 'error']],
      [pw(PASSWORD, '12345'), ['La nueva contraseña debe tener al menos 6 caracteres.', 'error']],
      [pw(PASSWORD, 'nueva-clave-1', 'nueva-clave-2'), ['Las contraseñas nuevas no coinciden.', 'error']],
      [pw(PASSWORD, PASSWORD), ['La nueva contraseña debe ser distinta de la actual.', 'error']],
      [pw('no-es-la-mia', 'nueva-clave-1'), ['La contraseña actual no es correcta.', 'error']],
    ];
    for (const [values, expected] of cases) assert.deepEqual(await submit(page, 'form-pw', values), expected, JSON.stringify(values));
    assert.equal(await page.inputValue('#pw-new'), 'nueva-clave-1', 'inputs stay as typed');
    assert.equal((await signInWith(ctx.env, email, PASSWORD)).error, null, 'the old password still works');
    assert.ok((await signInWith(ctx.env, email, 'nueva-clave-1')).error, 'the new one was not set');

    assert.deepEqual(await submit(page, 'form-pw', pw(PASSWORD, 'nueva-clave-1')), ['Contraseña actualizada.', 'ok']);
    for (const id of ['pw-current', 'pw-new', 'pw-new2']) assert.equal(await page.inputValue(`#${id}`), '', id);
    assert.equal((await signInWith(ctx.env, email, 'nueva-clave-1')).error, null);
    assert.ok((await signInWith(ctx.env, email, PASSWORD)).error);
    // the page is still signed in as the same user
    assert.ok(await page.isVisible('#app-view'));
    await page.context().close();
  });

  it('an e-mail change is requested, then confirmed by the code the service sends', async () => {
    const { page, email } = await signInNewUser(ctx.browser, ctx.env, { tag: 'mail', name: 'Marta' });
    await openAccount(page);
    const next = freshEmail('nuevo');
    assert.deepEqual(await submit(page, 'form-email', { 'set-email': ` ${next} ` }),
      ['Te hemos enviado un correo de confirmación. Abre el enlace para completar el cambio.', 'ok']);
    assert.equal(await page.textContent('#acc-email-title'), email, 'the head keeps the old address until confirmed');
    const mail = await ctx.env.hook.next((p) => p.json?.email_data?.email_action_type === 'email_change' && p.json?.user?.new_email === next);
    const c = createClient(ctx.env.origin, ctx.env.server.anonKey, { auth: { persistSession: false, autoRefreshToken: false } });
    const v = await c.auth.verifyOtp({ email: next, token: mail.json.email_data.token, type: 'email_change' });
    assert.equal(v.error, null);
    assert.equal(v.data.user.email, next);
    assert.equal((await signInWith(ctx.env, next, PASSWORD)).error, null);
    await page.context().close();
  });

  it('a phone-only account shows its number and creates a password without an old one', async () => {
    const { page, digits } = await signInNewPhoneUser(ctx.browser, ctx.env, { name: 'Lucía' });
    await page.waitForFunction(() => document.getElementById('user-name').textContent === 'Lucía');
    await openAccount(page);
    assert.deepEqual(await page.evaluate(() => ['acc-name-title', 'acc-email-title', 'set-phone', 'acc-provider', 'pw-title']
      .map((id) => document.getElementById(id).textContent)), ['Lucía', `+${digits}`, `+${digits}`, 'Teléfono', 'Crear contraseña']);
    assert.ok(await page.isVisible('#row-phone'));
    assert.ok(await page.isHidden('#pw-current-field'));
    assert.equal(await page.inputValue('#set-email'), '');
    await shot(page, 'account-phone');
    await expectAccessible(page, 'Cuenta pane of a phone account', { include: '.set-dialog' });
    assert.deepEqual(await submit(page, 'form-pw', { 'pw-new': 'clave-nueva-1', 'pw-new2': 'clave-nueva-1' }), ['Contraseña actualizada.', 'ok']);
    const c = createClient(ctx.env.origin, ctx.env.server.anonKey, { auth: { persistSession: false, autoRefreshToken: false } });
    const r = await c.auth.signInWithPassword({ phone: `+${digits}`, password: 'clave-nueva-1' });
    assert.equal(r.error, null);
    await page.context().close();
  });

  it('"Cerrar sesión" in the pane closes the dialog and signs out', async () => {
    const { page } = await signInNewUser(ctx.browser, ctx.env, { tag: 'out' });
    await openAccount(page);
    await page.click('#set-logout');
    await page.locator('#landing-view').waitFor({ state: 'visible' });
    assert.ok(await page.isHidden('#set-overlay'));
    await page.context().close();
  });
});
