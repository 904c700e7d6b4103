// The small driver that the shared flows are written against, and its two adapters: Playwright driving
// Chromium, and the W3C WebDriver protocol driving the desktop window through WebKitWebDriver. A flow only
// sees these operations, so one description of it runs in both engines:
//   goto(url) · reload() · url() · click(sel) · fill(sel, text) · press(sel, key) · setFiles(sel, paths)
//   evaluate(fn, arg) · waitForFunction(fn, arg, timeoutMs) · screenshot(name) · engine
// Selectors are CSS. `evaluate` and `waitForFunction` take a plain function of one argument that runs in
// the page (it may be async); what it returns must survive JSON.
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { ROOT } from '../support/server.mjs';

export const SHOTS_DIR = path.join(ROOT, 'test-results', 'screens');
export const WAIT_MS = 20000;
const POLL_MS = 50;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** The driver over a Playwright page. */
export function playwrightDriver(page) {
  return {
    engine: 'chromium',
    goto: (url) => page.goto(url).then(() => {}),
    reload: () => page.reload().then(() => {}),
    url: async () => page.url(),
    click: (sel) => page.click(sel),
    fill: (sel, text) => page.fill(sel, text),
    press: (sel, key) => page.press(sel, key),
    setFiles: (sel, paths) => page.setInputFiles(sel, paths),
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    waitForFunction: (fn, arg, timeoutMs = WAIT_MS) => page.waitForFunction(fn, arg, { timeout: timeoutMs, polling: POLL_MS })
      .then((h) => h.jsonValue()),
    async screenshot(name) {
      mkdirSync(SHOTS_DIR, { recursive: true });
      await page.screenshot({ path: path.join(SHOTS_DIR, `${name}.png`) });
    },
  };
}

// The W3C names of the keys a flow presses.
const KEYS = { Enter: '\uE007', Escape: '\uE00C', Tab: '\uE004' };

/**
 * A WebDriver session's client: `call(method, route, body)` answers the reply's `value` and throws the
 * driver's error (with its message) on a failed command.
 */
export function webdriverClient(base) {
  return async function call(method, route, body) {
    const r = await fetch(base + route, {
      method, headers: { 'Content-Type': 'application/json; charset=utf-8' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const reply = await r.json();
    if (!r.ok || (reply.value && reply.value.error)) {
      const v = reply.value ?? {};
      const e = new Error(`WebDriver ${method} ${route}: ${v.error ?? r.status}: ${v.message ?? ''}`);
      e.code = v.error;
      throw e;
    }
    return reply.value;
  };
}

// Runs a flow's page function and hands back its result, or its exception as a value the runner throws.
const ASYNC_WRAPPER = (src) => `const done = arguments[arguments.length - 1];
Promise.resolve().then(() => (${src})(arguments[0]))
  .then((value) => done({ ok: true, value: value === undefined ? null : value }),
        (e) => done({ ok: false, error: String(e && e.stack || e) }));`;

// What an element can be while the page is still drawing it: Playwright waits these out on its own.
const NOT_YET = new Set(['no such element', 'element not interactable', 'element click intercepted',
  'stale element reference']);

/** The driver over the session `sessionId` of the WebDriver server at `base` (http://127.0.0.1:PORT). */
export function webdriverDriver(base, sessionId) {
  const call = webdriverClient(base);
  const s = `/session/${sessionId}`;
  const find = async (sel) => {
    const el = await call('POST', `${s}/element`, { using: 'css selector', value: sel });
    return Object.values(el)[0];
  };
  // Finds the element afresh and acts on it, again while it is not there or not ready for a user.
  const onElement = async (sel, act) => {
    const end = Date.now() + WAIT_MS;
    for (;;) {
      try {
        return await act(await find(sel));
      } catch (e) {
        if (!NOT_YET.has(e.code) || Date.now() > end) throw e;
        await sleep(POLL_MS);
      }
    }
  };
  const evaluate = async (fn, arg) => {
    const r = await call('POST', `${s}/execute/async`, { script: ASYNC_WRAPPER(fn.toString()), args: [arg ?? null] });
    if (!r.ok) throw new Error(`page script failed: ${r.error}`);
    return r.value;
  };
  return {
    engine: 'webkit',
    session: s,
    call,
    goto: (url) => call('POST', `${s}/url`, { url }),
    reload: () => call('POST', `${s}/refresh`, {}),
    url: () => call('GET', `${s}/url`),
    click: (sel) => onElement(sel, (id) => call('POST', `${s}/element/${id}/click`, {})),
    fill: (sel, text) => onElement(sel, async (id) => {
      await call('POST', `${s}/element/${id}/clear`, {});
      if (text) await call('POST', `${s}/element/${id}/value`, { text });
    }),
    press: (sel, key) => onElement(sel, (id) => call('POST', `${s}/element/${id}/value`, { text: KEYS[key] ?? key })),
    setFiles: (sel, paths) => onElement(sel, (id) => call('POST', `${s}/element/${id}/value`, { text: paths.join('\n') })),
    evaluate,
    async waitForFunction(fn, arg, timeoutMs = WAIT_MS) {
      const end = Date.now() + timeoutMs;
      for (;;) {
        const v = await evaluate(fn, arg);
        if (v) return v;
        if (Date.now() > end) throw new Error(`timed out after ${timeoutMs} ms waiting for: ${fn.toString().slice(0, 200)}`);
        await sleep(POLL_MS);
      }
    },
    async screenshot(name) {
      mkdirSync(SHOTS_DIR, { recursive: true });
      writeFileSync(path.join(SHOTS_DIR, `${name}.png`), Buffer.from(await call('GET', `${s}/screenshot`), 'base64'));
    },
  };
}
