// Headless Chromium for the browser tests: Debian's own binary driven by playwright-core (nothing is ever
// downloaded), pages that may only reach loopback, the page's console errors collected, and screenshots;
// also the hooks that give a describe block its stack and its browser.
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { ROOT } from '../../support/server.mjs';

export const CHROMIUM = process.env.ARDIL_CHROMIUM ?? '/usr/bin/chromium';
export const SHOTS_DIR = path.join(ROOT, 'test-results', 'screens');

// Names other than loopback do not resolve, so outside hosts (web fonts, favicons, a CDN) fail at once,
// as on a machine without internet, without intercepting every request.
const ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1'];

/** One browser per test file; close it in an `after` hook. */
export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, args: ARGS });
}

/**
 * A browser with a profile on disk (`userDataDir`) instead of the off-the-record contexts of
 * `launchBrowser`: what only a real profile has, such as the installability check. Close it when done.
 */
export function launchWithProfile(userDataDir, opts = {}) {
  return chromium.launchPersistentContext(userDataDir, { executablePath: CHROMIUM, args: ARGS, ...opts });
}

/**
 * Registers the `before` and `after` hooks of the calling describe block: `start()` (startStack,
 * startChatStack…: anything with a stop()) and one browser are started before its tests and both are
 * stopped after them, the browser first. Returns { env, browser }, filled in once `before` has run.
 */
export function useBrowser(start) {
  const ctx = { env: undefined, browser: undefined };
  before(async () => {
    ctx.env = await start();
    ctx.browser = await launchBrowser();
  });
  after(async () => {
    await ctx.browser?.close();
    await ctx.env?.stop();
  });
  return ctx;
}

/**
 * A fresh context and page. Options: viewport {width, height} (1280 × 800), colorScheme "light"|"dark",
 * reducedMotion "reduce"|"no-preference", storage { key: value } put into local storage before any script
 * of the page runs, locale (the browser's language), userAgent, serviceWorkers "allow" (blocked unless
 * asked for), setup(context) awaited before the page opens (init scripts such as stand-ins for platform
 * services). The page's errors land in `page.errors`.
 */
export async function newPage(browser, opts = {}) {
  const context = await browser.newContext({
    viewport: opts.viewport ?? { width: 1280, height: 800 },
    colorScheme: opts.colorScheme ?? 'light',
    reducedMotion: opts.reducedMotion ?? 'no-preference',
    serviceWorkers: opts.serviceWorkers ?? 'block',
    ...(opts.locale ? { locale: opts.locale } : {}),
    ...(opts.userAgent ? { userAgent: opts.userAgent } : {}),
  });
  if (opts.setup) await opts.setup(context);
  if (opts.storage) {
    await context.addInitScript((entries) => {
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, opts.storage);
  }
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') page.errors.push(m.text()); });
  return page;
}

/** Waits for `n` display frames of the page: any loop that draws once a frame has drawn by then. */
export function frames(page, n) {
  return page.evaluate((k) => new Promise((done) => {
    const step = () => (--k > 0 ? requestAnimationFrame(step) : done());
    requestAnimationFrame(step);
  }), n);
}

/** Saves a screenshot under test-results/screens/ and returns its path. */
export async function shot(page, name, opts = {}) {
  mkdirSync(SHOTS_DIR, { recursive: true });
  const file = path.join(SHOTS_DIR, `${name}.png`);
  await page.screenshot({ path: file, fullPage: false, ...opts });
  return file;
}
