// Passkeys against a real ardil-server, with Chromium's virtual authenticator (DevTools protocol) standing in
// for the fingerprint or security key: a passkey made in the account pane signs the user in after signing
// out; a second one on the same device, a failed verification and a missing authenticator each get their
// sentence; renaming (markup shown as text, the name limit) and deleting; another user's passkey cannot be
// touched; the pane without passkey support; the list under axe. Pages run on http://localhost:PORT: a
// passkey is refused on an IP address.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createClient } from '@supabase/supabase-js';
import { startStack, freshEmail } from './support/stack.mjs';
import { chromium } from 'playwright-core';
import { useBrowser, newPage, shot, CHROMIUM } from './support/browser.mjs';
import { createUser, signInThroughPage, signInNewUser, noticeText, PASSWORD } from './support/accounts.mjs';
import { expectAccessible } from './support/axe.mjs';

const LEAD = 'Crea una clave de acceso para entrar más rápido: inicia sesión con tu huella, tu cara, el PIN del dispositivo o una llave de seguridad, sin escribir contraseña.';
const ADDED = 'Clave de acceso añadida. Ya puedes usarla para iniciar sesión.';
const EXISTS = 'Este dispositivo ya tiene una clave de acceso registrada en tu cuenta.';
const CANCELLED = 'Operación cancelada o sin respuesta del dispositivo.';
const NOT_VERIFIED = 'No se pudo verificar la clave. Comprueba que el ID de la parte confiable en Supabase coincide con el dominio (localhost).';
const NO_MODULE = 'No se pudo cargar el módulo de claves de acceso. Recarga la página.';
const INSECURE = 'Las claves de acceso solo funcionan en una conexión segura (HTTPS).';
const DELETE_CONFIRM = '¿Eliminar esta clave de acceso? Ya no podrás iniciar sesión con ella.';
const RENAME_PROMPT = 'Nombre de la clave de acceso:';
// Blocked, so that the older copy without passkeys is loaded instead.
const PINNED_LIBRARY = '**/npm/@supabase/supabase-js@2.105.0/dist/umd/supabase.js';
const LOCALE = 'es-ES';

// A platform authenticator that keeps discoverable credentials and verifies its user, answering at once.
const AUTHENTICATOR = {
  protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true,
  isUserVerified: true, automaticPresenceSimulation: true,
};

/** A virtual authenticator in `page`'s tab: { cdp, id, credentials() }. */
async function addAuthenticator(page, options = {}) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('WebAuthn.enable', { enableUI: false });
  const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', { options: { ...AUTHENTICATOR, ...options } });
  return {
    cdp,
    id: authenticatorId,
    async credentials() {
      return (await cdp.send('WebAuthn.getCredentials', { authenticatorId })).credentials;
    },
  };
}

async function openAccount(page) {
  await page.evaluate(() => openSettings('account')); // eslint-disable-line no-undef
  await page.locator('#pane-account').waitFor({ state: 'visible' });
}

/** [text, kind] of the passkey section's message line once it shows, after `action`. */
async function pkMessageAfter(page, action) {
  await page.evaluate(() => { document.getElementById('msg-pk').hidden = true; });
  await action();
  const line = page.locator('#msg-pk');
  await line.waitFor({ state: 'visible' });
  await page.waitForFunction(() => !document.getElementById('pk-add').disabled);
  const kind = (await line.getAttribute('class')).split(' ').find((c) => ['error', 'ok', 'warn'].includes(c));
  return [(await line.textContent()).trim(), kind];
}

/** The passkeys the list shows: { id, name, when, dataName }. */
function listed(page) {
  return page.$$eval('#pk-list .pk-item', (items) => items.map((li) => ({
    id: li.dataset.id,
    name: li.querySelector('.pk-name').textContent,
    when: li.querySelector('.pk-when').textContent,
    dataName: li.querySelector('[data-pk="rename"]').dataset.name,
  })));
}

/** Creates a passkey from the account pane and waits until the list shows `count` of them. */
async function createPasskey(page, count = 1) {
  assert.deepEqual(await pkMessageAfter(page, () => page.click('#pk-add')), [ADDED, 'ok']);
  await page.waitForFunction((n) => document.querySelectorAll('#pk-list .pk-item').length === n, count);
}

/** A new account signed in on a page with an authenticator, and one passkey made from its account pane. */
async function withPasskey(browser, stack, tag, name) {
  const { page } = await signInNewUser(browser, stack, { tag, name });
  const auth = await addAuthenticator(page);
  await openAccount(page);
  await createPasskey(page);
  const [{ id }] = await listed(page);
  return { page, auth, id };
}

function today() {
  return new Date().toLocaleDateString(LOCALE, { day: 'numeric', month: 'short', year: 'numeric' });
}

/** Answers the page's prompts and confirmations from `answers` (null dismisses) and records what they asked. */
function answerDialogs(page, answers) {
  const asked = [];
  page.on('dialog', async (d) => {
    asked.push([d.type(), d.message(), d.defaultValue()]);
    const a = answers.shift();
    if (a === null || a === undefined) await d.dismiss();
    else await d.accept(typeof a === 'string' ? a : undefined);
  });
  return asked;
}

/** From the landing view to the sign-in card, where the passkey button is. */
async function openSignInCard(page) {
  await page.locator('#landing-view').waitFor({ state: 'visible' });
  await page.locator('.ld-cta [data-go="login"]').click();
  await page.locator('#auth-view').waitFor({ state: 'visible' });
}

async function signOutFromPane(page) {
  await openAccount(page);
  await page.click('#set-logout');
  await openSignInCard(page);
}

function passkeyClient(stack) {
  return createClient(stack.origin, stack.server.anonKey, {
    auth: { persistSession: false, autoRefreshToken: false, experimental: { passkey: true } },
  });
}

describe('passkeys', () => {
  const ctx = useBrowser(() => startStack({ env: { ARDIL_RATE_LIMIT_VERIFY: '1000', ARDIL_RATE_LIMIT_AUTH: '1000' } }));

  it('a passkey made in the account pane is listed, and signs the user in again after signing out', async () => {
    const { page } = await signInNewUser(ctx.browser, ctx.env, { tag: 'pk', name: 'Paula', locale: LOCALE });
    const auth = await addAuthenticator(page);
    await openAccount(page);
    assert.ok(await page.isVisible('#sec-passkeys'));
    assert.equal(await page.textContent('#pk-lead'), LEAD);
    assert.ok(await page.isEnabled('#pk-add'));
    assert.deepEqual(await listed(page), []);

    await createPasskey(page);
    const [pk] = await listed(page);
    assert.deepEqual({ name: pk.name, when: pk.when, dataName: pk.dataName }, { name: 'Passkey', when: `Añadida el ${today()}`, dataName: 'Passkey' });
    const userId = await page.evaluate(() => user.id); // eslint-disable-line no-undef
    const [cred] = await auth.credentials();
    assert.equal(cred.isResidentCredential, true, 'a discoverable credential');
    assert.equal(Buffer.from(cred.userHandle, 'base64').toString('utf8'), userId, 'its user handle is the account id');

    await expectAccessible(page, 'passkey list', { include: '.set-dialog' });
    await page.locator('#sec-passkeys').scrollIntoViewIfNeeded();
    await shot(page, 'passkeys-list-1280-light');
    await page.setViewportSize({ width: 390, height: 844 });
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
    await page.locator('#sec-passkeys').scrollIntoViewIfNeeded();
    await shot(page, 'passkeys-list-390-dark');
    await page.setViewportSize({ width: 1280, height: 800 });

    await signOutFromPane(page);
    assert.ok(await page.isVisible('#btn-passkey'));
    await page.click('#btn-passkey');
    await page.locator('#app-view').waitFor({ state: 'visible' });
    await page.waitForFunction(() => document.getElementById('user-name').textContent === 'Paula');
    assert.equal(await page.evaluate(() => user.id), userId); // eslint-disable-line no-undef

    await openAccount(page);
    await page.waitForFunction(() => document.querySelector('#pk-list .pk-when')?.textContent.includes(' · usada el '));
    assert.equal((await listed(page))[0].when, `Añadida el ${today()} · usada el ${today()}`);
    assert.deepEqual(page.errors.filter((e) => !/Failed to load resource/.test(e)), []);
    await page.context().close();
  });

  it('a second passkey on the same device, a failed verification and a missing authenticator each get their sentence', async () => {
    const { page, auth } = await withPasskey(ctx.browser, ctx.env, 'pk2', 'Dos');
    assert.deepEqual(await pkMessageAfter(page, () => page.click('#pk-add')), [EXISTS, 'error']);
    assert.equal((await listed(page)).length, 1);
    assert.equal((await auth.credentials()).length, 1, 'the device holds one passkey still');

    await signOutFromPane(page);
    await auth.cdp.send('WebAuthn.setUserVerified', { authenticatorId: auth.id, isUserVerified: false });
    await page.click('#btn-passkey');
    assert.equal(await noticeText(page), CANCELLED);
    assert.ok(await page.isEnabled('#btn-passkey'));

    // Without an authenticator the browser waits out the ceremony's time limit; the service's five minutes
    // are cut to the browser's shortest so that the test does not wait them out.
    await auth.cdp.send('WebAuthn.removeVirtualAuthenticator', { authenticatorId: auth.id });
    await page.route('**/auth/v1/passkeys/authentication/options', async (route) => {
      const res = await route.fetch();
      const body = await res.json();
      body.options.timeout = 1000;
      await route.fulfill({ response: res, json: body });
    });
    await page.evaluate(() => { document.getElementById('auth-notice').hidden = true; });
    await page.click('#btn-passkey');
    assert.equal(await noticeText(page), CANCELLED);
    assert.ok(await page.locator('#app-view').isHidden());
    await page.context().close();
  });

  it('rename shows markup as text, keeps quotes for the next prompt and cuts long names; delete asks first', async () => {
    const { page, id } = await withPasskey(ctx.browser, ctx.env, 'pkr', 'Rita');
    const patches = [];
    page.on('request', (r) => { if (r.method() === 'PATCH' && r.url().includes('/passkeys/')) patches.push(r.postDataJSON()); });

    const marked = `<img src=x onerror="window.__pwned=1"> Mi "llave" & 'yo'`;
    const cases = [
      // [the prompt's answer (null: cancelled), the name the list shows afterwards]
      [null, 'Passkey'],
      ['    ', 'Passkey'],
      [`  ${marked}  `, marked],
      ['x'.repeat(200), 'x'.repeat(120)],
      ['á'.repeat(100), 'á'.repeat(60)], // 120 characters would be 200 bytes; the service counts bytes
    ];
    const answers = [];
    const asked = answerDialogs(page, answers);
    for (const [answer, shown] of cases) {
      answers.push(answer);
      await page.click('#pk-list [data-pk="rename"]');
      // A cancelled or blank answer stops inside the click itself; a sent one shows once the list is read again.
      await page.waitForFunction((n) => document.querySelector('#pk-list .pk-name')?.textContent === n, shown);
      const [item] = await listed(page);
      assert.deepEqual([item.id, item.name, item.dataName], [id, shown, shown], JSON.stringify(answer));
      if (shown === marked) {
        assert.equal(await page.evaluate(() => window.__pwned), undefined);
        assert.equal(await page.locator('#pk-list img').count(), 0, 'no element made from the name');
        answers.push(null);
        await page.click('#pk-list [data-pk="rename"]');
        assert.equal(asked.at(-1)[2], marked, 'the next prompt offers the name unchanged');
      }
    }
    assert.deepEqual(patches, [{ friendly_name: marked }, { friendly_name: 'x'.repeat(120) }, { friendly_name: 'á'.repeat(60) }]);
    assert.ok(asked.every(([type, message]) => type === 'prompt' && message === RENAME_PROMPT), JSON.stringify(asked));
    assert.equal(asked[0][2], 'Passkey');

    const deletes = [];
    page.on('request', (r) => { if (r.method() === 'DELETE' && r.url().includes('/passkeys/')) deletes.push(r.url()); });
    answers.push(null, true);
    await page.click('#pk-list [data-pk="delete"]');
    assert.deepEqual(asked.at(-1).slice(0, 2), ['confirm', DELETE_CONFIRM]);
    assert.equal((await listed(page)).length, 1, 'declined: nothing is deleted');
    await page.click('#pk-list [data-pk="delete"]');
    await page.waitForFunction(() => document.querySelectorAll('#pk-list .pk-item').length === 0);
    assert.equal(deletes.length, 1);
    assert.ok(await page.isHidden('#msg-pk'), 'no message after a change');

    // The device still holds the credential, but the service no longer knows it.
    await signOutFromPane(page);
    await page.click('#btn-passkey');
    assert.equal(await noticeText(page), NOT_VERIFIED);
    assert.deepEqual(page.errors.filter((e) => !/Failed to load resource/.test(e)), []);
    await page.context().close();
  });

  it("another user's passkey can be neither listed, renamed nor deleted", async () => {
    const { page, id } = await withPasskey(ctx.browser, ctx.env, 'pko', 'Olga');

    const intruder = freshEmail('pki');
    await createUser(ctx.env, { email: intruder });
    const other = passkeyClient(ctx.env);
    assert.equal((await other.auth.signInWithPassword({ email: intruder, password: PASSWORD })).error, null);
    const list = await other.auth.passkey.list();
    assert.deepEqual([list.error, list.data], [null, []]);
    const renamed = await other.auth.passkey.update({ passkeyId: id, friendlyName: 'robada' });
    assert.equal(renamed.error?.status, 404);
    const deleted = await other.auth.passkey.delete({ passkeyId: id });
    assert.equal(deleted.error?.status, 404);

    await page.evaluate(() => loadPasskeys()); // eslint-disable-line no-undef
    assert.deepEqual((await listed(page)).map((p) => [p.id, p.name]), [[id, 'Passkey']]);

    // The list may also come as an object holding it; any other shape shows nothing.
    const shapes = [[(list) => ({ passkeys: list }), [id]], [(list) => ({ items: list }), []], [() => 'x', []]];
    for (const [wrap, ids] of shapes) {
      await page.unroute('**/auth/v1/passkeys');
      await page.route('**/auth/v1/passkeys', async (route) => {
        const res = await route.fetch();
        await route.fulfill({ response: res, json: wrap(await res.json()) });
      });
      await page.evaluate(() => loadPasskeys()); // eslint-disable-line no-undef
      assert.deepEqual((await listed(page)).map((p) => p.id), ids, String(wrap));
    }
    await page.context().close();
  });

  it('without passkey support the pane explains why, the button is disabled and nothing is asked of the service', async () => {
    const email = freshEmail('pkold');
    await createUser(ctx.env, { email, name: 'Vieja' });
    const page = await newPage(ctx.browser);
    const asked = [];
    page.on('request', (r) => { if (r.url().includes('/passkeys')) asked.push(r.url()); });
    await page.route(PINNED_LIBRARY, (r) => r.abort());
    await signInThroughPage(page, ctx.env, email);
    await openAccount(page);
    assert.ok(await page.isVisible('#sec-passkeys'));
    assert.equal(await page.textContent('#pk-lead'), NO_MODULE);
    assert.ok(await page.isDisabled('#pk-add'));
    await expectAccessible(page, 'passkey section without support', { include: '.set-dialog' });
    await page.locator('#sec-passkeys').scrollIntoViewIfNeeded();
    await shot(page, 'passkeys-unsupported-1280-light');
    await page.click('#set-logout');
    await openSignInCard(page);
    assert.ok(await page.isHidden('#btn-passkey'));
    assert.deepEqual(asked, []);
    await page.context().close();
  });

  it('a page on plain HTTP under a host name hides the sign-in button, and the pane says HTTPS is needed', async () => {
    const email = freshEmail('pkhttp');
    await createUser(ctx.env, { email, name: 'Inés' });
    // A name of its own for this machine: plain HTTP is a secure context only for localhost and loopback.
    const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu',
      '--host-resolver-rules=MAP ardil.test 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1'] });
    try {
      const page = await browser.newPage();
      await page.goto(`http://ardil.test:${ctx.env.server.port}/`);
      assert.equal(await page.evaluate(() => window.isSecureContext), false);
      await openSignInCard(page);
      assert.ok(await page.isHidden('#btn-passkey'));
      await page.fill('#auth-email', email);
      await page.fill('#auth-password', PASSWORD);
      await page.click('#auth-submit');
      await page.locator('#app-view').waitFor({ state: 'visible' });
      await openAccount(page);
      assert.equal(await page.textContent('#pk-lead'), INSECURE);
      assert.ok(await page.isDisabled('#pk-add'));
    } finally {
      await browser.close();
    }
  });
});
