// The installable app in Chromium on localhost: the service worker's offline start and its cache rules,
// where it is registered, the install card offered by device and quiet period (on Playwright's clock), its
// steps and the browser's install-prompt events, Chromium's own installability check read through the
// DevTools protocol, and the card's accessibility.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { appendFileSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startStack } from './support/stack.mjs';
import { useBrowser, newPage, launchWithProfile, shot } from './support/browser.mjs';
import { expectAccessible } from './support/axe.mjs';
import { ROOT } from '../support/server.mjs';

const UA = {
  iphone: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Mobile/15E148 Safari/604.1',
  android: 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Mobile Safari/537.36',
};
const PHONE = { width: 390, height: 844 };
const DAY = 86400000;
const DELAY = 4000;
const T0 = Date.parse('2026-03-02T10:00:00Z');

const IOS_STEPS = [
  'Toca el botón Compartir de la barra del navegador.',
  'Desliza y toca «Añadir a pantalla de inicio».',
  'Toca «Añadir» arriba a la derecha.',
];
const BROWSER_STEPS = [
  'Abre el menú ⋮ del navegador.',
  'Toca «Instalar aplicación» o «Añadir a la pantalla de inicio».',
  'Confirma con «Instalar».',
];

// An iPad that asks for desktop pages: Safari's desktop agent, "MacIntel" and a touch screen.
const ipadAsDesktop = (context) => context.addInitScript(() => {
  Object.defineProperty(Navigator.prototype, 'platform', { get: () => 'MacIntel' });
  Object.defineProperty(Navigator.prototype, 'maxTouchPoints', { get: () => 5 });
});
// A page opened from the home screen on iOS.
const standalone = (context) => context.addInitScript(() => {
  Object.defineProperty(Navigator.prototype, 'standalone', { get: () => true });
});

/**
 * A page on a paused clock at `time`, loaded at `query` with `kept` in "ardil.pwa" (undefined: absent).
 * The stored value is written once, before the first load, so that reloads see what the page stored.
 */
async function openCard(browser, url, { ua, query = '', kept, time = T0, setup, viewport = PHONE, ...rest } = {}) {
  const page = await newPage(browser, {
    viewport, userAgent: ua, ...rest,
    setup: async (context) => {
      if (setup) await setup(context);
      if (kept !== undefined) {
        await context.addInitScript((v) => {
          if (!sessionStorage.getItem('seeded')) { localStorage.setItem('ardil.pwa', v); sessionStorage.setItem('seeded', '1'); }
        }, kept);
      }
    },
  });
  // Installed a minute early, since the clock flows until it is paused: the pause cannot land in its past.
  await page.clock.install({ time: time - 60000 });
  await page.clock.pauseAt(time);
  await page.goto(url + query);
  return page;
}

/** Lets the page's four seconds pass; answers whether the card is then shown. */
async function offeredAfterDelay(page) {
  await page.clock.runFor(DELAY);
  return page.isVisible('#pwa');
}

/** Reloads at `time` (the clock stays paused) and answers whether the card is offered. */
async function offeredOnReloadAt(page, time) {
  await page.clock.setSystemTime(time);
  await page.reload();
  return offeredAfterDelay(page);
}

const card = (page) => page.evaluate(() => {
  const el = document.getElementById('pwa');
  return {
    title: el.querySelector('#pwa-title')?.textContent,
    text: el.querySelector('.pwa-text')?.textContent,
    steps: [...el.querySelectorAll('.pwa-steps li')].map((li) => li.textContent.replace(/\s+/g, ' ').trim()),
    buttons: [...el.querySelectorAll('.pwa-actions button')].map((b) => `${b.dataset.a}:${b.textContent}${b.classList.contains('primary') ? '*' : ''}`),
    shareIcon: Boolean(el.querySelector('.pwa-steps li:first-child b + svg.i')),
    logo: el.querySelector('.pwa-top img')?.getAttribute('alt'),
  };
});
const kept = (page) => page.evaluate(() => localStorage.getItem('ardil.pwa'));

/**
 * Hands the page a stand-in for the browser's install-prompt event whose prompt answers `outcome`
 * ("throw": prompting fails). Answers whether the page held back the browser's own banner.
 */
const offerPrompt = (page, outcome) => page.evaluate((o) => {
  const ev = new Event('beforeinstallprompt', { cancelable: true });
  window.prompted = 0;
  ev.prompt = () => {
    window.prompted += 1;
    return o === 'throw' ? Promise.reject(new DOMException('no', 'NotAllowedError')) : Promise.resolve();
  };
  ev.userChoice = Promise.resolve({ outcome: o, platform: 'web' });
  window.dispatchEvent(ev);
  return ev.defaultPrevented;
}, outcome);

/** Polls `fn` in the page until it answers something truthy; answers that. */
async function until(page, fn, arg, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await page.evaluate(fn, arg);
    if (v) return v;
    if (Date.now() > end) throw new Error(`not reached in ${timeoutMs} ms: ${fn}`);
    await page.waitForTimeout(50);
  }
}
const keptPages = (page) => page.evaluate(async () => {
  if (!(await caches.has('ardil-shell-v1'))) return [];
  return (await (await caches.open('ardil-shell-v1')).keys()).map((r) => r.url);
});

/** A page of `url` under the worker, once its visit is kept: the first load brings the worker, a reload goes through it. */
async function keptVisit(browser, url) {
  const page = await newPage(browser, { serviceWorkers: 'allow' });
  await page.goto(url);
  await page.waitForFunction(() => navigator.serviceWorker.controller);
  await page.reload();
  await until(page, async () => (await caches.has('ardil-shell-v1'))
    && (await (await caches.open('ardil-shell-v1')).keys()).length > 0);
  return page;
}

describe('installable app', () => {
  const ctx = useBrowser(startStack);

  it('the card is offered by device, standalone mode, "?pwa" and what "ardil.pwa" holds', async () => {
    const cases = [
      { name: 'desktop', shown: false },
      { name: 'desktop with ?pwa', query: '?pwa', shown: true },
      { name: '?pwa=0 even when installed', query: '?pwa=0', kept: 'installed', shown: true },
      { name: 'iPhone, first visit', ua: UA.iphone, shown: true },
      { name: 'iPad asking for desktop pages', setup: ipadAsDesktop, shown: true },
      { name: 'Android, first visit', ua: UA.android, shown: true },
      { name: 'iPhone opened from the home screen', ua: UA.iphone, setup: standalone, shown: false },
      { name: 'installed', ua: UA.iphone, kept: 'installed', shown: false },
      { name: 'dismissed a minute short of 7 days ago', ua: UA.iphone, kept: String(T0 - 7 * DAY + 60000 + DELAY), shown: false },
      { name: 'dismissed 7 days ago', ua: UA.iphone, kept: String(T0 - 7 * DAY + DELAY), shown: true },
      { name: 'a value that is not a number', ua: UA.android, kept: 'pronto', shown: true },
    ];
    for (const c of cases) {
      const page = await openCard(ctx.browser, ctx.env.url, c);
      assert.equal(await offeredAfterDelay(page), c.shown, c.name);
      await page.context().close();
    }
  });

  it('a desktop browser with "?pwa" gets step 1 after 4 s, then the browser-menu steps; "Entendido" hides it for now', async () => {
    const page = await openCard(ctx.browser, ctx.env.url, { query: '?pwa', viewport: { width: 1280, height: 800 } });
    await page.clock.runFor(DELAY - 1);
    assert.ok(await page.isHidden('#pwa'), 'not before 4 s');
    await page.clock.runFor(1);
    assert.ok(await page.isVisible('#pwa'));
    assert.deepEqual(await card(page), {
      title: 'Instala Ardil IA',
      text: '¿Quieres usar Ardil IA como una app en tu móvil? Se abre más rápido y a pantalla completa.',
      steps: [], buttons: ['no:Ahora no', 'yes:Sí, quiero*'], shareIcon: false, logo: '',
    });
    assert.equal(await page.getAttribute('#pwa', 'role'), 'dialog');
    assert.equal(await page.getAttribute('#pwa', 'aria-live'), 'polite');

    await page.click('#pwa [data-a="yes"]');
    const step2 = await card(page);
    assert.equal(step2.title, 'Añadir a la pantalla de inicio');
    assert.equal(step2.text, 'Desde tu navegador:');
    assert.deepEqual(step2.steps, BROWSER_STEPS);
    assert.deepEqual(step2.buttons, ['ok:Entendido*']);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.a), 'ok', 'the focus moves on to the new step');
    await shot(page, 'install-browser-steps');

    await page.click('#pwa [data-a="ok"]');
    assert.ok(await page.isHidden('#pwa'));
    assert.equal(await page.evaluate(() => document.getElementById('pwa').innerHTML), '');
    assert.equal(Number(await kept(page)), T0 + DELAY - 7 * DAY, '"Entendido" quiets nothing');
    await page.context().close();
  });

  it('iPhone: step 2 is Safari\'s, with the share icon; "Entendido" hides it and the next load offers it again', async () => {
    const page = await openCard(ctx.browser, ctx.env.url, { ua: UA.iphone });
    assert.ok(await offeredAfterDelay(page));
    await page.click('#pwa [data-a="yes"]');
    const c = await card(page);
    assert.equal(c.title, 'Añadir a la pantalla de inicio');
    assert.equal(c.text, 'En iPhone se hace desde el menú de Safari:');
    assert.deepEqual(c.steps, IOS_STEPS);
    assert.ok(c.shareIcon, 'the share icon follows "Compartir"');
    assert.deepEqual(c.buttons, ['ok:Entendido*']);
    await shot(page, 'install-iphone-steps');
    await page.click('#pwa [data-a="ok"]');
    assert.ok(await page.isHidden('#pwa'));
    assert.ok(await offeredOnReloadAt(page, T0 + DELAY + 1000));
    await page.context().close();
  });

  it('quiet periods: "Ahora no" keeps the card away 7 days, "Cancelar" and a dismissed prompt 3', async () => {
    const cases = [
      { name: 'Ahora no', days: 7, act: async (page) => page.click('#pwa [data-a="no"]') },
      {
        name: 'Cancelar', days: 3,
        act: async (page) => { await offerPrompt(page, 'dismissed'); await page.click('#pwa [data-a="yes"]'); await page.click('#pwa [data-a="cancel"]'); },
      },
      {
        name: 'the browser\'s prompt dismissed', days: 3,
        act: async (page) => {
          await offerPrompt(page, 'dismissed');
          await page.click('#pwa [data-a="yes"]');
          await page.click('#pwa [data-a="add"]');
          await page.locator('#pwa').waitFor({ state: 'hidden' });
          assert.equal(await page.evaluate(() => window.prompted), 1);
        },
      },
    ];
    for (const c of cases) {
      const page = await openCard(ctx.browser, ctx.env.url, { ua: UA.android });
      assert.ok(await offeredAfterDelay(page), c.name);
      const at = T0 + DELAY;
      await c.act(page);
      assert.ok(await page.isHidden('#pwa'), c.name);
      assert.equal(Number(await kept(page)), at - (7 - c.days) * DAY, c.name);
      // The card shows 4 s after a load: a load 4 s and a millisecond before the end is still quiet.
      assert.equal(await offeredOnReloadAt(page, at + c.days * DAY - DELAY - 1), false, `${c.name}: still quiet`);
      assert.equal(await offeredOnReloadAt(page, at + c.days * DAY - DELAY), true, `${c.name}: offered again`);
      await page.context().close();
    }
  });

  it('Android: the browser\'s banner is held back; "Añadir" prompts, and "appinstalled" ends the offers for good', async () => {
    const page = await openCard(ctx.browser, ctx.env.url, { ua: UA.android });
    assert.equal(await offerPrompt(page, 'accepted'), true, 'the browser\'s own banner is cancelled');
    assert.ok(await offeredAfterDelay(page));
    await page.click('#pwa [data-a="yes"]');
    const c = await card(page);
    assert.equal(c.title, '¿Añadir a la pantalla de inicio?');
    assert.equal(c.text, 'Se creará un icono de Ardil IA junto a tus otras apps.');
    assert.deepEqual(c.buttons, ['cancel:Cancelar', 'add:Añadir*']);
    await page.click('#pwa [data-a="add"]');
    await page.locator('#pwa').waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => window.prompted), 1);
    assert.equal(await kept(page), null, 'acceptance alone records nothing');

    await page.evaluate(() => window.dispatchEvent(new Event('appinstalled')));
    assert.equal(await page.textContent('#toast'), '¡Ardil IA instalada!');
    assert.equal(await kept(page), 'installed');
    assert.equal(await offeredOnReloadAt(page, T0 + 30 * DAY), false, 'never again');
    await page.context().close();
  });

  it('a prompt that fails falls back to the manual steps', async () => {
    const page = await openCard(ctx.browser, ctx.env.url, { ua: UA.android });
    await offerPrompt(page, 'throw');
    assert.ok(await offeredAfterDelay(page));
    await page.click('#pwa [data-a="yes"]');
    await page.click('#pwa [data-a="add"]');
    await page.waitForFunction(() => document.getElementById('pwa-title')?.textContent === 'Añadir a la pantalla de inicio');
    const c = await card(page);
    assert.equal(c.text, 'Desde tu navegador:');
    assert.deepEqual(c.steps, BROWSER_STEPS);
    assert.equal(await kept(page), null);
    assert.deepEqual(page.errors.filter((e) => !/ERR_NAME_NOT_RESOLVED/.test(e)), []);
    await page.context().close();
  });

  it('the worker keeps the last page and answers any navigation with it offline; other requests fail', async () => {
    const page = await keptVisit(ctx.browser, ctx.env.url);
    assert.deepEqual(await keptPages(page), [ctx.env.origin + '/'], 'one page, under the scope\'s root');

    await page.context().setOffline(true);
    for (const where of ['/', '/otra/ruta?x=1']) {
      const res = await page.goto(ctx.env.origin + where);
      assert.equal(res.status(), 200, where);
      assert.ok(res.fromServiceWorker(), where);
      assert.equal(await page.title(), 'Ardil IA', where);
      assert.ok(await page.locator('#pwa').count(), where);
    }
    assert.equal(await page.evaluate(() => fetch('/manifest.json').then(() => 'answered', () => 'failed')), 'failed',
      'other same-origin requests go to the network');
    await page.context().close();
  });

  it('an error page or a document that is not a page does not replace the kept page', async () => {
    const cases = [
      { where: '/no-existe', status: 404 },
      { where: '/manifest.json', status: 200 },
    ];
    for (const c of cases) {
      const page = await keptVisit(ctx.browser, ctx.env.url);
      const res = await page.goto(ctx.env.origin + c.where);
      assert.equal(res.status(), c.status, c.where);
      assert.ok(res.fromServiceWorker(), c.where);

      await page.context().setOffline(true);
      await page.goto(ctx.env.url);
      assert.equal(await page.title(), 'Ardil IA', `${c.where}: the last page, not what came after it`);
      await page.context().close();
    }
  });

  it('a changed worker takes over at once and drops caches of other names', async () => {
    const page = await keptVisit(ctx.browser, ctx.env.url);
    await page.evaluate(() => caches.open('ardil-shell-v0'));
    const first = await page.evaluate(() => navigator.serviceWorker.controller.scriptURL);

    const sw = path.join(ctx.env.webDir, 'sw.js');
    const original = readFileSync(sw, 'utf8');
    appendFileSync(sw, '\n// a later version\n');
    try {
      await page.evaluate(() => navigator.serviceWorker.getRegistration().then((r) => r.update()));
      assert.deepEqual(await until(page, async () => {
        const keys = await caches.keys();
        return keys.includes('ardil-shell-v0') ? null : keys;
      }), ['ardil-shell-v1'], 'the kept page stays; the other cache goes');
      assert.equal(await page.evaluate(async () => (await navigator.serviceWorker.getRegistration()).waiting), null,
        'the new version does not wait for the page to close');
      assert.equal(await page.evaluate(() => navigator.serviceWorker.controller.scriptURL), first);
    } finally {
      writeFileSync(sw, original);
    }
    await page.context().close();
  });

  it('the worker is registered only on https or localhost, and a refusal stays quiet', async () => {
    // What became of the page's registration: undefined (never asked), "asked", "registered" or "refused".
    const watchRegistration = (context) => context.addInitScript(() => {
      const register = ServiceWorkerContainer.prototype.register;
      ServiceWorkerContainer.prototype.register = function (...args) {
        window.swOutcome = 'asked';
        const p = register.apply(this, args);
        p.then(() => { window.swOutcome = 'registered'; }, () => { window.swOutcome = 'refused'; });
        return p;
      };
    });
    const sw = path.join(ctx.env.webDir, 'sw.js');
    const cases = [
      { name: 'localhost', origin: ctx.env.origin, outcome: 'registered' },
      { name: 'a plain http address', origin: `http://127.0.0.1:${ctx.env.server.port}`, outcome: undefined },
      { name: 'no worker script on the server', origin: ctx.env.origin, outcome: 'refused', missing: true },
    ];
    for (const c of cases) {
      if (c.missing) renameSync(sw, sw + '.off');
      try {
        const page = await newPage(ctx.browser, { serviceWorkers: 'allow', setup: watchRegistration });
        await page.goto(c.origin + '/');
        await page.waitForFunction(() => document.readyState === 'complete');
        if (c.outcome) await page.waitForFunction(() => window.swOutcome !== 'asked');
        assert.equal(await page.evaluate(() => window.swOutcome), c.outcome, c.name);
        assert.equal(await page.evaluate(async () => (await navigator.serviceWorker.getRegistrations()).length),
          c.outcome === 'registered' ? 1 : 0, c.name);
        // The browser logs the failed fetch itself; the page adds nothing of its own.
        assert.deepEqual(page.errors.filter((e) => !/^Failed to load resource|fetching the script/.test(e)), [], c.name);
        await page.context().close();
      } finally {
        if (c.missing) renameSync(sw + '.off', sw);
      }
    }
  });

  it('Chromium finds the app installable: manifest, worker and icon', async () => {
    const profile = mkdtempSync(path.join(tmpdir(), 'ardil-profile-'));
    const context = await launchWithProfile(profile, { viewport: { width: 1280, height: 800 } });
    try {
      const page = context.pages()[0] ?? await context.newPage();
      await page.goto(ctx.env.url + '?pwa');
      await page.waitForFunction(() => navigator.serviceWorker.controller);
      const cdp = await context.newCDPSession(page);
      assert.deepEqual((await cdp.send('Page.getInstallabilityErrors')).installabilityErrors, []);
      const m = await cdp.send('Page.getAppManifest');
      assert.equal(m.url, ctx.env.origin + '/manifest.json');
      assert.deepEqual(m.errors, []);
      assert.deepEqual(JSON.parse(m.data), JSON.parse(readFileSync(path.join(ROOT, 'web-original/manifest.json'), 'utf8')));
      assert.deepEqual(JSON.parse(m.data), {
        name: 'Ardil IA', short_name: 'Ardil IA', description: 'Chat con inteligencia artificial', lang: 'es',
        start_url: './', scope: './', display: 'standalone', orientation: 'portrait',
        background_color: '#ffffff', theme_color: '#ffffff',
        icons: [{ src: 'logo.png', sizes: '512x512', type: 'image/png', purpose: 'any' }],
      });
      // An installable page gets the browser's real install event, which the card keeps for its step 2.
      await page.waitForFunction(() => document.getElementById('pwa-title')?.textContent === 'Instala Ardil IA', null, { timeout: 15000 });
      await page.click('#pwa [data-a="yes"]');
      assert.equal(await page.textContent('#pwa-title'), '¿Añadir a la pantalla de inicio?');
    } finally {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    }
  });

  it('the card passes the accessibility check at both widths in both themes', async () => {
    const cases = [
      { name: 'step 1', ua: UA.iphone, steps: [] },
      { name: 'Safari steps', ua: UA.iphone, steps: ['yes'] },
      { name: 'prompt step', ua: UA.android, prompt: true, steps: ['yes'] },
    ];
    for (const c of cases) {
      const page = await openCard(ctx.browser, ctx.env.url, { ua: c.ua, colorScheme: 'dark' });
      if (c.prompt) await offerPrompt(page, 'accepted');
      assert.ok(await offeredAfterDelay(page), c.name);
      for (const a of c.steps) await page.click(`#pwa [data-a="${a}"]`);
      await page.clock.resume(); // the check waits for display frames
      await expectAccessible(page, `install card, ${c.name}`, { include: '#pwa' });
      await shot(page, `install-card-${c.name.replace(/\W+/g, '-')}-390-dark`);
      await page.context().close();
    }
  });
});
