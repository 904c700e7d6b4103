// Measures the built page: bytes of index.html raw and Brotli-compressed (quality 11, as the shell's asset
// table), and navigation → landing view shown (the moment the boot routine un-hides it), its first frame
// drawn, first contentful paint, over RUNS fresh page loads. Prints figures; never fails the build.
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { brotliCompressSync, constants } from 'node:zlib';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { SERVER_BIN } from '../../tests/support/server.mjs';
import { startStack, buildWeb } from '../../tests/e2e/support/stack.mjs';
import { launchBrowser, newPage } from '../../tests/e2e/support/browser.mjs';

const RUNS = Number(process.env.RUNS ?? 15);

function stats(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return `median ${q(0.5).toFixed(1)} ms  min ${s[0].toFixed(1)}  p90 ${q(0.9).toFixed(1)}  (n=${s.length})`;
}

function staticServer(dir) {
  const server = http.createServer((req, res) => {
    const name = req.url === '/' ? 'index.html' : path.basename(new URL(req.url, 'http://x').pathname);
    const file = path.join(dir, name);
    if (!existsSync(file)) { res.writeHead(404).end(); return; }
    const type = name.endsWith('.html') ? 'text/html; charset=utf-8' : name.endsWith('.png') ? 'image/png' : 'application/octet-stream';
    res.writeHead(200, { 'Content-Type': type }).end(readFileSync(file));
  });
  return new Promise((r) => server.listen(0, '127.0.0.1', () => r({
    url: `http://localhost:${server.address().port}/`,
    stop: () => new Promise((d) => server.close(d)),
  })));
}

let target;
if (existsSync(SERVER_BIN)) {
  const stack = await startStack();
  target = { label: 'ardil-server (configured page)', url: stack.url, html: path.join(stack.webDir, 'index.html'), stop: () => stack.stop() };
} else {
  const dir = mkdtempSync(path.join(tmpdir(), 'ardil-bench-'));
  await buildWeb(dir);
  const s = await staticServer(dir);
  target = { label: 'static copy (unconfigured page; ardil-server not built)', url: s.url, html: path.join(dir, 'index.html'),
    stop: async () => { await s.stop(); rmSync(dir, { recursive: true, force: true }); } };
}

const page = readFileSync(target.html);
const br = brotliCompressSync(page, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } });
console.log(`index.html: ${page.length} bytes, Brotli ${br.length} bytes`);
console.log(`serving: ${target.label}`);

const browser = await launchBrowser();
const shown = [];
const fcp = [];
const docTtfb = [];
const libTtfb = [];
const afterLib = [];
const frameAfterLib = [];
try {
  for (let i = 0; i < RUNS + 1; i++) {
    const p = await newPage(browser);
    await p.addInitScript(() => {
      new MutationObserver((_, o) => {
        const v = document.getElementById('landing-view');
        if (v && !v.hidden) {
          window.__shown = performance.now();
          o.disconnect();
          requestAnimationFrame(() => setTimeout(() => { window.__frame = performance.now(); }, 0));
        }
      }).observe(document, { subtree: true, attributes: true, attributeFilter: ['hidden'] });
    });
    await p.goto(target.url);
    await p.waitForFunction(() => window.__frame !== undefined);
    const r = await p.evaluate(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      const lib = performance.getEntriesByType('resource').find((e) => /supabase-js@[\d.]+\/dist\/umd\/supabase\.js/.test(e.name));
      return {
        shown: window.__shown,
        fcp: performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? null,
        docTtfb: nav.responseStart - nav.requestStart,
        libTtfb: lib ? lib.responseStart - lib.startTime : null,
        afterLib: lib ? window.__shown - lib.responseEnd : null,
        frameAfterLib: lib ? window.__frame - lib.responseEnd : null,
      };
    });
    if (i > 0) { // the first load warms up the browser
      shown.push(r.shown);
      docTtfb.push(r.docTtfb);
      if (r.fcp !== null) fcp.push(r.fcp);
      if (r.libTtfb !== null) { libTtfb.push(r.libTtfb); afterLib.push(r.afterLib); frameAfterLib.push(r.frameAfterLib); }
    }
    await p.context().close();
  }
  console.log(`navigation → landing view shown: ${stats(shown)}`);
  if (fcp.length) console.log(`navigation → first contentful paint: ${stats(fcp)}`);
  console.log(`  of which: document time to first byte: ${stats(docTtfb)}`);
  if (libTtfb.length) {
    console.log(`  client library time to first byte: ${stats(libTtfb)}`);
    console.log(`  client library loaded → landing view un-hidden: ${stats(afterLib)}`);
    console.log(`  client library loaded → the landing view's first frame (the page's own boot): ${stats(frameAfterLib)}`);
  }
} finally {
  await browser.close();
  await target.stop();
}
