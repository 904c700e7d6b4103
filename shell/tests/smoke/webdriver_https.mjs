// The production arrangement: an https start page reads the embedded files of the application origin
// (no mixed-content block; Access-Control-Allow-Origin names the https origin) and uses the bridge.
// A test build has its start page at https://localhost:PORT/, served here with a throwaway self-signed
// certificate that the WebDriver session accepts. Run under Xvfb by ctest:
//   node webdriver_https.mjs --app BIN --port PORT --logo web-original/logo.png
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const arg = (name) => {
  const i = process.argv.indexOf(`--${name}`);
  if (i < 0) throw new Error(`missing --${name}`);
  return process.argv[i + 1];
};
const app = arg('app');
const port = Number(arg('port'));
const logoSize = statSync(arg('logo')).size;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const home = mkdtempSync(path.join(os.tmpdir(), 'ardil-webdriver-https-'));
execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=localhost',
  '-addext', 'subjectAltName=DNS:localhost', '-keyout', `${home}/key.pem`, '-out', `${home}/cert.pem`],
{ stdio: 'ignore' });

const server = https.createServer({ key: readFileSync(`${home}/key.pem`), cert: readFileSync(`${home}/cert.pem`) },
  (req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><meta charset="utf-8"><title>https</title>');
  });
await new Promise((resolve, reject) => server.listen(port, '127.0.0.1', resolve).on('error', reject));

const freePort = () => new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
});
const driverPort = await freePort();
const driver = spawn('WebKitWebDriver', [`--port=${driverPort}`], {
  stdio: ['ignore', 'inherit', 'inherit'],
  env: { ...process.env, XDG_DATA_HOME: `${home}/data`, XDG_CACHE_HOME: `${home}/cache`,
    XDG_CONFIG_HOME: `${home}/config`, NO_AT_BRIDGE: '1', MESA_SHADER_CACHE_DISABLE: 'true' },
});
async function wd(method, route, body) {
  for (let attempt = 0; ; ++attempt) {
    try {
      const r = await fetch(`http://127.0.0.1:${driverPort}${route}`, {
        method, headers: { 'Content-Type': 'application/json' }, body: body && JSON.stringify(body) });
      return (await r.json()).value;
    } catch (e) {
      if (attempt > 50) throw e;
      await sleep(100);
    }
  }
}

let failed = false;
try {
  const session = await wd('POST', '/session', { capabilities: { alwaysMatch: {
    acceptInsecureCerts: true, 'webkitgtk:browserOptions': { binary: app, args: [] } } } });
  assert.ok(session.sessionId, `session: ${JSON.stringify(session)}`);
  const s = `/session/${session.sessionId}`;
  const start = `https://localhost:${port}/`;
  await wd('POST', `${s}/url`, { url: start });  // the certificate is accepted for this session only
  assert.equal(await wd('GET', `${s}/url`), start);

  const read = "const done = arguments[arguments.length - 1];" +
    "fetch('ardil://localhost/logo.png').then(async (r) => done({ status: r.status," +
    " type: r.headers.get('content-type'), bytes: (await r.arrayBuffer()).byteLength }), (e) => done({ error: String(e) }));";
  assert.deepEqual(await wd('POST', `${s}/execute/async`, { script: read, args: [] }),
    { status: 200, type: 'image/png', bytes: logoSize });
  const greet = "const done = arguments[arguments.length - 1];" +
    "window.__ARDIL_INTERNALS__.invoke('greet', { name: 'Ana' }).then(done, (e) => done('rejected: ' + e));";
  assert.equal(await wd('POST', `${s}/execute/async`, { script: greet, args: [] }),
    "Hello, Ana! You've been greeted from C++!");
  await wd('DELETE', s);
  console.log('webdriver https: ok');
} catch (e) {
  failed = true;
  console.error('webdriver https: FAILED:', e.message);
} finally {
  driver.kill();
  server.close();
  await sleep(300);
  rmSync(home, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
