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
// Usage: node startup.mjs --desktop BIN --x11 BIN --port PORT [--runs N]
//   BIN is ardil-desktop-bench, whose start page is http://localhost:PORT/.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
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
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const LOAD_TIMEOUT_MS = 60000;
const SETTLE_MS = 3000;  // start-up work finishes before memory is read
const EXIT_TIMEOUT_MS = 10000;

// The desktop configurations tried, each with the arguments of ardil-desktop-bench. The first is the
// engine as WebKit sets it up by default; the second is the shell's compiled settings.
const DESKTOP = [
  { name: 'webkit defaults (GL compositing)', args: ['--acceleration', 'always', '--cache', 'web'] },
  { name: 'shell settings', args: [] },
  { name: '+ cache model document browser', args: ['--cache', 'document'] },
  { name: '+ cache model document viewer', args: ['--cache', 'viewer'] },
  { name: '+ memory limit 200 MiB', args: ['--memory-limit', '200'] },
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
    var shown = performance.now();
    requestAnimationFrame(function () {
      setTimeout(function () {
        var lib = performance.getEntriesByType('resource').filter(function (e) { return /supabase\\.js$/.test(e.name); })[0];
        var nav = performance.getEntriesByType('navigation')[0];
        fetch(${JSON.stringify(reportUrl)}, { method: 'POST', mode: 'no-cors', body: JSON.stringify({
          shown: shown, sent: performance.now(), clientLoaded: mark('bench:client-loaded'),
          libEnd: lib ? lib.responseEnd : null, domContentLoaded: nav ? nav.domContentLoadedEventEnd : null,
          landingMark: mark('ardil:landing-shown') }) });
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
  return { pss: pss / 1024, rss: rss / 1024, processes: pids.length };
}

// System caches (GStreamer's plugin registry, Mesa's shader cache, fonts) stay warm across runs, as on a
// user's machine; each run starts with a fresh browser profile (web data, HTTP cache, local storage).
const shared = mkdtempSync(path.join(os.tmpdir(), 'ardil-bench-cache-'));

async function once(config) {
  const home = mkdtempSync(path.join(os.tmpdir(), 'ardil-bench-'));
  rmSync(path.join(shared, 'ardil-desktop'), { recursive: true, force: true });
  // Accessibility stays on, as on a user's desktop: the session bus of bench/shell/run carries it.
  const env = { ...process.env, XDG_DATA_HOME: `${home}/data`, XDG_CACHE_HOME: shared,
    XDG_CONFIG_HOME: `${home}/config` };
  const [cmd, args] = config.chromium ? ['/usr/bin/chromium', [
    `--app=${url}`, `--user-data-dir=${home}/chromium`, '--no-sandbox', '--disable-gpu', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-quic',
    '--password-store=basic', '--window-size=1200,800']] : [desktop, config.args];
  const shown = new Promise((resolve) => { onShown = resolve; });
  const t0 = performance.now();
  const child = spawn(cmd, args, { env, stdio: 'ignore' });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const report = await Promise.race([shown, sleep(LOAD_TIMEOUT_MS).then(() => null)]);
  onShown = null;
  let result = null;
  if (report) {
    await sleep(SETTLE_MS);
    // The landing view was on screen when the page read its clock, a frame before it posted.
    const boot = (from) => (from == null ? null : report.shown - from);
    result = { ms: report.at - (report.sent - report.shown) - t0, fromClient: boot(report.clientLoaded),
      fromLibrary: boot(report.libEnd), ...memory(child.pid) };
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

const CHROMIUM = { name: 'chromium --app', chromium: true };
const configs = [...DESKTOP, CHROMIUM];
const res = new Map(configs.map((c) => [c, []]));
await once(DESKTOP[1]);  // warm-up runs, not counted: fill the system caches
await once(CHROMIUM);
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
console.log(`${'configuration'.padEnd(48)} ${'start→landing'.padStart(13)} ${'PSS'.padStart(9)} ${'RSS'.padStart(9)} ` +
  `${'procs'.padStart(5)}  ${'boot: client→landing'.padStart(20)} ${'library→landing'.padStart(15)}   (medians)`);
for (const c of configs) {
  const label = c.chromium ? c.name : `ardil-desktop ${c.name}`;
  if (!res.get(c).length) { console.log(`${label.padEnd(48)} did not show the landing view`); continue; }
  console.log(`${label.padEnd(48)} ${(fig(med(c, 'ms')) + ' ms').padStart(13)} ${(fig(med(c, 'pss'), 1) + ' MiB').padStart(9)} ` +
    `${(fig(med(c, 'rss'), 1) + ' MiB').padStart(9)} ${fig(med(c, 'processes')).padStart(5)}  ` +
    `${(fig(med(c, 'fromClient')) + ' ms').padStart(20)} ${(fig(med(c, 'fromLibrary')) + ' ms').padStart(15)}`);
}
const ours = DESKTOP[1];
if (res.get(ours).length && res.get(CHROMIUM).length) {
  const t = med(ours, 'ms') / med(CHROMIUM, 'ms');
  const m = med(ours, 'pss') / med(CHROMIUM, 'pss');
  console.log(`ratio ardil-desktop (shell settings) / chromium: start→landing ${t.toFixed(2)}, memory (PSS) ${m.toFixed(2)}` +
    '   (goal: both at most 0.5)');
}
