// What the shell's window tests share: their command-line arguments and waiting for a condition; and for
// the WebDriver smoke scripts, Debian's WebKitWebDriver on a free port with a throwaway home, its wire
// protocol (retried while the driver starts), and the run itself: the script's steps, one "ok" or "FAILED"
// line, everything stopped and removed, the exit status.
import { spawn } from 'node:child_process';
import { rmSync } from 'node:fs';
import net from 'node:net';

/** The value after `--name` on the command line. */
export const arg = (name) => {
  const i = process.argv.indexOf(`--${name}`);
  if (i < 0) throw new Error(`missing --${name}`);
  return process.argv[i + 1];
};

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Polls `check` every 100 ms until it answers something truthy, which it resolves to; throws after timeoutMs. */
export async function until(what, check, timeoutMs) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

const freePort = () => new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
});

/**
 * Starts WebKitWebDriver with its data, cache and configuration under `home`. Options: env (more settings
 * for the driver and the window it starts, such as DISPLAY), privateBus (run it under its own session bus,
 * ended with it). Resolves to { wd(method, route, body), port, kill() }; `wd` answers the reply's `value`.
 */
export async function startDriver(home, { env = {}, privateBus = false } = {}) {
  const driverPort = await freePort();
  const command = [...(privateBus ? ['dbus-run-session', '--'] : []), 'WebKitWebDriver', `--port=${driverPort}`];
  // Its own process group, so that stopping it also stops the bus and the window it started.
  const driver = spawn(command[0], command.slice(1), {
    stdio: ['ignore', 'inherit', 'inherit'],
    detached: true,
    env: { ...process.env, XDG_DATA_HOME: `${home}/data`, XDG_CACHE_HOME: `${home}/cache`,
      XDG_CONFIG_HOME: `${home}/config`, NO_AT_BRIDGE: '1', MESA_SHADER_CACHE_DISABLE: 'true', ...env },
  });
  const exited = new Promise((resolve) => driver.once('exit', resolve));
  async function wd(method, route, body) {
    for (let attempt = 0; ; ++attempt) {
      try {
        const r = await fetch(`http://127.0.0.1:${driverPort}${route}`, {
          method, headers: { 'Content-Type': 'application/json' }, body: body && JSON.stringify(body) });
        return (await r.json()).value;
      } catch (e) {
        if (attempt > 50) throw e;  // the driver is still starting
        await sleep(100);
      }
    }
  }
  function kill() {
    if (driver.exitCode !== null || driver.signalCode !== null) return exited;
    try { process.kill(-driver.pid, 'SIGTERM'); } catch { /* already gone */ }
    return exited;
  }
  return { wd, port: driverPort, kill };
}

/**
 * Runs `steps(wd)` against a driver started under `home`, prints "<name>: ok" or "<name>: FAILED: …",
 * then stops the driver and `server`, removes `home` and exits with 0 or 1.
 */
export async function runSession(name, { home, server }, steps) {
  let failed = false;
  let driver;
  try {
    driver = await startDriver(home);
    await steps(driver.wd);
    console.log(`${name}: ok`);
  } catch (e) {
    failed = true;
    console.error(`${name}: FAILED:`, e.message);
  } finally {
    await driver?.kill();
    server.close();
    await sleep(300);
    rmSync(home, { recursive: true, force: true });
  }
  process.exit(failed ? 1 : 0);
}
