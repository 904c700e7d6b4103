// Loading the database client library: the pinned copy, the older copy written in when the first fails,
// the integrity check that refuses altered code, and the page's message when neither loads.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { startStack, freshEmail } from './support/stack.mjs';
import { useBrowser, newPage } from './support/browser.mjs';
import { createUser, signInThroughPage, noticeText } from './support/accounts.mjs';

const MAIN = '**/npm/@supabase/supabase-js@2.105.0/dist/umd/supabase.js';
const OLDER = '**/npm/@supabase/supabase-js@2.45.4/dist/umd/supabase.js';

async function alter(route) {
  const res = await route.fetch();
  const body = (await res.text()) + '\n;window.__altered = true;';
  await route.fulfill({ response: res, body });
}

describe('client library', () => {
  const ctx = useBrowser(startStack);

  it('the page loads 2.105.0 from the configured host and checks its integrity', async () => {
    const page = await newPage(ctx.browser);
    const loaded = [];
    page.on('requestfinished', (r) => { if (r.url().includes('/npm/')) loaded.push(new URL(r.url()).pathname); });
    await page.goto(ctx.env.url);
    await page.locator('#landing-view').waitFor({ state: 'visible' });
    assert.deepEqual(loaded, ['/npm/@supabase/supabase-js@2.105.0/dist/umd/supabase.js']);
    const tag = await page.evaluate(() => {
      const s = document.querySelector('script[src*="supabase-js@2.105.0"]');
      return { integrity: s.integrity, cross: s.crossOrigin };
    });
    assert.match(tag.integrity, /^sha384-[A-Za-z0-9+/]{64}$/);
    assert.equal(tag.cross, 'anonymous');
    assert.equal(await page.evaluate(() => typeof sb?.auth?.getSession), 'function');
    await page.context().close();
  });

  // There was a bug where the written fallback element was never closed and swallowed the page script.
  it('when 2.105.0 does not load, 2.45.4 is written in and the page signs in with it', async () => {
    const email = freshEmail('older');
    await createUser(ctx.env, { email, name: 'Vieja' });
    const page = await newPage(ctx.browser);
    await page.route(MAIN, (r) => r.abort());
    await signInThroughPage(page, ctx.env, email);
    await page.waitForFunction(() => document.getElementById('user-name').textContent === 'Vieja');
    assert.equal(await page.evaluate(() => !!document.querySelector('script[src*="supabase-js@2.45.4"]')), true);
    await page.context().close();
  });

  it('altered library code is refused: the older copy takes over, and with both altered the page says so', async () => {
    const one = await newPage(ctx.browser);
    await one.route(MAIN, alter);
    await one.goto(ctx.env.url);
    await one.locator('#landing-view').waitFor({ state: 'visible' });
    assert.equal(await one.evaluate(() => window.__altered), undefined);
    assert.equal(await one.evaluate(() => typeof sb?.auth?.getSession), 'function');
    await one.context().close();

    const both = await newPage(ctx.browser);
    await both.route(MAIN, alter);
    await both.route(OLDER, alter);
    await both.goto(ctx.env.url);
    await both.locator('#landing-view').waitFor({ state: 'visible' });
    assert.equal(await both.evaluate(() => window.__altered), undefined);
    assert.equal(await both.evaluate(() => sb), null);
    await both.click('.ld-btn-main');
    assert.equal(await noticeText(both), 'No se pudo cargar el cliente de Supabase. Revisa tu conexión y recarga la página.');
    for (const id of ['auth-submit', 'btn-google', 'btn-phone']) assert.ok(await both.isDisabled(`#${id}`), id);
    await both.context().close();
  });
});
