// The landing view in Chromium: its buttons into the card, the skip, the replayed entrance, the resting
// composition under reduced motion, and the star field (count by window size, still under reduced motion,
// stopped while the page is hidden).
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { startStack } from './support/stack.mjs';
import { useBrowser, newPage, shot, frames } from './support/browser.mjs';

const canvasPixels = (page) => page.evaluate(() => document.getElementById('ld-stars').toDataURL());
const opacity = (page, sel) => page.evaluate((s) => Number(getComputedStyle(document.querySelector(s)).opacity), sel);

describe('landing view', () => {
  const ctx = useBrowser(startStack);

  it('its four buttons open the card in the right mode with the focus in the e-mail input', async () => {
    const cases = [
      { sel: '.ld-btn-main', mode: 'register' },
      { sel: '.ld-pill', mode: 'register' },
      { sel: '.ld-btn-ghost', mode: 'login' },
      { sel: '.ld-link', mode: 'login' },
    ];
    const page = await newPage(ctx.browser);
    await page.goto(ctx.env.url);
    for (const c of cases) {
      await page.locator('#landing-view').waitFor({ state: 'visible' });
      await page.click(c.sel);
      assert.ok(await page.isHidden('#landing-view'));
      assert.ok(await page.isVisible('#auth-view'));
      const reg = c.mode === 'register';
      assert.equal(await page.getAttribute('#tab-register', 'aria-selected'), String(reg), c.sel);
      assert.equal(await page.isVisible('#name-field'), reg, c.sel);
      assert.equal(await page.textContent('#auth-submit'), reg ? 'Crear cuenta' : 'Iniciar sesión');
      assert.equal(await page.getAttribute('#auth-password', 'autocomplete'), reg ? 'new-password' : 'current-password');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'auth-email');
      await page.click('#auth-home');
    }
    await page.context().close();
  });

  it('a tap on the background skips the entrance; a tap on a button does not, it opens the card', async () => {
    const page = await newPage(ctx.browser);
    await page.goto(ctx.env.url);
    await page.locator('#landing-view.play').waitFor();
    await page.mouse.click(30, 400);
    assert.match(await page.getAttribute('#landing-view', 'class'), /\bdone\b/);
    assert.equal(await opacity(page, '.ld-title'), 1);
    assert.equal(await opacity(page, '.ld-outline'), 0);
    assert.equal(await page.evaluate(() => document.querySelector('#landing-view').getAnimations({ subtree: true }).length), 0);

    await page.evaluate(() => showLanding());
    assert.doesNotMatch(await page.getAttribute('#landing-view', 'class'), /\bdone\b/);
    await page.dispatchEvent('.ld-btn-main', 'pointerdown');
    assert.doesNotMatch(await page.getAttribute('#landing-view', 'class'), /\bdone\b/);
    await page.click('.ld-btn-main');
    assert.ok(await page.isVisible('#auth-view'));
    await page.context().close();
  });

  it('"← Volver al inicio" plays the entrance again from the start', async () => {
    const page = await newPage(ctx.browser);
    await page.goto(ctx.env.url);
    await page.locator('#landing-view.play').waitFor();
    await page.waitForFunction(() => document.querySelector('.ld-ol-glyph').getAnimations()[0]?.currentTime > 1500);
    await page.click('.ld-btn-ghost');
    await page.click('#auth-home');
    await page.locator('#landing-view').waitFor({ state: 'visible' });
    assert.equal(await page.getAttribute('#landing-view', 'class'), 'play');
    const t = await page.evaluate(() => document.querySelector('.ld-ol-glyph').getAnimations()[0].currentTime);
    assert.ok(t < 1000, `drawing starts over (at ${t} ms)`);
    assert.ok(await page.evaluate(() => Stars.running));
    await page.context().close();
  });

  it('the entrance settles on the final composition', async () => {
    const page = await newPage(ctx.browser);
    await page.goto(ctx.env.url);
    await page.locator('#landing-view.play').waitFor();
    assert.equal(await opacity(page, '.ld-title'), 0, 'the title waits for its turn');
    await page.evaluate(() => Promise.all(document.querySelector('#landing-view').getAnimations({ subtree: true })
      .filter((a) => a.effect.getTiming().iterations !== Infinity).map((a) => a.finished)));
    assert.equal(await opacity(page, '.ld-title'), 1);
    assert.equal(await opacity(page, '.ld-glyph-fill'), 1);
    assert.equal(await opacity(page, '.ld-outline'), 0);
    await shot(page, 'landing-settled');
    await page.context().close();
  });

  it('with reduced motion: the final composition at once and a still star field', async () => {
    const page = await newPage(ctx.browser, { reducedMotion: 'reduce' });
    await page.goto(ctx.env.url);
    await page.locator('#landing-view').waitFor({ state: 'visible' });
    assert.equal(await page.evaluate(() => document.querySelector('#landing-view').getAnimations({ subtree: true }).length), 0);
    for (const sel of ['.ld-title', '.ld-tag', '.ld-cta', '.ld-small', '.ld-nav', '.ld-glyph-fill', '.ld-ring-fill', '.ld-star', '#ld-stars']) {
      assert.equal(await opacity(page, sel), 1, sel);
    }
    for (const sel of ['.ld-outline', '.ld-flare', '.ld-ray']) assert.equal(await opacity(page, sel), 0, sel);

    await page.waitForFunction(() => !Stars.running);
    const first = await canvasPixels(page);
    await frames(page, 20);
    assert.equal(await canvasPixels(page), first, 'the stars stand still');
    assert.ok(await page.evaluate(() => Stars.count) > 0);
    await page.context().close();
  });

  it('without reduced motion the stars drift, and the loop stops while the page is hidden', async () => {
    const page = await newPage(ctx.browser);
    await page.goto(ctx.env.url);
    await page.locator('#landing-view').waitFor({ state: 'visible' });
    await page.waitForFunction(() => Stars.running); // eslint-disable-line no-undef
    const first = await canvasPixels(page);
    await page.waitForFunction((f) => document.getElementById('ld-stars').toDataURL() !== f, first);
    assert.ok(await page.evaluate(() => Stars.running));

    const setHidden = (hidden) => page.evaluate((h) => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
      document.dispatchEvent(new Event('visibilitychange'));
    }, hidden);
    await setHidden(true);
    assert.equal(await page.evaluate(() => Stars.running), false);
    await setHidden(false);
    assert.equal(await page.evaluate(() => Stars.running), true);

    await page.click('.ld-btn-main');
    assert.equal(await page.evaluate(() => Stars.running), false, 'no drawing while the view is hidden');
    await page.context().close();
  });

  it('the star count follows the window size, capped at 220', async () => {
    const cases = [
      { width: 1280, height: 720, count: 115 },
      { width: 390, height: 844, count: 41 },
      { width: 1920, height: 1080, count: 220 },
    ];
    const page = await newPage(ctx.browser, { viewport: { width: 800, height: 600 } });
    await page.goto(ctx.env.url);
    await page.locator('#landing-view').waitFor({ state: 'visible' });
    for (const c of cases) {
      await page.setViewportSize({ width: c.width, height: c.height });
      await page.waitForFunction((n) => Stars.count === n, c.count).catch(() => {});
      assert.equal(await page.evaluate(() => Stars.count), c.count, JSON.stringify(c));
    }
    await page.context().close();
  });

  it('at 520 pixels and below the hero buttons take a full row of at most 340', async () => {
    const page = await newPage(ctx.browser, { viewport: { width: 390, height: 844 }, reducedMotion: 'reduce' });
    await page.goto(ctx.env.url);
    await page.locator('#landing-view').waitFor({ state: 'visible' });
    const [a, b] = await Promise.all(['.ld-btn-main', '.ld-btn-ghost'].map((s) => page.locator(s).boundingBox()));
    assert.equal(a.width, b.width);
    assert.ok(a.width <= 340 && a.width > 300, `width ${a.width}`);
    assert.ok(b.y > a.y + a.height - 1, 'one per row');
    await page.context().close();
  });
});
