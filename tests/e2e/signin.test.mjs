// E-mail registration and sign-in through the page, against a real ardil-server: the code step with the
// code from the message hook, the app entered with the right name and avatar, the error sentences, the
// session kept over a reload, and signing out back to the landing view.
import { describe, it, before } from 'node:test';
import assert from 'node:assert/strict';
import { startStack, freshEmail } from './support/stack.mjs';
import { useBrowser, newPage, shot } from './support/browser.mjs';
import { createUser, noticeText, signInNewUser, PASSWORD } from './support/accounts.mjs';

// Registers `email` through the page, stopping at the code step; resolves to { page, email }.
async function registerToCodeStep(browser, stack, email) {
  const page = await newPage(browser);
  await page.goto(stack.url);
  await page.click('.ld-btn-main');
  await page.fill('#auth-email', email);
  await page.fill('#auth-password', PASSWORD);
  await page.click('#auth-submit');
  await page.locator('#otp-form').waitFor({ state: 'visible' });
  await stack.nextCode(email);
  return { page, email };
}

describe('e-mail sign-in', () => {
  const ctx = useBrowser(startStack);
  let resendStep;
  before(() => {
    resendStep = registerToCodeStep(ctx.browser, ctx.env, freshEmail('resend'));
    resendStep.catch(() => {}); // reported by the test that uses it
  });

  it('landing → "Empezar" → register → code from the hook → the app with the name and avatar', async () => {
    const page = await newPage(ctx.browser);
    const email = freshEmail('reg');
    await page.goto(ctx.env.url);
    await page.locator('#landing-view').waitFor({ state: 'visible' });
    await page.click('.ld-btn-main');
    assert.equal(await page.getAttribute('#tab-register', 'aria-selected'), 'true');
    await page.fill('#auth-name', 'lucía Pérez');
    await page.fill('#auth-email', email);
    await page.fill('#auth-password', PASSWORD);
    await page.click('#auth-submit');

    await page.locator('#otp-form').waitFor({ state: 'visible' });
    assert.equal(await page.textContent('#auth-title'), 'Verifica tu correo');
    assert.equal(await page.textContent('#auth-sub'), `Introduce el código que hemos enviado a ${email}.`);
    assert.equal(await page.textContent('#otp-submit'), 'Verificar correo');
    assert.ok(await page.isDisabled('#otp-resend'));
    assert.match(await page.textContent('#otp-resend'), /^Reenviar código \((60|59)s\)$/);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'otp-code');

    const code = await ctx.env.nextCode(email);
    await page.fill('#otp-code', code);
    await page.click('#otp-submit');
    await page.locator('#app-view').waitFor({ state: 'visible' });
    await page.waitForFunction(() => document.getElementById('user-name').textContent !== 'Usuario');
    assert.equal(await page.textContent('#user-name'), 'lucía Pérez');
    assert.equal(await page.textContent('#user-email'), email);
    assert.equal(await page.textContent('#user-avatar'), 'L');
    assert.equal(await page.textContent('#model-name'), 'Ardil 1.5');
    assert.ok(await page.isHidden('#landing-view'));
    assert.ok(await page.isHidden('#auth-view'));
    await shot(page, 'signin-registered-app');
    assert.deepEqual(page.errors.filter((e) => !/Failed to load resource/.test(e)), []);
    await page.context().close();
  });

  it('"Iniciar sesión" with a wrong password says "Correo o contraseña incorrectos."', async () => {
    const email = freshEmail('wrong');
    await createUser(ctx.env, { email, name: 'Marta' });
    const page = await newPage(ctx.browser);
    await page.goto(ctx.env.url);
    await page.click('.ld-nav [data-go="login"]');
    assert.equal(await page.textContent('#auth-title'), 'Inicia sesión en Ardil IA');
    await page.fill('#auth-email', email);
    await page.fill('#auth-password', 'otra-clave');
    await page.click('#auth-submit');
    assert.equal(await noticeText(page), 'Correo o contraseña incorrectos.');
    assert.equal(await page.getAttribute('#auth-notice', 'class'), 'notice error');
    assert.ok(await page.isEnabled('#auth-submit'));
    assert.equal(await page.inputValue('#auth-password'), 'otra-clave');
    await page.context().close();
  });

  it('refuses an incomplete form before any request', async () => {
    const cases = [
      { mode: 'register', email: '', password: PASSWORD, notice: 'Escribe tu correo y tu contraseña.' },
      { mode: 'login', email: 'a@example.com', password: '', notice: 'Escribe tu correo y tu contraseña.' },
      { mode: 'register', email: 'a@example.com', password: '12345', notice: 'La contraseña debe tener al menos 6 caracteres.' },
      { mode: 'register', email: '   ', password: PASSWORD, notice: 'Escribe tu correo y tu contraseña.' },
    ];
    const page = await newPage(ctx.browser);
    const authCalls = [];
    page.on('request', (r) => { if (r.url().includes('/auth/v1/')) authCalls.push(r.url()); });
    await page.goto(ctx.env.url);
    await page.locator('#landing-view').waitFor({ state: 'visible' });
    for (const c of cases) {
      await page.evaluate((m) => goAuth(m), c.mode);
      await page.fill('#auth-email', c.email);
      await page.fill('#auth-password', c.password);
      const before = authCalls.length;
      await page.click('#auth-submit');
      assert.equal(await noticeText(page), c.notice, JSON.stringify(c));
      assert.equal(authCalls.length, before, `no request for ${JSON.stringify(c)}`);
    }
    await page.context().close();
  });

  it('a short password in mode "login" still goes to the service', async () => {
    const page = await newPage(ctx.browser);
    await page.goto(ctx.env.url);
    await page.click('.ld-btn-ghost');
    await page.fill('#auth-email', freshEmail('short'));
    await page.fill('#auth-password', '123');
    const req = page.waitForRequest((r) => r.url().includes('/auth/v1/token'));
    await page.click('#auth-submit');
    await req;
    assert.equal(await noticeText(page), 'Correo o contraseña incorrectos.');
    await page.context().close();
  });

  it('registering an address that already has an account says so', async () => {
    const email = freshEmail('taken');
    await createUser(ctx.env, { email });
    const page = await newPage(ctx.browser);
    await page.goto(ctx.env.url);
    await page.click('.ld-pill');
    await page.fill('#auth-email', email);
    await page.fill('#auth-password', PASSWORD);
    await page.click('#auth-submit');
    assert.equal(await noticeText(page), 'Ya existe una cuenta con ese correo.');
    assert.ok(await page.isVisible('#auth-form'));
    await page.context().close();
  });

  it('the code step: letters vanish, a short code is refused, a wrong code is explained, "Cambiar correo" goes back', async () => {
    const email = freshEmail('otp');
    const page = await newPage(ctx.browser);
    await page.goto(ctx.env.url);
    await page.click('.ld-btn-main');
    await page.fill('#auth-email', email);
    await page.fill('#auth-password', PASSWORD);
    await page.click('#auth-submit');
    await page.locator('#otp-form').waitFor({ state: 'visible' });
    const code = await ctx.env.nextCode(email);

    await page.locator('#otp-code').pressSequentially('12a b3');
    assert.equal(await page.inputValue('#otp-code'), '123');
    await page.click('#otp-submit');
    assert.equal(await noticeText(page), 'Escribe el código completo que te llegó.');

    const wrong = code === '000000' ? '111111' : '000000';
    await page.fill('#otp-code', wrong);
    await page.click('#otp-submit');
    await page.waitForFunction(() => !document.getElementById('auth-notice').textContent.startsWith('Escribe'));
    assert.equal(await noticeText(page), 'El código no es válido o ha caducado. Pide uno nuevo.');

    await page.click('#otp-back');
    assert.ok(await page.isVisible('#auth-form'));
    assert.equal(await page.getAttribute('#tab-register', 'aria-selected'), 'true');
    assert.equal(await page.inputValue('#auth-email'), email);
    assert.ok(await page.isHidden('#auth-notice'));
    await page.context().close();
  });

  it('a reload keeps the session and never shows the landing view', async () => {
    const { page } = await signInNewUser(ctx.browser, ctx.env, { tag: 'reload', name: 'Óscar' });
    await page.waitForFunction(() => document.getElementById('user-name').textContent === 'Óscar');

    await page.addInitScript(() => {
      window.__landingSeen = false;
      new MutationObserver(() => {
        const v = document.getElementById('landing-view');
        if (v && !v.hidden) window.__landingSeen = true;
      }).observe(document, { subtree: true, attributes: true, attributeFilter: ['hidden'] });
    });
    await page.reload();
    await page.locator('#app-view').waitFor({ state: 'visible' });
    await page.waitForFunction(() => document.getElementById('user-name').textContent === 'Óscar');
    assert.equal(await page.evaluate(() => window.__landingSeen), false);
    assert.equal(await page.textContent('#user-avatar'), 'Ó');
    await page.context().close();
  });

  it('signing out from the user menu returns to the landing view and replays the entrance', async () => {
    const { page, email } = await signInNewUser(ctx.browser, ctx.env, { tag: 'out', name: 'Ana' });

    await page.click('#user-btn');
    const menu = page.locator('#popover');
    await menu.waitFor({ state: 'visible' });
    assert.deepEqual(await menu.locator('button').allTextContents(), ['Ajustes', 'Cerrar sesión']);
    const [menuBox, btnBox] = [await menu.boundingBox(), await page.locator('#user-btn').boundingBox()];
    assert.ok(menuBox.y + menuBox.height <= btnBox.y, 'the user menu opens above its button');
    await menu.locator('[data-act="logout"]').click();

    await page.locator('#landing-view').waitFor({ state: 'visible' });
    assert.ok(await page.isHidden('#app-view'));
    assert.equal(await page.getAttribute('#landing-view', 'class'), 'play');
    const t = await page.evaluate(() => document.querySelector('.ld-title').getAnimations()[0]?.currentTime ?? -1);
    assert.ok(t >= 0 && t < 2700, `the entrance starts again (title animation at ${t} ms)`);
    assert.equal(await page.inputValue('#auth-password'), '');
    assert.equal(await page.inputValue('#auth-email'), email);
    assert.equal(await page.textContent('#user-name'), 'Usuario');
    assert.equal(await page.evaluate(() => localStorage.length === 0 || !Object.keys(localStorage).some((k) => k.includes('auth-token'))), true);

    await page.reload();
    await page.locator('#landing-view').waitFor({ state: 'visible' });
    assert.ok(await page.isHidden('#app-view'));
    await page.context().close();
  });

  it('"Reenviar código" after the minute sends a new code, which then verifies', async () => {
    // The server allows one code per minute: this page asked for its first code when the suite began.
    const { page, email } = await resendStep;
    await page.waitForFunction(() => !document.getElementById('otp-resend').disabled, null, { timeout: 75000 });
    assert.equal(await page.textContent('#otp-resend'), 'Reenviar código');

    await page.click('#otp-resend');
    const code = await ctx.env.nextCode(email);
    assert.equal(await noticeText(page), 'Te hemos enviado un nuevo código.');
    assert.equal(await page.getAttribute('#auth-notice', 'class'), 'notice ok');
    assert.ok(await page.isDisabled('#otp-resend'));
    assert.match(await page.textContent('#otp-resend'), /^Reenviar código \((60|59)s\)$/);

    await page.fill('#otp-code', code);
    await page.click('#otp-submit');
    await page.locator('#app-view').waitFor({ state: 'visible' });
    await page.waitForFunction((n) => document.getElementById('user-name').textContent === n, email.split('@')[0]);
    await page.context().close();
  });

  it('Google: the button disables itself and the browser leaves for the service with this page as return address', async () => {
    const page = await newPage(ctx.browser);
    await page.goto(ctx.env.url);
    await page.click('.ld-btn-ghost');
    const nav = page.waitForRequest((r) => r.url().includes('/auth/v1/authorize'));
    await page.click('#btn-google');
    const url = new URL((await nav).url());
    assert.equal(url.origin, ctx.env.origin);
    assert.equal(url.searchParams.get('provider'), 'google');
    assert.equal(url.searchParams.get('redirect_to'), ctx.env.origin + '/');
    await page.context().close();
  });

  it('error sentences, the legal note and the phone button', async () => {
    const page = await newPage(ctx.browser);
    await page.goto(ctx.env.url);
    const cases = [
      ['Invalid login credentials', 'Correo o contraseña incorrectos.'],
      ['User already registered', 'Ya existe una cuenta con ese correo.'],
      ['Email not confirmed', 'Confirma tu correo antes de iniciar sesión. Revisa tu bandeja de entrada.'],
      ['Password should be at least 6 characters.', 'La contraseña debe tener al menos 6 caracteres.'],
      ['Email rate limit exceeded', 'Demasiados intentos. Espera un momento y vuelve a probar.'],
      ['Too many requests', 'Demasiados intentos. Espera un momento y vuelve a probar.'],
      ['Invalid email', 'Escribe un correo válido.'],
      ['Please provide a valid email address', 'Escribe un correo válido.'],
      ['Unable to validate email address: invalid format', 'Unable to validate email address: invalid format'],
      ['Failed to fetch', 'No se pudo conectar con Supabase. Revisa tu conexión.'],
      ['NetworkError when attempting to fetch resource.', 'No se pudo conectar con Supabase. Revisa tu conexión.'],
      ['Signups not allowed for this instance', 'Signups not allowed for this instance'],
      ['', 'No se pudo completar la acción.'],
    ];
    for (const [message, sentence] of cases) {
      assert.equal(await page.evaluate((m) => authError(m ? { message: m } : {}), message), sentence, message);
    }
    assert.equal(await page.evaluate(() => authError(null)), 'No se pudo completar la acción.');

    await page.click('.ld-btn-main');
    const links = await page.$$eval('#legal-note a', (as) => as.map((a) => [a.textContent, a.getAttribute('href'), a.target, a.rel]));
    assert.deepEqual(links, [
      ['Condiciones del servicio', '/condiciones-del-servicio', '_blank', 'noopener noreferrer'],
      ['Política de privacidad', '/politica-de-privacidad', '_blank', 'noopener noreferrer'],
    ]);
    assert.equal((await page.textContent('#legal-note')).replace(/\s+/g, ' '),
      'Al continuar aceptas las Condiciones del servicio y la Política de privacidad.');
    assert.ok(await page.isEnabled('#btn-phone'));
    assert.ok(await page.isHidden('#phone-soon'));
    assert.ok(await page.isVisible('#btn-passkey'), 'localhost is a secure page and the pinned library has passkeys');
    await page.context().close();
  });

  it('with the service gone the notice says so, and the button is usable again', async () => {
    const gone = await startStack();
    const page = await newPage(ctx.browser);
    try {
      await page.goto(gone.url);
      await page.locator('#landing-view').waitFor({ state: 'visible' });
      await page.click('.ld-btn-ghost');
    } finally {
      await gone.stop();
    }
    await page.fill('#auth-email', freshEmail('gone'));
    await page.fill('#auth-password', PASSWORD);
    await page.click('#auth-submit');
    assert.equal(await noticeText(page), 'No se pudo conectar con Supabase. Revisa tu conexión.');
    assert.ok(await page.isEnabled('#auth-submit'));
    await page.context().close();
  });
});
