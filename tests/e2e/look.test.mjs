// The page's foundation and look in Chromium: theme and accent set before the first paint, the colour
// tokens, the unconfigured build, the utilities, the pop-over, the 800-pixel drawer breakpoint, and the
// screenshots of the three views in both themes and two sizes.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { startStack, freshEmail } from './support/stack.mjs';
import { useBrowser, newPage, shot } from './support/browser.mjs';
import { createUser, signInThroughPage, noticeText } from './support/accounts.mjs';
import { recordRootAtBody } from './support/first-paint.mjs';

/** Puts exactly `entries` into local storage and loads the page again (the library stays cached). */
async function reloadWith(page, entries) {
  await page.evaluate((e) => {
    localStorage.clear();
    for (const [k, v] of Object.entries(e)) localStorage.setItem(k, v);
  }, entries);
  await page.reload();
}

const rootVar = (page, name) => page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);

describe('look and foundation', () => {
  const ctx = useBrowser(startStack);

  it('theme and accent are set before the first paint', async () => {
    const cases = [
      { storage: { 'ardil.theme': 'dark' }, system: 'light', theme: 'dark', bg: '#17181c' },
      { storage: { 'ardil.theme': 'light' }, system: 'dark', theme: 'light', bg: '#ffffff' },
      { storage: {}, system: 'dark', theme: 'dark', bg: '#17181c' },
      { storage: {}, system: 'light', theme: 'light', bg: '#ffffff' },
      { storage: { 'ardil.theme': 'sepia' }, system: 'dark', theme: 'light', bg: '#ffffff' },
      { storage: { 'ardil.theme': 'system' }, system: 'dark', theme: 'dark', bg: '#17181c' },
    ];
    const page = await newPage(ctx.browser);
    await page.addInitScript(recordRootAtBody);
    await page.goto(ctx.env.url);
    for (const c of cases) {
      await page.emulateMedia({ colorScheme: c.system });
      await reloadWith(page, c.storage);
      const at = await page.evaluate(() => window.__atBody);
      assert.deepEqual(at, { theme: c.theme, accent: 'blue' }, JSON.stringify(c));
      assert.equal(await rootVar(page, '--bg'), c.bg, JSON.stringify(c));
    }
    await page.context().close();
  });

  it('each accent gives its colour and gradient in both themes; an unknown one stays blue', async () => {
    const cases = [
      { accent: 'green', theme: 'dark', color: '#4ade80', grad: /#4ade80 0%, #16a34a 100%/ },
      { accent: 'green', theme: 'light', color: '#16a34a', grad: /#4ade80 0%, #16a34a 100%/ },
      { accent: 'violet', theme: 'light', color: '#7c3aed', grad: /#a78bfa 0%, #7c3aed 100%/ },
      { accent: 'orange', theme: 'dark', color: '#fb923c', grad: /#fdba74 0%, #ea580c 100%/ },
      { accent: 'pink', theme: 'dark', color: '#f472b6', grad: /#f9a8d4 0%, #db2777 100%/ },
      { accent: 'blue', theme: 'dark', color: '#4c8dff', grad: /#1fb6ff 0%, #3b5bf5 55%, #8b3cf6 100%/ },
      { accent: 'turquesa', theme: 'light', color: '#1d6ff2', grad: /#1fb6ff 0%, #3b5bf5 55%, #8b3cf6 100%/ },
    ];
    const page = await newPage(ctx.browser);
    await page.addInitScript(recordRootAtBody);
    await page.goto(ctx.env.url);
    for (const c of cases) {
      await reloadWith(page, { 'ardil.theme': c.theme, 'ardil.accent': c.accent });
      assert.equal((await page.evaluate(() => window.__atBody)).accent, c.accent);
      assert.equal(await rootVar(page, '--accent'), c.color, JSON.stringify(c));
      assert.match(await rootVar(page, '--accent-grad'), c.grad, JSON.stringify(c));
    }
    await page.context().close();
  });

  it('with local storage forbidden the page follows the system, stays blue and still starts', async () => {
    const page = await newPage(ctx.browser, { colorScheme: 'dark' });
    await page.addInitScript(() => {
      const no = () => { throw new DOMException('forbidden', 'SecurityError'); };
      Storage.prototype.getItem = no;
      Storage.prototype.setItem = no;
    });
    await page.addInitScript(recordRootAtBody);
    await page.goto(ctx.env.url);
    await page.locator('#landing-view').waitFor({ state: 'visible' });
    assert.deepEqual(await page.evaluate(() => window.__atBody), { theme: 'dark', accent: 'blue' });
    assert.equal(await page.evaluate(() => { store.set('ardil.theme', 'x'); return store.get('ardil.theme'); }), null);
    assert.equal(await page.evaluate(() => modelId), 'ardil-1.5');
    await page.context().close();
  });

  it('the model chosen at load falls back to the default for a model without endpoint or an unknown id', async () => {
    const page = await newPage(ctx.browser);
    await page.goto(ctx.env.url);
    for (const [stored, expected] of [['sarn-ai', 'ardil-1.5'], ['gpt-9', 'ardil-1.5'], ['', 'ardil-1.5'], ['ardil-1.5', 'ardil-1.5']]) {
      await reloadWith(page, { 'ardil.model': stored });
      assert.equal(await page.evaluate(() => modelId), expected, `stored "${stored}"`);
      assert.equal(await page.evaluate(() => localStorage.getItem('ardil.model')), stored, 'the stored key is left alone');
    }
    await page.context().close();
  });

  it('utilities: esc, attr, icons, toast, speech flags', async () => {
    const page = await newPage(ctx.browser);
    await page.clock.install();
    await page.goto(ctx.env.url);
    const r = await page.evaluate(() => ({
      esc: esc('a & b <i>"x"</i> &amp;'),
      attr: attr('say "hi" & <b>'),
      escNull: esc(null),
      placeholders: document.querySelectorAll('[data-icon]').length,
      icons: document.querySelectorAll('svg.i').length,
      iconMarkup: icon('mic'),
      names: Object.keys(ICONS).sort().join(' '),
      sr: SR === null || typeof SR === 'function',
      tts: typeof hasTTS,
      getModel: getModel().name,
    }));
    assert.equal(r.esc, 'a &amp; b &lt;i&gt;"x"&lt;/i&gt; &amp;amp;');
    assert.equal(r.attr, 'say &quot;hi&quot; &amp; &lt;b&gt;');
    assert.equal(r.escNull, '');
    assert.equal(r.placeholders, 0);
    assert.ok(r.icons > 8);
    assert.match(r.iconMarkup, /^<svg class="i" viewBox="0 0 24 24" aria-hidden="true">.+<\/svg>$/);
    assert.equal(r.names, ['alert', 'check', 'chevron', 'copy', 'database', 'dots', 'download', 'file', 'image', 'logout',
      'mic', 'newchat', 'panel', 'paperclip', 'pause', 'pencil', 'play', 'refresh', 'search', 'send', 'settings', 'share',
      'stop', 'trash', 'user', 'volume', 'volumeoff', 'wave', 'x'].join(' '));
    assert.ok(r.sr);
    assert.equal(r.tts, 'boolean');
    assert.equal(r.getModel, 'Ardil 1.5');

    // The installed clock still flows with real time; stop it, so that a slow machine between two steps
    // cannot spend a toast's seconds behind the test's back.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 400));
    await page.evaluate(() => toast('Primero'));
    assert.equal(await page.textContent('#toast'), 'Primero');
    assert.equal(await page.getAttribute('#toast', 'role'), 'alert');
    await page.clock.runFor(3000);
    await page.evaluate(() => toast('Segundo'));
    await page.clock.runFor(3500);
    assert.ok(await page.isVisible('#toast'), 'the second toast keeps its own 4 s');
    assert.equal(await page.textContent('#toast'), 'Segundo');
    await page.clock.runFor(600);
    assert.ok(await page.isHidden('#toast'));
    await page.context().close();
  });

  it('unconfigured build: landing, then the warning on the card with its buttons disabled', async () => {
    const bare = await startStack({ configured: false });
    try {
      const page = await newPage(ctx.browser);
      await page.goto(bare.url);
      await page.locator('#landing-view').waitFor({ state: 'visible' });
      assert.equal(await page.evaluate(() => configured), false);
      assert.equal(await page.evaluate(() => sb), null);
      await page.click('.ld-btn-main');
      assert.equal(await noticeText(page),
        'Falta configurar Supabase: abre index.html y rellena SUPABASE_URL y SUPABASE_ANON_KEY en el bloque CONFIG.');
      assert.equal(await page.getAttribute('#auth-notice', 'class'), 'notice warn');
      for (const id of ['auth-submit', 'btn-google', 'btn-phone']) assert.ok(await page.isDisabled(`#${id}`), id);
      await shot(page, 'unconfigured-card');

      // The tab switch clears the notice but the buttons stay disabled; the next reset brings it back.
      await page.click('#tab-login');
      assert.ok(await page.isHidden('#auth-notice'));
      assert.ok(await page.isDisabled('#auth-submit'));
      await page.click('#auth-home');
      await page.click('.ld-nav [data-go="login"]');
      assert.match(await noticeText(page), /^Falta configurar Supabase/);
      await page.context().close();
    } finally {
      await bare.stop();
    }
  });

  it('the drawer breakpoint: a row above 800 pixels, a drawer at 800 and below', async () => {
    const email = freshEmail('frame');
    await createUser(ctx.env, { email, name: 'Frame' });
    const page = await newPage(ctx.browser, { viewport: { width: 801, height: 700 } });
    await signInThroughPage(page, ctx.env, email);
    const sidebarX = async () => (await page.locator('#sidebar').boundingBox())?.x ?? null;

    assert.equal(await sidebarX(), 0);
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('sidebar')).position), 'static');
    assert.ok(await page.isHidden('#btn-open'));
    await page.click('#btn-collapse');
    await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().right <= 0);
    assert.ok(await page.isVisible('#btn-open'));
    await page.click('#btn-open');
    await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().x === 0);
    await page.click('#btn-collapse');

    // "sidebar-collapsed" is still set: at 800 the drawer is closed either way.
    await page.setViewportSize({ width: 800, height: 700 });
    await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().right <= 0);
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('sidebar')).position), 'fixed');
    assert.ok(await page.isVisible('#btn-open'));
    assert.ok(await page.isVisible('#btn-new2'));
    assert.ok(await page.isHidden('#overlay'));

    await page.click('#btn-open');
    await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().x === 0);
    assert.ok(await page.isVisible('#overlay'));
    const z = await page.evaluate(() => [getComputedStyle(document.getElementById('sidebar')).zIndex, getComputedStyle(document.getElementById('overlay')).zIndex]);
    assert.deepEqual(z, ['40', '30']);
    await shot(page, 'frame-drawer-800');
    await page.mouse.click(780, 400);
    await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().right <= 0);
    assert.ok(await page.isHidden('#overlay'));
    await page.context().close();
  });

  it('the pop-over: placed inside the window, closed by Escape, an outside click and a resize', async () => {
    const email = freshEmail('pop');
    await createUser(ctx.env, { email });
    const page = await newPage(ctx.browser, { viewport: { width: 390, height: 844 } });
    await signInThroughPage(page, ctx.env, email);
    await page.click('#btn-open');

    const closers = [
      async () => page.keyboard.press('Escape'),
      async () => page.mouse.click(380, 300),
      async () => page.setViewportSize({ width: 390, height: 800 }),
    ];
    for (const close of closers) {
      await page.click('#user-btn');
      const box = await page.locator('#popover').boundingBox();
      assert.ok(box.x >= 8 && box.x + box.width <= 390 - 8 + 0.5, `inside the window: ${JSON.stringify(box)}`);
      assert.ok(box.y >= 8);
      // A second click on the opener opens the menu afresh.
      await page.click('#user-btn');
      assert.equal(await page.locator('#popover').count(), 1);
      await close();
      await page.waitForFunction(() => !document.getElementById('popover'), null, { timeout: 2000 }).catch(() => {});
      assert.equal(await page.locator('#popover').count(), 0, `closed by ${closers.indexOf(close)}`);
      // The outside click fell on the drawer's dimming layer and closed the drawer too.
      if (!(await page.evaluate(() => document.body.classList.contains('sidebar-open')))) await page.click('#btn-open');
    }

    const placed = await page.evaluate(() => {
      const a = document.createElement('button');
      a.style.cssText = 'position:fixed;left:370px;top:820px;width:10px;height:10px';
      document.body.appendChild(a);
      let picked = null;
      let closed = 0;
      openPopover(a, popEntry('uno', 'Uno') + popEntry('dos', 'Dos', { disabled: true }), (act) => { picked = act; }, () => { closed += 1; });
      const r = document.getElementById('popover').getBoundingClientRect();
      document.querySelector('#popover [data-act="dos"]').click();
      const stillOpen = !!document.getElementById('popover');
      document.querySelector('#popover [data-act="uno"]').click();
      return { left: r.left, right: r.right, bottom: r.bottom, anchorTop: 820, picked, closed, stillOpen };
    });
    assert.ok(placed.right <= 390 - 8 + 0.5, 'ends 8 pixels inside the right edge');
    assert.ok(placed.bottom <= placed.anchorTop - 6 + 0.5, 'moved above an anchor near the bottom');
    assert.equal(placed.stillOpen, true, 'a disabled entry does nothing');
    assert.equal(placed.picked, 'uno');
    assert.equal(placed.closed, 1);
    await page.context().close();
  });

  it('screenshots: landing, card and app frame, light and dark, 1280 × 800 and 390 × 844', async () => {
    const email = freshEmail('shots');
    await createUser(ctx.env, { email, name: 'Lucía Pérez' });
    const schemes = ['light', 'dark'];
    const viewports = [{ width: 1280, height: 800 }, { width: 390, height: 844 }];
    const tag = (scheme, v) => `${scheme}-${v.width}x${v.height}`;
    const page = await newPage(ctx.browser, { reducedMotion: 'reduce' });
    // The theme follows the system as the page loads, so each scheme gets a fresh load.
    const loadIn = async (scheme, view) => {
      await page.emulateMedia({ colorScheme: scheme, reducedMotion: 'reduce' });
      await page.goto(ctx.env.url);
      await page.locator(view).waitFor({ state: 'visible' });
    };
    for (const scheme of schemes) {
      await loadIn(scheme, '#landing-view');
      for (const v of viewports) {
        await page.setViewportSize(v);
        await page.evaluate(() => showLanding());
        await shot(page, `landing-${tag(scheme, v)}`);
        await page.click('.ld-btn-main');
        await shot(page, `card-${tag(scheme, v)}`);
      }
    }
    await page.click('#tab-login');
    await page.fill('#auth-email', email);
    await page.fill('#auth-password', 'clave-segura-123');
    await page.click('#auth-submit');
    await page.locator('#app-view').waitFor({ state: 'visible' });
    for (const scheme of schemes) {
      await loadIn(scheme, '#app-view');
      await page.waitForFunction(() => document.getElementById('user-name').textContent === 'Lucía Pérez');
      for (const v of viewports) {
        await page.setViewportSize(v);
        await shot(page, `app-${tag(scheme, v)}`);
      }
    }
    assert.deepEqual(page.errors.filter((e) => !/Failed to load resource/.test(e)), []);
    await page.context().close();
  });
});
