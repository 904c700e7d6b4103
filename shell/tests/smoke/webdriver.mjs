// WebDriver drives the real window: Debian's WebKitWebDriver starts the test build of ardil-desktop (the
// one that allows automation), reads the start page, runs page script that calls the bridge, moves to the
// application origin, and ends the session. Run under Xvfb by ctest:
//   node webdriver.mjs --app BIN --port PORT
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { arg, runSession } from './webdriver_session.mjs';

const app = arg('app');
const port = Number(arg('port'));

const server = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end('<!doctype html><meta charset="utf-8"><title>Página de prueba</title><p id="x">hola</p>');
});
await new Promise((resolve, reject) => server.listen(port, '127.0.0.1', resolve).on('error', reject));

const home = mkdtempSync(path.join(os.tmpdir(), 'ardil-webdriver-'));
await runSession('webdriver', { home, server }, async (wd) => {
  const session = await wd('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: app, args: [] } } } });
  assert.ok(session.sessionId, `session: ${JSON.stringify(session)}`);
  assert.equal(session.capabilities.browserName, 'Ardil AI');
  const s = `/session/${session.sessionId}`;

  assert.equal(await wd('GET', `${s}/url`), `http://localhost:${port}/`);
  assert.equal(await wd('GET', `${s}/title`), 'Página de prueba');
  assert.deepEqual(await wd('GET', `${s}/window/rect`), { x: 0, y: 0, width: 1200, height: 800 });
  const greet = "const done = arguments[arguments.length - 1];" +
    "window.__ARDIL_INTERNALS__.invoke('greet', { name: arguments[0] })" +
    ".then(done, (e) => done('rejected: ' + e));";
  assert.equal(await wd('POST', `${s}/execute/async`, { script: greet, args: ['Ana'] }),
    "Hello, Ana! You've been greeted from C++!");

  // The application origin serves the embedded front end; its pages may use the bridge as well.
  await wd('POST', `${s}/url`, { url: 'ardil://localhost/' });
  assert.equal(await wd('GET', `${s}/url`), 'ardil://localhost/');
  assert.equal(await wd('POST', `${s}/execute/sync`, { script: 'return location.origin;', args: [] }),
    'ardil://localhost');
  assert.equal(await wd('POST', `${s}/execute/async`, { script: greet, args: ['José'] }),
    "Hello, José! You've been greeted from C++!");

  await wd('DELETE', s);
});
