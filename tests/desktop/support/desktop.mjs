// The real ardil-desktop window for the flow tests: a private X server (Xvfb), Debian's WebKitWebDriver
// under its own session bus, the test build whose start page is the ardil-server of the stack, and the
// fake default handler that records the links the window hands to the desktop. Also why a machine cannot
// run these tests, so that the runner can skip with that reason instead of passing silently.
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { ROOT } from '../../support/server.mjs';
import { startDriver } from '../../../shell/tests/smoke/webdriver_session.mjs';
import { installFakeHandler } from '../../../shell/tests/smoke/fake_handler.mjs';
import { webdriverDriver } from '../../flows/drivers.mjs';

/** Written by the build: the test executable and the loopback port compiled in as its start page. */
export const FLOWS_BUILD = path.join(ROOT, 'build', 'desktop-flows.json');
const XVFB_START_MS = 20000;
const SESSION_START_MS = 90000;

const onPath = (cmd) => {
  try { execFileSync('sh', ['-c', `command -v ${cmd}`], { stdio: 'ignore' }); return true; } catch { return false; }
};

/** Why the window cannot be driven here (a sentence), or null when it can. */
export function unavailableReason() {
  if (!existsSync(FLOWS_BUILD)) return `${FLOWS_BUILD} is missing: build first (make build)`;
  for (const cmd of ['Xvfb', 'WebKitWebDriver', 'xclip']) if (!onPath(cmd)) return `${cmd} is not installed`;
  return null;
}

/** The test executable and its start page's port, as the build recorded them. */
export function flowsBuild() {
  return JSON.parse(readFileSync(FLOWS_BUILD, 'utf8'));
}

/** A private X server with a display that fits the 1200 × 800 window. Resolves to { display, stop() }. */
export function startXvfb() {
  return new Promise((resolve, reject) => {
    const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1200x24', '-nolisten', 'tcp'],
      { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
    let err = '';
    let fd = '';
    x.stderr.on('data', (c) => { err += c; });
    const timer = setTimeout(() => { x.kill(); reject(new Error(`Xvfb did not start:\n${err}`)); }, XVFB_START_MS);
    x.on('exit', (code) => { clearTimeout(timer); reject(new Error(`Xvfb exited (${code}):\n${err}`)); });
    x.stdio[3].on('data', (c) => {
      fd += c;
      if (!fd.includes('\n')) return;
      clearTimeout(timer);
      const exited = new Promise((r) => x.once('exit', r));
      resolve({ display: `:${fd.trim()}`, stop: () => { x.kill(); return exited; } });
    });
  });
}

/**
 * Opens the test build's window under a fresh Xvfb through WebKitWebDriver. Resolves to
 * { driver, openedUrls(), clipboardText(), stop() }: the flow driver of the session (the window shows its
 * start page), the links handed to the fake default handler so far, the text on the X server's clipboard,
 * and the end of everything, home removed.
 */
export async function openDesktop() {
  const { app } = flowsBuild();
  const home = mkdtempSync(path.join(tmpdir(), 'ardil-desktop-flows-'));
  const handler = installFakeHandler(home);
  let xvfb;
  let wdServer;
  const stop = async () => {
    await wdServer?.kill();
    await xvfb?.stop();
    rmSync(home, { recursive: true, force: true });
  };
  try {
    xvfb = await startXvfb();
    wdServer = await startDriver(home, { env: { ...handler.env, DISPLAY: xvfb.display }, privateBus: onPath('dbus-run-session') });
    const session = await Promise.race([
      wdServer.wd('POST', '/session', { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: app, args: [] } } } }),
      new Promise((_, reject) => setTimeout(() => reject(new Error('no WebDriver session')), SESSION_START_MS).unref()),
    ]);
    if (!session?.sessionId) throw new Error(`no WebDriver session: ${JSON.stringify(session)}`);
    const driver = webdriverDriver(`http://127.0.0.1:${wdServer.port}`, session.sessionId);
    return {
      driver,
      openedUrls: handler.openedUrls,
      clipboardText: () => execFileSync('xclip', ['-o', '-selection', 'clipboard'],
        { env: { ...process.env, DISPLAY: xvfb.display }, encoding: 'utf8', timeout: 10000 }),
      async stop() {
        await driver.call('DELETE', driver.session).catch(() => {});
        await stop();
      },
    };
  } catch (e) {
    await stop();
    throw e;
  }
}
