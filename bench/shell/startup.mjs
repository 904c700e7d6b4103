// ardil-desktop beside Chromium's app mode on the same local page, run under Xvfb by bench/shell/run:
// time from process start until the page's load event reached this script, and the memory of all
// processes of each (PSS and RSS summed over the process tree while the page is shown).
// Usage: node startup.mjs --desktop BIN --x11 BIN --port PORT [--runs N]
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

const arg = (name, def) => {
  const i = process.argv.indexOf(`--${name}`);
  return i < 0 ? def : process.argv[i + 1];
};
const desktop = arg('desktop');
const x11 = arg('x11');
const port = Number(arg('port'));
const runs = Number(arg('runs', '5'));
const url = `http://localhost:${port}/`;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const PAGE = `<!doctype html><html lang="es"><meta charset="utf-8"><title>Ardil IA</title>
<style>body{font-family:sans-serif;margin:0;display:flex;height:100vh}aside{width:260px;background:#f4f4f5}
main{flex:1;padding:24px}.msg{margin:12px 0;padding:12px;border-radius:12px;background:#eef2ff}</style>
<aside><p>Conversaciones</p></aside><main>${'<div class="msg">Hola, ¿en qué puedo ayudarte hoy?</div>'.repeat(40)}</main>
<script>addEventListener('load', () => fetch('/loaded', { method: 'POST' }));</script></html>`;

let onLoaded = null;
const server = http.createServer((req, res) => {
  if (req.method === 'POST' && req.url === '/loaded') {
    res.end('ok');
    if (onLoaded) onLoaded(performance.now());
    return;
  }
  res.writeHead(req.url === '/' ? 200 : 404, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end(req.url === '/' ? PAGE : '');
});
await new Promise((resolve, reject) => server.listen(port, '127.0.0.1', resolve).on('error', reject));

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
// user's machine; each run starts with a fresh browser profile (web data, HTTP cache).
const shared = mkdtempSync(path.join(os.tmpdir(), 'ardil-bench-cache-'));

async function once(kind) {
  const home = mkdtempSync(path.join(os.tmpdir(), 'ardil-bench-'));
  rmSync(path.join(shared, 'ardil-desktop'), { recursive: true, force: true });
  const env = { ...process.env, XDG_DATA_HOME: `${home}/data`, XDG_CACHE_HOME: shared,
    XDG_CONFIG_HOME: `${home}/config`, NO_AT_BRIDGE: '1' };
  // The second desktop row shows WebKit without accelerated compositing: under Xvfb it composites through
  // Mesa's software GL (llvmpipe), which costs memory and time that a real GPU would not.
  if (kind === 'desktop-no-compositing') env.WEBKIT_DISABLE_COMPOSITING_MODE = '1';
  const isDesktop = kind.startsWith('desktop');
  const [cmd, args] = isDesktop ? [desktop, []] : ['/usr/bin/chromium', [
    `--app=${url}`, `--user-data-dir=${home}/chromium`, '--no-sandbox', '--disable-gpu', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-quic',
    '--password-store=basic', '--window-size=1200,800']];
  const loaded = new Promise((resolve) => { onLoaded = resolve; });
  const t0 = performance.now();
  const child = spawn(cmd, args, { env, stdio: 'ignore' });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const t1 = await Promise.race([loaded, sleep(60000).then(() => null)]);
  onLoaded = null;
  let result = null;
  if (t1 !== null) {
    await sleep(3000);  // settle: let start-up work finish before reading memory
    result = { ms: t1 - t0, ...memory(child.pid) };
  }
  if (isDesktop) {
    try { execFileSync(x11, ['close', 'Ardil AI'], { env, stdio: 'ignore' }); } catch { child.kill('SIGTERM'); }
  } else {
    child.kill('SIGTERM');
  }
  if (!(await Promise.race([exited.then(() => true), sleep(10000).then(() => false)]))) child.kill('SIGKILL');
  await sleep(300);
  rmSync(home, { recursive: true, force: true });
  return result;
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const kinds = ['desktop', 'desktop-no-compositing', 'chromium'];
const res = Object.fromEntries(kinds.map((k) => [k, []]));
await once('desktop');  // warm-up runs, not counted: fill the system caches
await once('chromium');
for (let i = 0; i < runs; ++i) {
  for (const kind of kinds) {
    const r = await once(kind);
    if (r) res[kind].push(r);
  }
}
server.close();
rmSync(shared, { recursive: true, force: true });

const row = (kind) => {
  const rs = res[kind];
  const name = { desktop: 'ardil-desktop', 'desktop-no-compositing': '  (no compositing)', chromium: 'chromium --app' }[kind];
  if (!rs.length) return `${name.padEnd(20)} did not load the page`;
  return `${name.padEnd(20)} start→loaded median ${median(rs.map((r) => r.ms)).toFixed(0).padStart(6)} ms   ` +
    `memory PSS median ${median(rs.map((r) => r.pss)).toFixed(1).padStart(7)} MiB ` +
    `(RSS ${median(rs.map((r) => r.rss)).toFixed(1)} MiB, ${median(rs.map((r) => r.processes))} processes)`;
};
console.log(`same local page, ${runs} alternating runs each after a warm-up, fresh profile per run:`);
for (const k of kinds) console.log(row(k));
if (res.desktop.length && res.chromium.length) {
  const t = median(res.desktop.map((r) => r.ms)) / median(res.chromium.map((r) => r.ms));
  const m = median(res.desktop.map((r) => r.pss)) / median(res.chromium.map((r) => r.pss));
  console.log(`ratio desktop/chromium: time ${t.toFixed(2)}, memory (PSS) ${m.toFixed(2)}   (goal: both at most 0.5)`);
}
