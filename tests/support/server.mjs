// Starts a real ardil-server for a test: a fresh data directory, a free port on loopback, and the
// settings the test asks for. Every suite (contract, browser, benchmarks) goes through here.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const SERVER_BIN = process.env.ARDIL_SERVER_BIN ?? path.join(ROOT, 'build/bin/ardil-server');

const READY_TIMEOUT_MS = 15000;

/** A new empty data directory; `anonKey(dir)` creates its signing secret on first use. */
export function freshDataDir() {
  return mkdtempSync(path.join(tmpdir(), 'ardil-data-'));
}

/** The public key of a data directory, as the front end's configuration takes it. */
export function anonKey(dataDir) {
  return execFileSync(SERVER_BIN, ['--data', dataDir, 'anon-key'], { encoding: 'utf8' }).trim();
}

/**
 * Starts the server. Options: dataDir (default: fresh), web (folder served at /), env (ARDIL_* settings),
 * port (default 0: a free one). Resolves to { url, origin, port, dataDir, anonKey, proc, logs(), stop() };
 * `url` uses the host name localhost, as the browser must.
 */
export async function startServer(opts = {}) {
  const dataDir = opts.dataDir ?? freshDataDir();
  const key = anonKey(dataDir);
  const args = ['--data', dataDir, '--host', '127.0.0.1', '--port', String(opts.port ?? 0)];
  if (opts.web) args.push('--web', opts.web);
  const proc = spawn(SERVER_BIN, args, {
    env: { ...process.env, ...(opts.env ?? {}) },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  proc.stderr.on('data', (d) => { out += d; });

  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`ardil-server did not start:\n${out}`)), READY_TIMEOUT_MS);
    const check = () => {
      const m = out.match(/listening on http:\/\/[^:\s]+:(\d+)\//);
      if (m) { clearTimeout(timer); resolve(Number(m[1])); }
    };
    proc.stdout.on('data', check);
    proc.on('exit', (code) => { clearTimeout(timer); reject(new Error(`ardil-server exited (${code}):\n${out}`)); });
    check();
  });

  const origin = `http://localhost:${port}`;
  return {
    url: origin + '/', origin, port, dataDir, anonKey: key, proc,
    logs: () => out,
    async stop({ keepData = opts.dataDir !== undefined } = {}) {
      if (proc.exitCode === null) {
        const exited = new Promise((r) => proc.once('exit', r));
        proc.kill('SIGTERM');
        await exited;
      }
      if (!keepData) rmSync(dataDir, { recursive: true, force: true });
    },
  };
}
