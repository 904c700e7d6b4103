// One server per port and per data folder, and one page per `make run`: a second server on a taken port or
// on a held data folder exits non-zero with a sentence naming what is taken; runs side by side each serve
// a page configured for their own server, and a failed second run leaves the first one's page alone.
import { describe, it, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createServer } from 'node:net';
import { existsSync, rmSync } from 'node:fs';
import path from 'node:path';
import { ROOT, SERVER_BIN, freshDataDir, startServer } from '../support/server.mjs';

const WAIT_MS = 60000;

/** Runs a command to its end (or WAIT_MS): { code, out }. */
function runToEnd(cmd, args, env = {}) {
  return new Promise((resolve, reject) => {
    const proc = spawn(cmd, args, { cwd: ROOT, env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    proc.stdout.on('data', (d) => { out += d; });
    proc.stderr.on('data', (d) => { out += d; });
    const timer = setTimeout(() => { proc.kill('SIGKILL'); reject(new Error(`${cmd} did not end:\n${out}`)); }, WAIT_MS);
    proc.on('exit', (code) => { clearTimeout(timer); resolve({ code, out }); });
  });
}

async function freePort() {
  const srv = createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

/** `scripts/run` without a display, as `make run` starts it; resolves once it serves. */
function startRun(port, dataDir) {
  const env = { ...process.env, ARDIL_PORT: String(port), ARDIL_DATA: dataDir };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const proc = spawn('bash', ['scripts/run'], { cwd: ROOT, env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  let out = '';
  const ended = new Promise((r) => proc.on('exit', (code) => r(code)));
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`scripts/run did not serve:\n${out}`)), WAIT_MS);
    const check = () => { if (out.includes('No display: open')) { clearTimeout(timer); resolve(); } };
    proc.stdout.on('data', (d) => { out += d; check(); });
    proc.stderr.on('data', (d) => { out += d; });
    ended.then((code) => { clearTimeout(timer); reject(new Error(`scripts/run exited (${code}):\n${out}`)); });
  });
  ready.catch(() => {});
  return {
    ready, ended, output: () => out,
    async stop() {
      if (proc.exitCode === null) {
        try { process.kill(-proc.pid, 'SIGTERM'); } catch { /* already gone */ }
        await ended;
      }
    },
  };
}

/** The service address and public key the page at `origin` was built with. */
async function pageConfig(origin) {
  const html = await (await fetch(origin + '/')).text();
  const url = html.match(/SUPABASE_URL\s*:\s*["']([^"']+)["']/)?.[1];
  const key = html.match(/SUPABASE_ANON_KEY\s*:\s*["']([^"']+)["']/)?.[1];
  return { url, key };
}

const anonKeyOf = (dir) => execFileSync(SERVER_BIN, ['--data', dir, 'anon-key'], { encoding: 'utf8' }).trim();

describe('one server per port and per data folder', () => {
  const dirs = [];
  after(() => { for (const d of dirs) rmSync(d, { recursive: true, force: true }); });

  it('a second server on a taken port exits non-zero naming the address; the first keeps serving', async () => {
    const first = await startServer();
    try {
      const other = freshDataDir();
      dirs.push(other);
      const second = await runToEnd(SERVER_BIN, ['--data', other, '--host', '127.0.0.1', '--port', String(first.port)]);
      assert.notEqual(second.code, 0);
      assert.match(second.out, new RegExp(`cannot listen on 127\\.0\\.0\\.1:${first.port}: the address is already in use`));
      assert.doesNotMatch(second.out, /listening on/);
      // Every connection still reaches the first server: its own key is accepted on each of them.
      for (let i = 0; i < 20; i++) {
        const res = await fetch(`${first.origin}/auth/v1/settings`, { headers: { apikey: first.anonKey } });
        assert.equal(res.status, 200);
      }
    } finally {
      await first.stop();
    }
  });

  it('a second server on a held data folder exits non-zero naming the folder and the holder; after a SIGKILL a new one starts', async () => {
    const dataDir = freshDataDir();
    dirs.push(dataDir);
    const first = await startServer({ dataDir });
    const second = await runToEnd(SERVER_BIN, ['--data', dataDir, '--host', '127.0.0.1', '--port', '0']);
    assert.notEqual(second.code, 0);
    assert.ok(second.out.includes(`the data folder ${dataDir} is in use by another ardil-server (process ${first.proc.pid})`), second.out);
    assert.doesNotMatch(second.out, /listening on/);
    // Reading the public key only reads the folder, so it works while the server runs.
    assert.equal(anonKeyOf(dataDir), first.anonKey);

    const gone = new Promise((r) => first.proc.once('exit', r));
    first.proc.kill('SIGKILL');
    await gone;
    const third = await startServer({ dataDir });
    try {
      const res = await fetch(`${third.origin}/auth/v1/settings`, { headers: { apikey: third.anonKey } });
      assert.equal(res.status, 200);
    } finally {
      await third.stop();
    }
  });
});

describe('make run, twice', () => {
  it('two runs on two ports each serve a page configured for their own server; a third on a taken port changes neither', async () => {
    const [p1, p2] = [await freePort(), await freePort()];
    const [d1, d2, d3] = [freshDataDir(), freshDataDir(), freshDataDir()];
    const runs = [startRun(p1, d1), startRun(p2, d2)];
    try {
      await Promise.all(runs.map((r) => r.ready));
      const expect = [[p1, d1], [p2, d2]];
      for (const [port, dir] of expect) {
        assert.deepEqual(await pageConfig(`http://localhost:${port}`), { url: `http://localhost:${port}`, key: anonKeyOf(dir) });
      }

      // A run on a port already served fails with the server's message, and the page there is unchanged.
      const third = startRun(p1, d3);
      const code = await third.ended;
      assert.notEqual(code, 0, third.output());
      assert.match(third.output(), /already in use/);
      for (const [port, dir] of expect) {
        assert.deepEqual(await pageConfig(`http://localhost:${port}`), { url: `http://localhost:${port}`, key: anonKeyOf(dir) });
      }
    } finally {
      await Promise.all(runs.map((r) => r.stop()));
      for (const d of [d1, d2, d3]) rmSync(d, { recursive: true, force: true });
    }
    // Each run takes its page with it.
    assert.ok(!existsSync(path.join(ROOT, 'build', 'web-local')) ||
      execFileSync('ls', [path.join(ROOT, 'build', 'web-local')], { encoding: 'utf8' }).split('\n').every((f) => !f.startsWith(`run-${p1}-`) && !f.startsWith(`run-${p2}-`)));
  });
});
