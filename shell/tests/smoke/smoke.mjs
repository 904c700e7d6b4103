// Smoke test of the real ardil-desktop window, run under Xvfb by ctest:
//   node smoke.mjs --app BIN --x11 BIN --port PORT --logo web-original/logo.png
// The app was built with its start page at http://localhost:PORT/, which this script serves. The page
// checks the bridge (greet and its errors, no handler reachable from page script), reads the embedded
// logo from the application origin and clicks links; a cross-origin frame tries to borrow the page's
// rights. Opened links reach a fake default handler installed through XDG_CONFIG_HOME/XDG_DATA_HOME.
// The window is closed as a window manager would and the process must exit with status 0; a second start
// finds the cookie and the local-storage entry of the first (persistent profile).
import { arg, sleep, until } from './webdriver_session.mjs';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, existsSync, rmSync, statSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { installFakeHandler } from './fake_handler.mjs';

const app = arg('app');
const x11 = arg('x11');
const port = Number(arg('port'));
const logoSize = statSync(arg('logo')).size;
const frameOrigin = `http://127.0.0.1:${port}`;

// ---- fake default handler for http and https ----
const home = mkdtempSync(path.join(os.tmpdir(), 'ardil-smoke-'));
const { env: handlerEnv, openedUrls } = installFakeHandler(home);
// An item to reveal: without a file manager on the session bus its folder is opened.
const revealDir = path.join(home, 'folder with space');
mkdirSync(revealDir);
writeFileSync(path.join(revealDir, 'item.txt'), 'hola');

// ---- the test pages ----
const PAGE = `<!doctype html><meta charset="utf-8"><title>smoke</title>
<style>a{display:block;height:40px}</style>
<a id="real" target="_blank" href="https://example.com/real-click">real click</a>
<a id="blank" target="_blank" href="https://example.com/blank">blank</a>
<a id="middle" target="_blank" href="https://example.com/middle">middle</a>
<a id="alt" target="_blank" href="https://example.com/alt">alt</a>
<a id="meta" target="_blank" href="https://example.com/meta">meta</a>
<a id="ctrl" href="http://example.com/ctrl">ctrl</a>
<a id="shift" href="http://example.com/shift">shift</a>
<a id="plain" href="http://example.com/plain">plain</a>
<a id="js" target="_blank" href="javascript:void(0)">js</a>
<a id="file" target="_blank" href="file:///etc/hostname">file</a>
<a id="cancelled" target="_blank" href="https://example.com/cancelled">cancelled</a>
<a id="nested" target="_blank" href="https://example.com/nested"><span id="inner">nested</span></a>
<iframe src="${frameOrigin}/frame.html"></iframe>
<script>
const report = (body) => fetch('/result', { method: 'POST', body: JSON.stringify(body) });
const attempt = (p) => p.then((value) => ({ value }), (error) => ({ error: String(error) }));
let current = null;
const intercepted = {};
// Registered after the link opener's listener, so it sees what that did; it also keeps the page here.
window.addEventListener('click', (e) => {
  if (current) intercepted[current] = e.defaultPrevented;
  if (!e.isTrusted) e.preventDefault();
  else { intercepted.real = e.defaultPrevented; e.preventDefault(); report({ real: e.defaultPrevented }); }
});
document.getElementById('cancelled').addEventListener('click', (e) => e.preventDefault());
for (const type of ['dragenter', 'dragover', 'drop']) {
  window.addEventListener(type, () => fetch('/drag-event', { method: 'POST', body: JSON.stringify({ type }) }), true);
}
function click(id, opts = {}) {
  current = id;
  document.getElementById(id === 'nested' ? 'inner' : id)
    .dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, composed: true, button: 0, ...opts }));
  current = null;
}
window.addEventListener('load', async () => {
  document.cookie = 'ardil_smoke=kept; max-age=86400; path=/';
  localStorage.setItem('ardil.smoke', 'kept');
  const api = window.__ARDIL_INTERNALS__;
  const out = { size: [innerWidth, innerHeight], webkitInPage: typeof window.webkit, api: typeof api };
  out.greet = await attempt(api.invoke('greet', { name: 'Ana' }));
  out.greetUnicode = await attempt(api.invoke('greet', { name: 'José 🙂 <b>"x"</b>' }));
  out.greetCapital = await attempt(api.invoke('Greet', { name: 'Ana' }));
  out.greetNumber = await attempt(api.invoke('greet', { name: 5 }));
  out.greetNoArgs = await attempt(api.invoke('greet'));
  out.openJs = await attempt(api.invoke('plugin:opener|open_url', { url: 'javascript:alert(1)' }));
  out.reveal = await attempt(api.invoke('plugin:opener|reveal_item_in_dir', { path: ${JSON.stringify(path.join(revealDir, 'item.txt'))} }));
  out.revealMissing = await attempt(api.invoke('plugin:opener|reveal_item_in_dir', { path: '/no/such/item' }));
  try {
    const r = await fetch('ardil://localhost/logo.png');
    // A cross-origin read: it succeeds only when Access-Control-Allow-Origin names this page's origin.
    out.logo = { status: r.status, type: r.headers.get('content-type'), bytes: (await r.arrayBuffer()).byteLength };
  } catch (e) { out.logo = { error: String(e) }; }
  click('blank');
  click('middle', { button: 1 });
  click('alt', { altKey: true });
  click('meta', { metaKey: true });
  click('ctrl', { ctrlKey: true });
  click('shift', { shiftKey: true });
  click('plain');
  click('js');
  click('file');
  click('cancelled');
  click('nested');
  out.intercepted = intercepted;
  await report(out);
});
</script>`;

const FRAME = `<!doctype html><meta charset="utf-8"><title>frame</title>
<a id="l" target="_blank" href="https://example.com/from-frame">frame link</a>
<script>
window.addEventListener('load', async () => {
  const attempt = (p) => p.then((value) => ({ value }), (error) => ({ error: String(error) }));
  const api = window.__ARDIL_INTERNALS__;
  const out = { api: typeof api };
  out.greet = await attempt(api.invoke('greet', { name: 'Ana' }));
  out.open = await attempt(api.invoke('plugin:opener|open_url', { url: 'https://example.com/frame-direct' }));
  const e = new MouseEvent('click', { bubbles: true, cancelable: true, button: 0 });
  document.getElementById('l').dispatchEvent(e);
  out.linkIntercepted = e.defaultPrevented;
  await fetch('/frame-result', { method: 'POST', body: JSON.stringify(out) });
});
</script>`;

// The second start: what the profile kept from the first.
const AGAIN = `<!doctype html><meta charset="utf-8"><title>again</title><script>
addEventListener('load', () => fetch('/again-result', { method: 'POST',
  body: JSON.stringify({ cookie: document.cookie, stored: localStorage.getItem('ardil.smoke') }) }));
</script>`;

const results = {};
let visit = 0;
const server = http.createServer((req, res) => {
  if (req.method === 'POST') {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      const data = JSON.parse(body);
      if (req.url === '/result' && 'real' in data) results.real = data.real;
      else results[req.url.slice(1)] = data;
      res.end('ok');
    });
    return;
  }
  if (req.url === '/') visit += 1;
  const page = req.url === '/frame.html' ? FRAME : req.url === '/' ? (visit === 1 ? PAGE : AGAIN) : null;
  res.writeHead(page ? 200 : 404, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end(page ?? 'not found');
});
await new Promise((resolve, reject) => server.listen(port, '127.0.0.1', resolve).on('error', reject));

const env = {
  ...process.env,
  ...handlerEnv,
  NO_AT_BRIDGE: '1',
  G_MESSAGES_DEBUG: 'ardil-desktop',
  MESA_SHADER_CACHE_DISABLE: 'true',
};
let output = '';  // GLib writes debug messages to stdout, warnings to stderr
function launch() {
  const child = spawn(app, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.on('data', (c) => { output += c; process.stdout.write(c); });
  child.stderr.on('data', (c) => { output += c; process.stderr.write(c); });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return { child, exited };
}
async function closeWindow({ exited }) {
  execFileSync(x11, ['close', 'Ardil AI'], { env });
  const end = await Promise.race([exited, sleep(20000).then(() => null)]);
  assert.ok(end, 'the process ends after its window is closed');
  assert.deepEqual(end, { code: 0, signal: null }, 'exit status after closing the window');
}
let run = launch();

let failed = false;
try {
  const page = await until('the page report', () => results.result, 60000);
  const frame = await until('the frame report', () => results['frame-result'], 30000);

  // A real primary-button click through the X server on the first link.
  let realClick = false;
  try {
    const id = execFileSync('xdotool', ['search', '--name', '^Ardil AI$'], { env }).toString().trim().split('\n')[0];
    const geometry = execFileSync('xdotool', ['getwindowgeometry', id], { env }).toString();
    assert.match(geometry, /Geometry: 1200x800/, 'window geometry');
    execFileSync('xdotool', ['mousemove', '--window', id, '60', '20', 'click', '1'], { env });
    realClick = true;
  } catch (e) {
    if (e.code !== 'ENOENT') throw e;  // no xdotool: only the synthetic clicks are checked
  }

  assert.deepEqual(page.size, [1200, 800], 'web view inner size');
  assert.equal(page.api, 'object', 'bridge entry point');
  assert.equal(page.webkitInPage, 'undefined', 'no message handler reachable from page script');
  assert.deepEqual(page.greet, { value: "Hello, Ana! You've been greeted from C++!" });
  assert.deepEqual(page.greetUnicode, { value: `Hello, José 🙂 <b>"x"</b>! You've been greeted from C++!` });
  assert.deepEqual(page.greetCapital, { error: 'Command Greet not found' });
  assert.deepEqual(page.greetNumber,
    { error: 'invalid args `name` for command `greet`: invalid type: integer `5`, expected a string' });
  assert.deepEqual(page.greetNoArgs,
    { error: 'invalid args `name` for command `greet`: command greet missing required key name' });
  assert.deepEqual(page.openJs, { error: 'Not allowed to open url javascript:alert(1)' });
  assert.deepEqual(page.reveal, { value: null });
  assert.deepEqual(page.revealMissing, { error: 'path does not exist: /no/such/item' });
  assert.deepEqual(page.logo, { status: 200, type: 'image/png', bytes: logoSize });
  assert.deepEqual(page.intercepted, {
    blank: true, middle: false, alt: false, meta: false, ctrl: true, shift: true, plain: false,
    js: false, file: false, cancelled: true, nested: true,
  });

  const refused = `not allowed on window "main" for origin "${frameOrigin}"`;
  assert.equal(frame.api, 'object');
  assert.deepEqual(frame.greet, { error: `greet ${refused}` });
  assert.deepEqual(frame.open, { error: `plugin:opener|open_url ${refused}` });
  assert.equal(frame.linkIntercepted, true);

  const expected = ['https://example.com/blank', 'http://example.com/ctrl', 'http://example.com/shift',
    'https://example.com/nested', revealDir];  // GIO hands a local folder over as its path
  if (realClick) {
    expected.push('https://example.com/real-click');
    await until('the real click', () => 'real' in results, 10000);
    assert.equal(results.real, true, 'a real click on a _blank link is intercepted');
  }
  assert.equal(execFileSync(x11, ['icon', 'Ardil AI'], { env }).toString().trim(), '32x32 64x64 128x128',
    'window icon from the embedded logo');

  // A file dropped on the window: the shell takes it; the page sees nothing and is not navigated away.
  const dropped = path.join(home, 'dropped file.txt');
  writeFileSync(dropped, 'hola');
  execFileSync(x11, ['drop', 'Ardil AI', dropped], { env });
  await until("the shell's drop report", () => output.includes(`file drop: ${dropped}`), 10000);
  if (realClick) {
    execFileSync('xdotool', ['search', '--name', '^Ardil AI$', 'mousemove', '--window', '%1', '60', '20',
      'click', '1'], { env });
    expected.push('https://example.com/real-click');  // the page is still there and still intercepting
  }

  await until('the opened links', () => openedUrls().length >= expected.length, 20000);
  await sleep(500);  // anything opened that should not have been has had time to arrive
  assert.deepEqual(openedUrls().sort(), expected.sort(), 'links handed to the default handler');
  assert.equal(results['drag-event'], undefined, 'the page received no drag events');

  await closeWindow(run);

  // The profile persists under the user's data directory: cookies and local storage survive a restart.
  assert.ok(existsSync(path.join(env.XDG_DATA_HOME, 'ardil-desktop', 'cookies.sqlite')), 'cookie store on disk');
  run = launch();
  const again = await until('the second start', () => results['again-result'], 60000);
  assert.deepEqual(again, { cookie: 'ardil_smoke=kept', stored: 'kept' }, 'profile kept across restarts');
  await closeWindow(run);
  console.log('smoke: ok');
} catch (e) {
  failed = true;
  console.error('smoke: FAILED:', e.message);
  console.error('page:', JSON.stringify(results, null, 1));
  console.error('opened:', openedUrls());
} finally {
  if (run.child.exitCode === null && run.child.signalCode === null) run.child.kill('SIGKILL');
  server.close();
  rmSync(home, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
