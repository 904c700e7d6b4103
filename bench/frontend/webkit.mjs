// The page's own boot in the desktop's engine, WebKitGTK, beside headless Chromium: the real ardil-desktop
// window (its flow-test build, under a private Xvfb, driven by WebKitWebDriver) loads the landing view from
// a real ardil-server again and again, and the marks of page-marks.mjs say where the time between the
// client library's arrival and the landing's first frame goes; then the same in Chromium. Variants of the
// page (another commit's build, an added style sheet) take turns with this tree's page in every round, so
// that they meet the same machine load. Prints figures; never fails.
//
// Usage: node bench/frontend/webkit.mjs [--runs N] [--cold] [--engines webkit,chromium] [--per-file]
//                                       [--calls a,b] [--compare REF]... [--css TEXT]...
//   --cold      a new window (and a new Chromium) for every load: the page's boot as at the program's start;
//               otherwise loads after the first reuse the engine's processes and caches, as a reload does
//   --per-file  builds the page unminified and marks the start of each web/ file's part of the page script
//   --calls a,b names functions of the page whose time during the boot is shown (with --per-file)
//   --compare REF  also the page as built from the commit REF (its web/ and scripts/build-web.mjs)
//   --css TEXT  also this tree's page with a style sheet added after its own: what a change of look saves
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ROOT } from '../../tests/support/server.mjs';
import { startStack } from '../../tests/e2e/support/stack.mjs';
import { launchBrowser, newPage } from '../../tests/e2e/support/browser.mjs';
import { unavailableReason, flowsBuild, openDesktop } from '../../tests/desktop/support/desktop.mjs';
import { instrument, readMarks, phases } from './page-marks.mjs';

const arg = (name, def) => {
  const i = process.argv.indexOf(`--${name}`);
  return i < 0 ? def : process.argv[i + 1];
};
const args = (name) => process.argv.flatMap((a, i) => (a === `--${name}` ? [process.argv[i + 1]] : []));
const RUNS = Number(arg('runs', '7'));
const PER_FILE = process.argv.includes('--per-file');
const COLD = process.argv.includes('--cold');
const ENGINES = arg('engines', 'webkit,chromium').split(',');
const CALLS = arg('calls', '').split(',').filter(Boolean);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const load = () => os.loadavg().map((l) => l.toFixed(2)).join(' ');

const median = (xs) => {
  const s = xs.filter((x) => x != null).sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : null;
};

const WEB_SETTINGS = { FONTS_HOST: 'none', ...(PER_FILE ? { WEB_MINIFY: '0' } : {}) };

async function stackOn(port) {
  // The desktop's start page is compiled into its test build; another run on this machine may hold it.
  for (let i = 0; ; i++) {
    try {
      return await startStack({ port, web: WEB_SETTINGS });
    } catch (e) {
      if (!/already in use/.test(e.message) || i > 360) throw e;
      await sleep(500);
    }
  }
}

/** The page of commit `ref`, built with that commit's own build script for the same server. */
function pageOf(ref, stack) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'ardil-bench-ref-'));
  try {
    const tar = execFileSync('git', ['-C', ROOT, 'archive', ref, 'web', 'scripts/build-web.mjs']);
    execFileSync('tar', ['-x', '-C', dir], { input: tar });
    symlinkSync(path.join(ROOT, 'node_modules'), path.join(dir, 'node_modules'));
    mkdirSync(path.join(dir, 'web-original'));
    for (const f of ['sw.js', 'manifest.json', 'logo.png']) symlinkSync(path.join(ROOT, 'web-original', f), path.join(dir, 'web-original', f));
    const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('ARDIL_')));
    const settings = { SUPABASE_URL: stack.origin, SUPABASE_ANON_KEY: stack.server.anonKey, CDN_HOST: stack.origin,
      CHAT_ENDPOINT: stack.origin + '/chat', IMAGE_ENDPOINT: stack.origin + '/image', ...WEB_SETTINGS };
    for (const [k, v] of Object.entries(settings)) env['ARDIL_' + k] = v;
    execFileSync(process.execPath, [path.join(dir, 'scripts/build-web.mjs'), '--out', path.join(dir, 'out')], { env });
    return readFileSync(path.join(dir, 'out', 'index.html'), 'utf8');
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const webkitSkip = ENGINES.includes('webkit') ? unavailableReason() : null;
const port = ENGINES.includes('webkit') && !webkitSkip ? flowsBuild().port : undefined;
const stack = await stackOn(port);
const file = path.join(stack.webDir, 'index.html');
const built = readFileSync(file, 'utf8');
const mark = (html) => instrument(html, { perFile: PER_FILE, calls: CALLS });
const variants = [{ name: 'this tree', html: mark(built) }];
for (const ref of args('compare')) {
  const rev = execFileSync('git', ['-C', ROOT, 'rev-parse', '--short', ref], { encoding: 'utf8' }).trim();
  variants.push({ name: `${ref} (${rev})`, html: mark(pageOf(ref, stack)) });
}
for (const css of args('css')) variants.push({ name: `+ ${css}`, html: mark(built).replace('</head>', `<style>${css}</style></head>`) });

console.log(`page: ${PER_FILE ? 'unminified, a mark per web/ file' : 'as built (minified)'}, ${RUNS} rounds after a ` +
  `warm-up, ${COLD ? 'a new window or browser per load' : 'reloads in one window or browser'}; load ${load()}`);

/** Loads every variant once per round; `open()` shows the page now in index.html and returns its marks. */
async function rounds(label, open) {
  const got = variants.map(() => []);
  for (let i = 0; i < RUNS + 1; i++) {
    for (const [v, variant] of variants.entries()) {
      writeFileSync(file, variant.html);
      // The server compresses a changed file on its first request: done here, outside the measured load.
      await (await fetch(stack.url, { headers: { 'Accept-Encoding': 'br' } })).arrayBuffer();
      const r = await open();
      if (i > 0) got[v].push(phases(r)); // the first round warms the engine and the caches up
    }
  }
  const keys = [...new Set(got.flat().flatMap((m) => [...m.keys()]))];
  console.log(`${label} (medians${variants.length > 1 ? ', one column per page' : ''})`);
  if (variants.length > 1) variants.forEach((v, i) => console.log(`  [${i + 1}] ${v.name}`));
  for (const k of keys) {
    const cells = got.map((runs) => {
      const v = median(runs.map((m) => m.get(k)));
      return (v == null ? '-' : v.toFixed(k.startsWith('entrance: frames') ? 0 : 1)).padStart(7);
    });
    console.log(`  ${cells.join(' ')}  ${k}`);
  }
}

try {
  if (ENGINES.includes('webkit')) {
    if (webkitSkip) {
      console.log(`WebKitGTK: not measured (${webkitSkip})`);
    } else {
      let desktop = COLD ? null : await openDesktop();
      try {
        await rounds('WebKitGTK, the ardil-desktop window', async () => {
          if (COLD) {
            // The window's start page is the stack's landing view: its first load is the one measured.
            await desktop?.stop();
            desktop = await openDesktop();
          } else {
            await desktop.driver.goto(stack.url);
          }
          return desktop.driver.waitForFunction(readMarks, true, 60000);
        });
      } finally {
        await desktop?.stop();
      }
    }
  }
  if (ENGINES.includes('chromium')) {
    let browser = COLD ? null : await launchBrowser();
    try {
      await rounds('Chromium, headless', async () => {
        if (COLD) {
          await browser?.close();
          browser = await launchBrowser();
        }
        const page = await newPage(browser, { viewport: { width: 1200, height: 800 } });
        await page.goto(stack.url);
        const r = await (await page.waitForFunction(readMarks, true, { timeout: 60000 })).jsonValue();
        await page.context().close();
        return r;
      });
    } finally {
      await browser?.close();
    }
  }
} finally {
  await stack.stop();
}
console.log(`load after: ${load()}`);
