// The production arrangement: an https start page reads the embedded files of the application origin
// (no mixed-content block; Access-Control-Allow-Origin names the https origin) and uses the bridge.
// A test build has its start page at https://localhost:PORT/, served here with a throwaway self-signed
// certificate that the WebDriver session accepts. Run under Xvfb by ctest:
//   node webdriver_https.mjs --app BIN --port PORT --logo web-original/logo.png
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, statSync } from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { arg, runSession } from './webdriver_session.mjs';

const app = arg('app');
const port = Number(arg('port'));
const logoSize = statSync(arg('logo')).size;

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

await runSession('webdriver https', { home, server }, async (wd) => {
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
});
