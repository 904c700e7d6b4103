// The page's own boot in the desktop's engine, WebKitGTK, beside headless Chromium: the real ardil-desktop
// window (its flow-test build, under a private Xvfb, driven by WebKitWebDriver) loads the landing view from
// a real ardil-server again and again, and the marks of page-marks.mjs say where the time between the
// client library's arrival and the landing's first frame goes; then the same page in Chromium. Loads after
// the first reuse the engine's processes and caches, as a reload does. Prints figures; never fails.
//
// Usage: node bench/frontend/webkit.mjs [--runs N] [--per-file] [--cold] [--engines webkit,chromium]
//   --per-file  builds the page unminified and marks the start of each web/ file's part of the page script
//   --calls a,b names functions of the page whose time during the boot is shown (with --per-file)
//   --cold      a new window (and a new Chromium) for every load: the page's boot as at the program's start
import { readFileSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startStack } from '../../tests/e2e/support/stack.mjs';
import { launchBrowser, newPage } from '../../tests/e2e/support/browser.mjs';
import { unavailableReason, flowsBuild, openDesktop } from '../../tests/desktop/support/desktop.mjs';
import { instrument, readMarks, phases } from './page-marks.mjs';

const arg = (name, def) => {
  const i = process.argv.indexOf(`--${name}`);
  return i < 0 ? def : process.argv[i + 1];
};
const RUNS = Number(arg('runs', '7'));
const PER_FILE = process.argv.includes('--per-file');
const COLD = process.argv.includes('--cold');
const ENGINES = arg('engines', 'webkit,chromium').split(',');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const median = (xs) => {
  const s = xs.filter((x) => x != null).sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : null;
};

async function stackOn(port) {
  // The desktop's start page is compiled into its test build; another run on this machine may hold it.
  for (let i = 0; ; i++) {
    try {
      return await startStack({ port, web: { FONTS_HOST: 'none', ...(PER_FILE ? { WEB_MINIFY: '0' } : {}) } });
    } catch (e) {
      if (!/already in use/.test(e.message) || i > 360) throw e;
      await sleep(500);
    }
  }
}

async function loads(label, open) {
  const runs = [];
  for (let i = 0; i < RUNS + 1; i++) {
    const r = await open();
    if (i > 0) runs.push(phases(r)); // the first load warms the engine up
  }
  const keys = [...new Set(runs.flatMap((m) => [...m.keys()]))];
  console.log(`${label}: ${RUNS} loads after a warm-up (medians)`);
  for (const k of keys) {
    const v = median(runs.map((m) => m.get(k)));
    console.log(`  ${(v == null ? '-' : v.toFixed(k.startsWith('entrance: frames') ? 0 : 1)).padStart(7)}  ${k}`);
  }
}

const webkitSkip = ENGINES.includes('webkit') ? unavailableReason() : null;
const port = ENGINES.includes('webkit') && !webkitSkip ? flowsBuild().port : undefined;
const stack = await stackOn(port);
const file = path.join(stack.webDir, 'index.html');
const CALLS = arg('calls', '').split(',').filter(Boolean);
writeFileSync(file, instrument(readFileSync(file, 'utf8'), { perFile: PER_FILE, calls: CALLS }));
console.log(`page: ${PER_FILE ? 'unminified, a mark per web/ file' : 'as built (minified)'}; load ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
try {
  if (ENGINES.includes('webkit')) {
    if (webkitSkip) {
      console.log(`WebKitGTK: not measured (${webkitSkip})`);
    } else {
      let desktop = COLD ? null : await openDesktop();
      try {
        await loads(`WebKitGTK (ardil-desktop window${COLD ? ', a new one per load' : ''})`, async () => {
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
      await loads(`Chromium (headless${COLD ? ', a new one per load' : ''})`, async () => {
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
console.log(`load after: ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
