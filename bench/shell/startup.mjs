// ardil-desktop beside Chromium's app mode on the product's real start page, run under Xvfb by
// bench/shell/run: a real ardil-server serves the page built for it (the client library from the server
// too; no web fonts, the machine is offline), and each browser is timed from process start until the
// landing view is on screen, then the memory of all its processes is summed (PSS and RSS over the process
// tree while the landing view is shown). Every engine configuration of the desktop is measured in the same
// alternating rounds as Chromium, so the ratios compare like with like under the same machine load.
//
// The page gets two small additions, for measuring only: a performance mark after the client library has
// run ("bench:client-loaded") and a reporter that watches for the landing view and posts, one frame after it
// shows, its time and the page's boot figures to this script.
//
// Usage: node startup.mjs --desktop BIN --x11 BIN --port PORT [--runs N] [--only KEY,…] [--verbose]
//   BIN is ardil-desktop-bench, whose start page is http://localhost:PORT/. --only keeps the named
//   configurations (their keys below, 'chromium' for Chromium; the shell's settings are always measured).
//   --verbose prints, once per configuration, what each process's PSS is made of: its largest mappings.
//   --top N: how many of the largest mappings (8).
//   --shots DIR saves a picture of the screen per configuration (KEY.png), to see that the window drew.
import { spawn, execFileSync } from 'node:child_process';
import { closeSync, mkdtempSync, openSync, readFileSync, readSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { startServer } from '../../tests/support/server.mjs';
import { buildWeb } from '../../tests/e2e/support/stack.mjs';

const arg = (name, def) => {
  const i = process.argv.indexOf(`--${name}`);
  return i < 0 ? def : process.argv[i + 1];
};
const desktop = arg('desktop');
const x11 = arg('x11');
const port = Number(arg('port'));
const runs = Number(arg('runs', '5'));
const only = arg('only', '') ? arg('only', '').split(',') : null;
const verbose = process.argv.includes('--verbose');
const shots = arg('shots', null);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const LOAD_TIMEOUT_MS = 60000;
const SETTLE_MS = 3000;  // start-up work finishes before memory is read
const EXIT_TIMEOUT_MS = 10000;

// The page as it was when it listened for the speech engine's voices at load (the listener starts the
// engine), served beside the real one so that the difference is measured in the same rounds.
const VOICES_AT_LOAD = 'voices-at-load.html';

// The desktop configurations tried, each with the arguments of ardil-desktop-bench (and, for a lead not
// yet among the shell's settings, the environment it is tried with). The first is the engine as WebKit
// sets it up by default; 'shell' is the shell's compiled settings, the one the ratios are taken of.
const DESKTOP = [
  { key: 'defaults', name: 'webkit defaults (GL compositing)', args: ['--acceleration', 'always', '--cache', 'web'] },
  { key: 'shell', name: 'shell settings', args: [] },
  { key: 'dmabuf', name: 'shell settings, DMA-BUF renderer kept', args: ['--dmabuf-renderer', 'keep'] },
  { key: 'document', name: '+ cache model document browser', args: ['--cache', 'document'] },
  { key: 'viewer', name: '+ cache model document viewer', args: ['--cache', 'viewer'] },
  { key: 'limit', name: '+ memory limit 200 MiB', args: ['--memory-limit', '200'] },
  { key: 'voices-at-load', name: 'shell settings, voices listened to at load', args: ['--path', VOICES_AT_LOAD] },
  // Leads on the software GL renderer (llvmpipe, whose libLLVM both the shell and the web process map),
  // tried through the environment of the engine and of Mesa.
  { key: 'gdk-gl-off', name: '+ GDK_GL=disable', args: [], env: { GDK_GL: 'disable' } },
  { key: 'skia-cpu', name: '+ WEBKIT_SKIA_ENABLE_CPU_RENDERING', args: [], env: { WEBKIT_SKIA_ENABLE_CPU_RENDERING: '1' } },
  { key: 'no-compositing', name: '+ WEBKIT_DISABLE_COMPOSITING_MODE', args: [], env: { WEBKIT_DISABLE_COMPOSITING_MODE: '1' } },
  { key: 'softpipe', name: '+ GALLIUM_DRIVER=softpipe', args: [], env: { GALLIUM_DRIVER: 'softpipe' } },
  { key: 'no-gl-driver', name: '+ no GL driver (LIBGL_DRIVERS_PATH empty)', args: [],
    env: { LIBGL_DRIVERS_PATH: '/nonexistent', GDK_GL: 'disable' } },
  // The page's font list left to the engine, which asks fontconfig for every family of the list that the
  // machine lacks, at a high price each (the shell otherwise resolves it before the engine starts).
  { key: 'engine-fonts', name: 'shell settings, page fonts left to the engine', args: ['--page-font', 'engine'] },
];

// ---- the reporter: where the page says the landing view is shown ----
let onShown = null;
const reporter = http.createServer((req, res) => {
  let body = '';
  req.on('data', (d) => { body += d; });
  req.on('end', () => {
    const at = performance.now();
    res.writeHead(204, { 'Access-Control-Allow-Origin': '*' });
    res.end();
    if (req.method === 'POST' && onShown) {
      try { onShown({ at, ...JSON.parse(body) }); } catch { /* not ours */ }
    }
  });
});
await new Promise((resolve) => reporter.listen(0, '127.0.0.1', resolve));
const reportUrl = `http://127.0.0.1:${reporter.address().port}/shown`;

const REPORTER = `<script>
(function () {
  var landing = document.getElementById('landing-view');
  function mark(n) { var e = performance.getEntriesByName(n)[0]; return e ? e.startTime : null; }
  function check() {
    if (!landing || landing.hidden) { requestAnimationFrame(check); return; }
    // The frame that un-hid the landing view is drawn after this callback (its style, layout and paint):
    // the next frame's callback is the first moment it is surely on screen.
    requestAnimationFrame(function () {
      var shown = performance.now();
      setTimeout(function () {
        var lib = performance.getEntriesByType('resource').filter(function (e) { return /supabase\\.js$/.test(e.name); })[0];
        var nav = performance.getEntriesByType('navigation')[0];
        fetch(${JSON.stringify(reportUrl)}, { method: 'POST', mode: 'no-cors', body: JSON.stringify({
          shown: shown, sent: performance.now(), clientLoaded: mark('bench:client-loaded'),
          libEnd: lib ? lib.responseEnd : null, domContentLoaded: nav ? nav.domContentLoadedEventEnd : null }) });
      }, 0);
    });
  }
  check();
})();
</script>`;

// ---- the product: ardil-server and the page built for it ----
const webDir = mkdtempSync(path.join(os.tmpdir(), 'ardil-bench-page-'));
const server = await startServer({ port, web: webDir });
await buildWeb(webDir, {
  SUPABASE_URL: server.origin, SUPABASE_ANON_KEY: server.anonKey, CDN_HOST: server.origin,
  CHAT_ENDPOINT: server.origin + '/chat', IMAGE_ENDPOINT: server.origin + '/image', FONTS_HOST: 'none',
});
{
  const file = path.join(webDir, 'index.html');
  let page = readFileSync(file, 'utf8');
  // The fallback loader is the last script before the page script.
  const fallback = page.indexOf('window.supabase||document.write(');
  const end = page.indexOf('</script>', fallback) + '</script>'.length;
  if (fallback < 0 || end < fallback) throw new Error('the built page has no client library loader');
  page = page.slice(0, end) + "\n<script>performance.mark('bench:client-loaded')</script>" + page.slice(end);
  const close = page.lastIndexOf('</body>');
  page = page.slice(0, close) + REPORTER + page.slice(close);
  writeFileSync(file, page);
  const listen = "<script>if (window.speechSynthesis) speechSynthesis.addEventListener('voiceschanged', function () {})</script>";
  writeFileSync(path.join(webDir, VOICES_AT_LOAD), page.slice(0, close) + listen + page.slice(close));
}
const url = server.url;

// All descendants of a process (and itself), from /proc.
function tree(root) {
  const parents = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      parents.set(Number(d), ppid);
    } catch { /* gone */ }
  }
  const out = [root];
  for (let i = 0; i < out.length; ++i) for (const [pid, pp] of parents) if (pp === out[i]) out.push(pid);
  return out;
}
function memory(root) {
  let pss = 0, rss = 0;
  const pids = tree(root);
  for (const pid of pids) {
    try {
      const s = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      pss += Number(/^Pss:\s+(\d+)/m.exec(s)[1]);
      rss += Number(/^Rss:\s+(\d+)/m.exec(s)[1]);
    } catch { /* gone */ }
  }
  return { pss: pss / 1024, rss: rss / 1024, own: ownMemory(pids), processes: pids.length };
}

// The memory a process tree holds whoever else runs: each page in memory counted once, however many of its
// processes (or other programs, such as other browsers on the machine) map it. PSS divides a shared page
// among all that map it, so it falls when another WebKit or Chromium runs; this does not. It needs the
// pages' frame numbers from /proc/PID/pagemap, which only a privileged user reads (null otherwise).
const PAGE = 4096;
function ownMemory(pids) {
  const frames = new Set();
  let seen = false;
  for (const pid of pids) {
    let fd;
    try {
      fd = openSync(`/proc/${pid}/pagemap`, 'r');
      let range = null;
      for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
        const head = /^([0-9a-f]+)-([0-9a-f]+) /.exec(line);
        if (head) { range = [parseInt(head[1], 16), parseInt(head[2], 16)]; continue; }
        const rss = /^Rss:\s+(\d+) kB/.exec(line);
        if (!rss || !range || rss[1] === '0') continue;
        // The pagemap of the range, in slices: 8 bytes per page, bit 63 "present", bits 0–54 the frame.
        const SLICE = 1 << 16;
        for (let page = range[0] / PAGE; page < range[1] / PAGE; page += SLICE) {
          const n = Math.min(SLICE, range[1] / PAGE - page);
          const buf = Buffer.alloc(n * 8);
          const got = readSync(fd, buf, 0, buf.length, page * 8);
          for (let i = 0; i + 8 <= got; i += 8) {
            const hi = buf.readUInt32LE(i + 4);
            if (!(hi & 0x80000000)) continue;
            const frame = (hi & 0x7fffff) * 2 ** 32 + buf.readUInt32LE(i);
            if (frame) { frames.add(frame); seen = true; }
          }
        }
      }
    } catch { /* gone */ } finally {
      if (fd !== undefined) closeSync(fd);
    }
  }
  return seen ? frames.size * PAGE / 1048576 : null;
}

// What one process's PSS is made of: the mappings of /proc/PID/smaps summed by what backs them (a file, or
// the kernel's name for anonymous memory: [heap], [stack], [anon] for the rest), largest first, in KiB.
function composition(pid) {
  const by = new Map();
  let backing = null;
  for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$/.exec(line);
    if (head) { backing = head[1] || '[anon]'; continue; }
    const pss = /^Pss:\s+(\d+) kB/.exec(line);
    if (pss && backing) by.set(backing, (by.get(backing) || 0) + Number(pss[1]));
  }
  return [...by].sort((a, b) => b[1] - a[1]);
}

const TOP_MAPPINGS = Number(arg('top', '8'));
function printComposition(label, root) {
  console.log(`   ${label}: PSS of each process, and its ${TOP_MAPPINGS} largest parts (MiB)`);
  for (const pid of tree(root)) {
    let parts, name;
    try {
      parts = composition(pid);
      name = path.basename(readFileSync(`/proc/${pid}/cmdline`, 'utf8').split(/[\0 ]/)[0]);
      const type = /--type=([\w-]+)/.exec(readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' '));
      if (type) name += ` (${type[1]})`;
    } catch { continue; }  // gone
    const total = parts.reduce((t, [, kb]) => t + kb, 0);
    const mib = (kb) => (kb / 1024).toFixed(1);
    console.log(`     ${name} [${pid}] ${mib(total)}: ` +
      parts.slice(0, TOP_MAPPINGS).map(([m, kb]) => `${path.basename(m)} ${mib(kb)}`).join(', '));
  }
}

// System caches (GStreamer's plugin registry, Mesa's shader cache, fonts) stay warm across runs, as on a
// user's machine; each run starts with a fresh browser profile (web data, HTTP cache, local storage).
const shared = mkdtempSync(path.join(os.tmpdir(), 'ardil-bench-cache-'));

async function once(config, counted = true) {
  const home = mkdtempSync(path.join(os.tmpdir(), 'ardil-bench-'));
  rmSync(path.join(shared, 'ardil-desktop'), { recursive: true, force: true });
  // Accessibility stays on, as on a user's desktop: the session bus of bench/shell/run carries it.
  const env = { ...process.env, ...config.env, XDG_DATA_HOME: `${home}/data`, XDG_CACHE_HOME: shared,
    XDG_CONFIG_HOME: `${home}/config` };
  const [cmd, args] = config.chromium ? ['/usr/bin/chromium', [
    `--app=${url}`, `--user-data-dir=${home}/chromium`, '--no-sandbox', '--disable-gpu', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-quic',
    '--password-store=basic', '--window-size=1200,800']] : [desktop, config.args];
  const shown = new Promise((resolve) => { onShown = resolve; });
  const t0 = performance.now();
  const child = spawn(cmd, args, { env, stdio: 'ignore' });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  // A browser that ends (an engine that aborts) has nothing to show.
  const report = await Promise.race([shown, exited.then(() => null), sleep(LOAD_TIMEOUT_MS).then(() => null)]);
  onShown = null;
  let result = null;
  if (report) {
    await sleep(SETTLE_MS);
    // The landing view was on screen when the page read its clock, just before it posted.
    const boot = (from) => (from == null ? null : report.shown - from);
    result = { ms: report.at - (report.sent - report.shown) - t0, fromClient: boot(report.clientLoaded),
      fromLibrary: boot(report.libEnd), ...memory(child.pid) };
    if (counted && !config.shown) {
      config.shown = true;
      if (verbose) printComposition(config.chromium ? config.name : `ardil-desktop ${config.name}`, child.pid);
      if (shots) {
        try { execFileSync('import', ['-window', 'root', path.join(shots, `${config.key}.png`)], { stdio: 'ignore' }); }
        catch { console.log(`   (no picture of ${config.key}: ImageMagick's import failed)`); }
      }
    }
  }
  if (config.chromium) {
    child.kill('SIGTERM');
  } else {
    try { execFileSync(x11, ['close', 'Ardil AI'], { env, stdio: 'ignore' }); } catch { child.kill('SIGTERM'); }
  }
  if (!(await Promise.race([exited.then(() => true), sleep(EXIT_TIMEOUT_MS).then(() => false)]))) child.kill('SIGKILL');
  await sleep(300);
  rmSync(home, { recursive: true, force: true });
  return result;
}

const CHROMIUM = { key: 'chromium', name: 'chromium --app', chromium: true };
const configs = [...DESKTOP, CHROMIUM].filter((c) => !only || c.key === 'shell' || only.includes(c.key));
const res = new Map(configs.map((c) => [c, []]));
for (const c of [DESKTOP[1], CHROMIUM]) if (configs.includes(c)) await once(c, false);  // warm-up: system caches
for (let i = 0; i < runs; ++i) {
  for (const c of configs) {
    const r = await once(c);
    if (r) res.get(c).push(r);
  }
}
await server.stop();
reporter.close();
rmSync(shared, { recursive: true, force: true });
rmSync(webDir, { recursive: true, force: true });

const median = (xs) => {
  const s = xs.filter((x) => x != null).sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : null;
};
const fig = (v, digits = 0) => (v == null ? '-' : v.toFixed(digits));
const med = (c, key) => median(res.get(c).map((r) => r[key]));
console.log(`real start page (landing view of ardil-server), ${runs} alternating rounds after a warm-up, ` +
  `fresh profile per run; load: ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
const W = 60;
console.log(`${'configuration'.padEnd(W)} ${'start→landing'.padStart(13)} ${'PSS'.padStart(9)} ${'own'.padStart(9)} ` +
  `${'RSS'.padStart(9)} ${'procs'.padStart(5)}  ${'boot: client→landing'.padStart(20)} ${'library→landing'.padStart(15)}   (medians)`);
for (const c of configs) {
  const label = c.chromium ? c.name : `ardil-desktop ${c.name}`;
  if (!res.get(c).length) { console.log(`${label.padEnd(W)} did not show the landing view (or ended)`); continue; }
  const mib = (key) => (fig(med(c, key), 1) + ' MiB').padStart(9);
  console.log(`${label.padEnd(W)} ${(fig(med(c, 'ms')) + ' ms').padStart(13)} ${mib('pss')} ${mib('own')} ${mib('rss')} ` +
    `${fig(med(c, 'processes')).padStart(5)}  ${(fig(med(c, 'fromClient')) + ' ms').padStart(20)} ` +
    `${(fig(med(c, 'fromLibrary')) + ' ms').padStart(15)}`);
}
console.log('(PSS: shared pages divided among every process that maps them, on this machine; own: every page the ' +
  'browser\'s processes hold, counted once, whoever else maps it)');
const ours = DESKTOP[1];
if (res.get(ours).length && res.get(CHROMIUM)?.length) {
  const ratio = (key) => {
    const a = med(ours, key), b = med(CHROMIUM, key);
    return a == null || b == null ? '-' : (a / b).toFixed(2);
  };
  console.log(`ratio ardil-desktop (shell settings) / chromium: start→landing ${ratio('ms')}, memory (PSS) ${ratio('pss')}` +
    ` (own pages ${ratio('own')})   (goal: both at most 0.5)`);
}
