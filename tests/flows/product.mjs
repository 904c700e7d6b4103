// The product's core flows, described once and run in both engines (Chromium through Playwright in
// tests/e2e/flows.test.mjs, the desktop window's WebKitGTK through WebDriver in tests/desktop): landing,
// registration with the code from the message hook, a chat turn typed out as Markdown, the sources chip
// and an outside link handed on, an attachment, a reload that keeps session and chat, the theme before the
// first paint, the user menu and signing out. The steps run in order and build on each other, like one
// user's session; each step is one test, so a failure names its step, and none may leave a script error.
//
// A step gets { d, stack, fake, files, expectOpened(url, action), clipboardText() }: the driver
// (./drivers.mjs), the stack and the fake chat service (tests/e2e/support), a folder for files to attach,
// the engine's way of proving that `action` hands the outside address `url` on (a new browsing context in
// Chromium, the system's default handler in the desktop), and what the clipboard holds (the browser's, or
// the X server's).
import assert from 'node:assert/strict';
import { writeFileSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { freshEmail } from '../e2e/support/stack.mjs';
import { PASSWORD } from '../e2e/support/accounts.mjs';
import { PNG } from '../e2e/support/fake-chat.mjs';
import { recordRootAtBody } from '../e2e/support/first-paint.mjs';

// ---- what runs in the page ----
const isVisible = (sel) => {
  const el = document.querySelector(sel);
  return !!el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
};
const textOf = (sel) => document.querySelector(sel)?.textContent ?? null;

const visible = (d, sel, timeoutMs) => d.waitForFunction(isVisible, sel, timeoutMs);
const hidden = (d, sel) => d.waitForFunction((s) => {
  const el = document.querySelector(s);
  return !el || el.getClientRects().length === 0;
}, sel);
const text = (d, sel) => d.evaluate(textOf, sel);
/** Waits until the list shows `n` replies, the newest drawn in full. */
const replies = (d, n) => d.waitForFunction((k) => document.querySelectorAll('#messages .msg.assistant .content').length === k
  && !document.querySelector('#messages .msg.live'), n);

// A reply long enough to be typed out over a few seconds and to overflow the message list.
const MARKDOWN_REPLY = '## Plan de viaje\n\nTres días en **Sevilla**, sin prisas:\n\n'
  + Array.from({ length: 30 }, (_, k) => `${k + 1}. Paseo ${k + 1} por el barrio, con una parada para *tapas* y agua.`).join('\n')
  + '\n\nUsa `mapas` sin conexión.';
const SOURCES = [
  { url: 'https://www.visitasevilla.es/que-ver', title: 'Visita Sevilla' },
  { url: 'https://www.andalucia.org/es/sevilla', title: 'Andalucía' },
];
const SEARCHED_REPLY = 'El Alcázar abre a las 9:30.';

/**
 * Keeps every uncaught script error and unhandled rejection of the page in session storage (which a
 * reload keeps), under a key of its own.
 */
function recordPageErrors() {
  const keep = (what) => {
    const list = JSON.parse(sessionStorage.getItem('flows.errors') || '[]');
    list.push(`${location.pathname}: ${what}`);
    sessionStorage.setItem('flows.errors', JSON.stringify(list));
  };
  addEventListener('error', (e) => keep(e.message));
  addEventListener('unhandledrejection', (e) => keep(`unhandled rejection: ${e.reason && e.reason.stack || e.reason}`));
}

/**
 * The page at /flows.html with the recorders above run before anything else in it: what init scripts do
 * in Chromium, possible in any engine. Same origin and the same files, so it shares the page's storage.
 */
function pageWithRecorders(stack) {
  const html = readFileSync(path.join(stack.webDir, 'index.html'), 'utf8');
  const at = html.indexOf('<head>') + '<head>'.length;
  const first = `<script>(${recordRootAtBody})();(${recordPageErrors})();</script>`;
  writeFileSync(path.join(stack.webDir, 'flows.html'), `${html.slice(0, at)}\n${first}${html.slice(at)}`);
  return new URL('flows.html', stack.url).href;
}

/** Where the flows open the page: its copy with the recorders, made once per run. */
const startOf = (ctx) => {
  ctx.start ??= pageWithRecorders(ctx.stack);
  return ctx.start;
};

/** The page's script errors so far (and none from now on). */
const pageErrors = (d) => d.evaluate(() => {
  const list = JSON.parse(sessionStorage.getItem('flows.errors') || '[]');
  sessionStorage.removeItem('flows.errors');
  return list;
});

const STEPS = [
  {
    name: 'the theme and accent chosen before are set before the first paint',
    async run(ctx) {
      const { d } = ctx;
      const probe = startOf(ctx);
      await d.goto(probe);
      for (const c of [
        { storage: { 'ardil.theme': 'dark', 'ardil.accent': 'violet' }, at: { theme: 'dark', accent: 'violet' }, bg: '#17181c' },
        { storage: { 'ardil.theme': 'light', 'ardil.accent': 'green' }, at: { theme: 'light', accent: 'green' }, bg: '#ffffff' },
      ]) {
        await d.evaluate((entries) => {
          localStorage.clear();
          for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
        }, c.storage);
        await d.goto(probe);
        const at = await d.waitForFunction(() => document.readyState === 'complete' && window.__atBody);
        assert.deepEqual(at, c.at, JSON.stringify(c.storage));
        assert.equal(await d.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--bg').trim()), c.bg);
      }
      await d.evaluate(() => localStorage.clear());
    },
  },
  {
    name: 'landing → "Empezar" → register → the code from the message hook → the app',
    async run(ctx) {
      const { d, stack } = ctx;
      const email = freshEmail(`flow${d.engine}`);
      await d.goto(startOf(ctx));
      await visible(d, '#landing-view');
      await d.screenshot(`flows-${d.engine}-landing`);
      await d.click('.ld-btn-main');
      await visible(d, '#auth-view');
      assert.equal(await d.evaluate(() => document.getElementById('tab-register').getAttribute('aria-selected')), 'true');
      await d.fill('#auth-name', 'lucía Pérez');
      await d.fill('#auth-email', email);
      await d.fill('#auth-password', PASSWORD);
      await d.click('#auth-submit');
      await visible(d, '#otp-form');
      assert.equal(await text(d, '#auth-sub'), `Introduce el código que hemos enviado a ${email}.`);
      await d.fill('#otp-code', await stack.nextCode(email));
      await d.click('#otp-submit');
      await visible(d, '#app-view');
      await d.waitForFunction(() => document.getElementById('user-name').textContent === 'lucía Pérez');
      assert.equal(await text(d, '#user-email'), email);
      assert.equal(await text(d, '#user-avatar'), 'L');
      assert.equal(await d.evaluate(() => document.getElementById('landing-view').hidden), true);
    },
  },
  {
    name: 'a chat turn: the Markdown reply is typed out, stored and followed to the bottom',
    async run(ctx) {
      const { d, fake } = ctx;
      await d.waitForFunction(() => document.querySelector('#chat-list :is(.chat-item, .list-empty)'));
      fake.respond({ json: { reply: MARKDOWN_REPLY, searched: false } });
      const req = fake.nextRequest();
      await d.fill('#input', 'Planifica tres días en Sevilla');
      await d.press('#input', 'Enter');
      assert.equal((await req).body.message, 'Planifica tres días en Sevilla');
      // Seen while it grows: a live reply with part of the text.
      const partial = await d.waitForFunction(() => {
        const live = document.querySelector('#messages .msg.assistant.live .content');
        return live && live.textContent.length > 0 && { len: live.textContent.length };
      });
      await replies(d, 1);
      const done = await d.evaluate(() => document.querySelector('#messages .msg.assistant .content').textContent.length);
      assert.ok(partial.len < done, `typed out: ${partial.len} of ${done} characters seen first`);
      assert.equal(await d.evaluate(() => {
        const c = document.querySelector('#messages .msg.assistant .content');
        return [c.querySelector('h2')?.textContent, c.querySelector('strong')?.textContent, c.querySelectorAll('ol li').length,
          c.querySelector('code')?.textContent].join('|');
      }), 'Plan de viaje|Sevilla|30|mapas');
      // The list follows the reply as it grows.
      await d.waitForFunction(() => {
        const s = document.getElementById('scroll');
        return s.scrollHeight > s.clientHeight && s.scrollHeight - s.scrollTop - s.clientHeight < 4;
      });
      assert.equal(await text(d, '#chat-list .chat-item.active .chat-open'), 'Planifica tres días en Sevilla');
      await d.screenshot(`flows-${d.engine}-turn`);
      // "Copiar" puts the reply's text on the clipboard and says so with its tick.
      await d.click('#messages .msg.assistant [data-copy]');
      await d.waitForFunction(() => {
        const tick = document.createElement('div');
        tick.innerHTML = icon('check');
        return document.querySelector('#messages .msg.assistant [data-copy]').innerHTML === tick.innerHTML;
      });
      assert.equal(await ctx.clipboardText(), MARKDOWN_REPLY);
    },
  },
  {
    name: 'a searched reply shows the sources chip; an outside source link is handed on',
    async run(ctx) {
      const { d, fake } = ctx;
      fake.respond({ json: { reply: SEARCHED_REPLY, searched: true, sources: SOURCES } });
      await d.fill('#input', '¿A qué hora abre el Alcázar?');
      await d.press('#input', 'Enter');
      await replies(d, 2);
      await visible(d, '.src-chip');
      assert.equal(await d.evaluate(() => document.querySelector('.src-chip').getAttribute('aria-label')), 'Ver 2 fuentes');
      await d.click('.src-chip');
      await visible(d, '#src-panel');
      // Until a site icon has arrived (here it never does), what shows at its place is the host's letter.
      assert.deepEqual(await d.evaluate(() => [...document.querySelectorAll('#src-list .fav')].map((f) => {
        const r = f.getBoundingClientRect();
        const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return top === f || (top.parentElement === f && top.naturalWidth > 0) ? f.dataset.l : `covered by ${top.outerHTML}`;
      })), ['v', 'a']);
      // An icon that does arrive (the page's own logo standing in for the favicon service) covers the letter.
      await d.evaluate(() => {
        const img = document.createElement('img');
        Object.assign(img, { alt: '', loading: 'lazy', src: 'logo.png' });
        document.querySelector('#src-list .fav').replaceChildren(img);
      });
      await d.waitForFunction(() => {
        const f = document.querySelector('#src-list .fav');
        const r = f.getBoundingClientRect();
        return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === f.querySelector('img');
      });
      assert.deepEqual(await d.evaluate(() => [...document.querySelectorAll('#src-list .src-item')]
        .map((a) => [a.href, a.target])), SOURCES.map((s) => [s.url, '_blank']));
      await d.screenshot(`flows-${d.engine}-sources`);
      await ctx.expectOpened(SOURCES[0].url, () => d.click('#src-list .src-item'));
      await d.press('#src-close', 'Escape');
      await hidden(d, '#src-panel');
    },
  },
  {
    name: 'an attachment travels with the turn and stays on the message',
    async run(ctx) {
      const { d, fake, files } = ctx;
      const png = path.join(files, 'foto.png');
      const txt = path.join(files, 'notas.txt');
      writeFileSync(png, PNG);
      writeFileSync(txt, 'primera línea\nsegunda línea\n');
      await d.setFiles('#file-any', [png, txt]);
      await d.waitForFunction(() => readingFiles === 0 && document.querySelectorAll('#attach-row .att-chip').length === 2);
      assert.deepEqual(await d.evaluate(() => [...document.querySelectorAll('#attach-row .att-name')].map((e) => e.textContent)),
        ['foto.png', 'notas.txt']);
      fake.respond({ json: { reply: 'Recibido.', searched: false } });
      const req = fake.nextRequest();
      await d.fill('#input', 'mira esto');
      await d.press('#input', 'Enter');
      const r = await req;
      assert.deepEqual(r.body.attachments, [
        { name: 'foto.png', type: 'image/png', size: PNG.length, data: 'data:image/png;base64,' + PNG.toString('base64') },
      ]);
      assert.match(r.body.message, /Archivo "notas.txt":\n```\nprimera línea\nsegunda línea\n/);
      await replies(d, 3);
      assert.equal(await d.evaluate(() => document.querySelector('#messages .att-list img.att-img')?.alt), 'foto.png');
      assert.equal(await d.evaluate(() => document.querySelectorAll('#attach-row .att-chip').length), 0);
    },
  },
  {
    name: 'a reload keeps the session and the chat',
    async run(ctx) {
      const { d } = ctx;
      await d.reload();
      await visible(d, '#app-view');
      await d.waitForFunction(() => document.getElementById('user-name').textContent === 'lucía Pérez');
      assert.equal(await d.evaluate(() => document.getElementById('landing-view').hidden), true);
      await d.waitForFunction(() => document.querySelector('#chat-list .chat-open'));
      await d.click('#chat-list .chat-open');
      await replies(d, 3);
      assert.equal(await d.evaluate(() => document.querySelector('#messages .msg.assistant .content h2')?.textContent), 'Plan de viaje');
      assert.equal(await d.evaluate(() => document.querySelectorAll('#messages .msg.user').length), 3);
      assert.equal(await d.evaluate(() => document.querySelectorAll('#messages .att-list .att-chip.static').length), 2);
      await visible(d, '.src-chip');
    },
  },
  {
    name: 'the user menu pops over above its button; "Cerrar sesión" goes back to the landing view',
    async run(ctx) {
      const { d } = ctx;
      await d.click('#user-btn');
      await visible(d, '#popover');
      const menu = await d.evaluate(() => {
        const m = document.getElementById('popover').getBoundingClientRect();
        const b = document.getElementById('user-btn').getBoundingClientRect();
        return { entries: [...document.querySelectorAll('#popover button')].map((e) => e.textContent.trim()),
          above: m.bottom <= b.top, inside: m.left >= 0 && m.right <= innerWidth && m.top >= 0 };
      });
      assert.deepEqual(menu, { entries: ['Ajustes', 'Cerrar sesión'], above: true, inside: true });
      await d.screenshot(`flows-${d.engine}-user-menu`);
      await d.press('#popover [data-act="logout"]', 'Escape');
      await hidden(d, '#popover');
      await d.click('#user-btn');
      await visible(d, '#popover');
      await d.click('#popover [data-act="logout"]');
      await visible(d, '#landing-view');
      assert.equal(await d.evaluate(() => document.getElementById('app-view').hidden), true);
      assert.equal(await d.evaluate(() => Object.keys(localStorage).some((k) => k.includes('auth-token'))), false);
      await d.reload();
      await visible(d, '#landing-view');
      assert.equal(await d.evaluate(() => document.getElementById('app-view').hidden), true);
    },
  },
];

/** Every step, then the check that the page threw nothing while it ran. */
export const FLOWS = STEPS.map((step) => ({
  name: step.name,
  async run(ctx) {
    await step.run(ctx);
    assert.deepEqual(await pageErrors(ctx.d), [], 'script errors in the page');
  },
}));
