// The session gate and the profile, against a real ardil-server: a phone-only account without a name
// reaches the name step (once, even when the event and the stored session both deliver it) and can cancel
// it; a named phone account goes straight in; the profiles row is created when missing and an empty name
// falls back without being rewritten. With nothing stored, the landing view comes before the client has
// read its storage, and the client's late answer leaves a visitor where they went meanwhile.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createClient } from '@supabase/supabase-js';
import { startStack, freshEmail } from './support/stack.mjs';
import { useBrowser, newPage } from './support/browser.mjs';
import { createUser, signInThroughPage, PASSWORD } from './support/accounts.mjs';

let phoneSeq = 0;
function freshPhone() {
  phoneSeq += 1;
  return '+3461' + String(Date.now() % 1e5).padStart(5, '0') + String(phoneSeq).padStart(2, '0');
}

// Signs the page's own client in with a phone code (the phone panel itself is not needed for the gate).
async function phoneSignIn(page, stack, phone, data) {
  const err = await page.evaluate(async ([p, d]) => {
    const { error } = await sb.auth.signInWithOtp({ phone: p, options: d ? { data: d } : {} });
    return error && error.message;
  }, [phone, data]);
  assert.equal(err, null);
  const digits = phone.replace(/^\+/, '');
  const call = await stack.hook.next((c) => c.json?.sms && c.json.sms.phone.replace(/^\+/, '') === digits);
  const verr = await page.evaluate(async ([p, token]) => {
    const { error } = await sb.auth.verifyOtp({ phone: p, token, type: 'sms' });
    return error && error.message;
  }, [phone, call.json.sms.otp]);
  assert.equal(verr, null);
}

// Counts how often the name form is shown.
function countNameStep() {
  window.__nameShown = 0;
  new MutationObserver(() => {
    const f = document.getElementById('name-form');
    if (f && !f.hidden && !f.dataset.seen) { f.dataset.seen = '1'; window.__nameShown += 1; }
    if (f && f.hidden) delete f.dataset.seen;
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ['hidden'] });
}

describe('session gate and profile', () => {
  const ctx = useBrowser(startStack);

  it('a phone-only account without a name gets the name step, once, also after a reload; "Cancelar" signs out', async () => {
    const page = await newPage(ctx.browser);
    await page.addInitScript(countNameStep);
    await page.goto(ctx.env.url);
    await page.locator('#landing-view').waitFor({ state: 'visible' });
    await phoneSignIn(page, ctx.env, freshPhone());

    await page.locator('#name-form').waitFor({ state: 'visible' });
    assert.equal(await page.textContent('#auth-title'), '¿Cómo te llamas?');
    assert.equal(await page.textContent('#auth-sub'), 'Así aparecerá tu nombre en Ardil IA.');
    for (const id of ['auth-home', 'auth-form', 'oauth-block', 'auth-tabs', 'otp-form', 'phone-form']) {
      assert.ok(await page.isHidden(`#${id}`), id);
    }
    assert.ok(await page.isHidden('#landing-view'));
    assert.ok(await page.isHidden('#app-view'));
    assert.equal(await page.evaluate(() => document.activeElement.id), 'phone-name');

    await page.reload();
    await page.locator('#name-form').waitFor({ state: 'visible' });
    // A second delivery of the session would come once the client has settled, through a zero-delay timer.
    await page.evaluate(() => sb.auth.getSession().then(() => new Promise((r) => setTimeout(r)))); // eslint-disable-line no-undef
    assert.equal(await page.evaluate(() => window.__nameShown), 1);

    await page.click('#name-cancel');
    await page.locator('#landing-view').waitFor({ state: 'visible' });
    assert.ok(await page.isHidden('#auth-view'));
    assert.equal(await page.evaluate(() => namePending), null);
    await page.context().close();
  });

  it('a phone account with a name goes straight to the app, its number shown with one "+"', async () => {
    const phone = freshPhone();
    const page = await newPage(ctx.browser);
    await page.goto(ctx.env.url);
    await page.locator('#landing-view').waitFor({ state: 'visible' });
    await phoneSignIn(page, ctx.env, phone, { display_name: 'Pepe' });
    await page.locator('#app-view').waitFor({ state: 'visible' });
    await page.waitForFunction(() => document.getElementById('user-name').textContent === 'Pepe');
    assert.equal(await page.textContent('#user-email'), phone);
    assert.equal(await page.textContent('#user-avatar'), 'P');
    await page.context().close();
  });

  it('needsName and the shown phone, case by case', async () => {
    const page = await newPage(ctx.browser);
    await page.goto(ctx.env.url);
    const cases = [
      [{ phone: '34600000001', email: '', user_metadata: {} }, true],
      [{ phone: '34600000001', user_metadata: {} }, true],
      [{ phone: '34600000001', email: '', user_metadata: { full_name: 'Ana' } }, false],
      [{ phone: '34600000001', email: '', user_metadata: { name: 'Ana' } }, false],
      [{ phone: '34600000001', email: 'a@example.com', user_metadata: {} }, false],
      [{ phone: '', email: '', user_metadata: {} }, false],
    ];
    for (const [u, expected] of cases) assert.equal(await page.evaluate((x) => needsName(x), u), expected, JSON.stringify(u));
    assert.deepEqual(await page.evaluate(() => [shownPhone('34600000001'), shownPhone('+34600000001'), shownPhone('')]),
      ['+34600000001', '+34600000001', '']);
    await page.context().close();
  });

  it('a missing profiles row is created with the fallback name; an empty name shows the fallback and stays empty', async () => {
    const email = freshEmail('perfil');
    await createUser(ctx.env, { email, name: 'Rosa Martín' });
    const client = createClient(ctx.env.origin, ctx.env.server.anonKey, { auth: { persistSession: false, autoRefreshToken: false } });
    const { data: signIn, error } = await client.auth.signInWithPassword({ email, password: PASSWORD });
    assert.equal(error, null);
    const id = signIn.user.id;
    const del = await client.from('profiles').delete().eq('id', id);
    assert.equal(del.error, null);
    assert.equal((await client.from('profiles').select('*').eq('id', id)).data.length, 0);

    const page = await newPage(ctx.browser);
    await signInThroughPage(page, ctx.env, email);
    await page.waitForFunction(() => document.getElementById('user-name').textContent === 'Rosa Martín');
    const made = await client.from('profiles').select('id,email,display_name').eq('id', id);
    assert.deepEqual(made.data, [{ id, email, display_name: 'Rosa Martín' }]);
    assert.deepEqual(await page.evaluate(() => ({ ...profile })).then((p) => [p.id, p.display_name]), [id, 'Rosa Martín']);

    assert.equal((await client.from('profiles').update({ display_name: '' }).eq('id', id)).error, null);
    await page.reload();
    await page.locator('#app-view').waitFor({ state: 'visible' });
    await page.waitForFunction(() => document.getElementById('user-name').textContent === 'Rosa Martín');
    const after = await client.from('profiles').select('display_name').eq('id', id);
    assert.deepEqual(after.data, [{ display_name: '' }]);
    await page.context().close();
  });

  it('with nothing stored the landing view shows while the client is still starting, and its answer does not take the visitor back from the card', async () => {
    const page = await newPage(ctx.browser);
    // The client starts under its storage lock: holding the lock keeps it from answering.
    await page.addInitScript(() => {
      window.__lock = { held: false, lost: false };
      navigator.locks.request('lock:sb-localhost-auth-token', () => new Promise((resolve) => {
        window.__lock.held = true;
        window.__lock.release = resolve;
      })).catch(() => { window.__lock.lost = true; });
    });
    await page.goto(ctx.env.url);
    await page.locator('#landing-view').waitFor({ state: 'visible' });
    assert.deepEqual(await page.evaluate(() => [window.__lock.held, window.__lock.lost]), [true, false]);

    await page.click('.ld-btn-ghost');
    assert.ok(await page.isVisible('#auth-view'));
    await page.evaluate(() => window.__lock.release());
    // The client's answer: getSession without a session, then the event, whose work runs from a timer.
    assert.equal(await page.evaluate(async () => (await sb.auth.getSession()).data.session), null);
    await page.evaluate(() => new Promise((resolve) => {
      sb.auth.onAuthStateChange(() => setTimeout(resolve, 0));
    }));
    assert.ok(await page.isVisible('#auth-view'));
    assert.ok(await page.isHidden('#landing-view'));
    await page.context().close();
  });
});
