// A throwaway PostgreSQL cluster for the migration tests: Debian's server binaries, a fresh data
// directory in a temp dir, reachable only through a unix socket inside that dir, removed at the end.
// PostgreSQL refuses to run as root, so under root (CI) the server runs as the `postgres` user (or
// `nobody`) through runuser, in a temp dir that user owns.
import { execFileSync, spawnSync } from 'node:child_process';
import { appendFileSync, chownSync, existsSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

/** The newest installed server's bin dir, or ARDIL_PG_BIN; null when there is none. */
export function findPgBin() {
  if (process.env.ARDIL_PG_BIN) {
    return existsSync(path.join(process.env.ARDIL_PG_BIN, 'pg_ctl')) ? process.env.ARDIL_PG_BIN : null;
  }
  const root = '/usr/lib/postgresql';
  if (!existsSync(root)) return null;
  const versions = readdirSync(root)
    .filter((v) => existsSync(path.join(root, v, 'bin', 'pg_ctl')))
    .sort((a, b) => Number(b) - Number(a));
  return versions.length ? path.join(root, versions[0], 'bin') : null;
}

function accountIds(name) {
  try {
    const uid = Number(execFileSync('id', ['-u', name], { encoding: 'utf8' }).trim());
    const gid = Number(execFileSync('id', ['-g', name], { encoding: 'utf8' }).trim());
    return { name, uid, gid };
  } catch {
    return null;
  }
}

/**
 * Creates and starts a cluster. Resolves to { host, port, user, dir, log(), stop() }: `host` is the
 * socket directory (what the pg client takes as host), `user` the superuser "postgres".
 */
export function startCluster() {
  const bin = findPgBin();
  if (!bin) throw new Error('PostgreSQL server binaries not found (scripts/install-deps installs postgresql)');

  const dir = mkdtempSync(path.join(tmpdir(), 'ardil-pg-'));
  const dataDir = path.join(dir, 'data');
  const logFile = path.join(dir, 'server.log');
  const port = 5432; // the socket lives in our own directory, so the number cannot clash

  let runAs = null;
  if (process.getuid && process.getuid() === 0) {
    runAs = accountIds('postgres') ?? accountIds('nobody');
    if (!runAs) throw new Error('no unprivileged account (postgres or nobody) to run PostgreSQL as');
    chownSync(dir, runAs.uid, runAs.gid);
  }

  const run = (tool, args) => {
    const cmd = path.join(bin, tool);
    const [file, argv] = runAs ? ['runuser', ['-u', runAs.name, '--', cmd, ...args]] : [cmd, args];
    const r = spawnSync(file, argv, { cwd: dir, encoding: 'utf8', env: { ...process.env, LC_ALL: 'C' } });
    if (r.status !== 0) {
      throw new Error(`${tool} failed (${r.status ?? r.signal}): ${r.stderr || r.stdout}${readLog()}`);
    }
    return r.stdout;
  };
  const readLog = () => {
    try {
      return '\n--- server log ---\n' + execFileSync('cat', [logFile], { encoding: 'utf8' });
    } catch {
      return '';
    }
  };

  let running = false;
  const stop = () => {
    if (running) {
      running = false;
      try {
        run('pg_ctl', ['-D', dataDir, '-m', 'fast', '-w', 'stop']);
      } catch {
        // a server that will not stop cleanly must not outlive the test run
        try { run('pg_ctl', ['-D', dataDir, '-m', 'immediate', '-w', 'stop']); } catch { /* already gone */ }
      }
    }
    rmSync(dir, { recursive: true, force: true });
  };

  try {
    run('initdb', ['-D', dataDir, '-U', 'postgres', '-A', 'trust', '-E', 'UTF8', '--locale=C', '--no-sync']);
    // Written by root into a file the server user owns: appending keeps the owner.
    appendFileSync(path.join(dataDir, 'postgresql.conf'), [
      '',
      "listen_addresses = ''",
      `unix_socket_directories = '${dir}'`,
      `port = ${port}`,
      'fsync = off',
      'synchronous_commit = off',
      'full_page_writes = off',
      '',
    ].join('\n'));
    run('pg_ctl', ['-D', dataDir, '-l', logFile, '-w', '-t', '60', 'start']);
    running = true;
  } catch (err) {
    stop();
    throw err;
  }
  // An interrupted run must not leave a server behind.
  process.once('exit', stop);
  for (const signal of ['SIGINT', 'SIGTERM']) {
    process.once(signal, () => {
      stop();
      process.exit(128 + (signal === 'SIGINT' ? 2 : 15));
    });
  }

  return { host: dir, port, user: 'postgres', dir, log: readLog, stop };
}
