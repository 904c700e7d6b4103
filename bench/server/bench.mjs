// ardil-server on loopback: the conversation-list select (200 rows) and a message insert at concurrency
// 1, 8 and 32 with wrk, the server's resident memory idle and under load, and the machine's TCP timeouts and
// dropped connections during each row. Prints figures only.
import { execFile } from 'node:child_process';
import { readFileSync, writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { startServer } from '../../tests/support/server.mjs';

const run = promisify(execFile);
const SECONDS = Number(process.env.BENCH_SECONDS ?? 5);
const CONCURRENCY = [1, 8, 32];
const PASSWORD = 'clave-segura-123';

function rssKiB(pid) {
  const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/);
  return m ? Number(m[1]) : 0;
}

async function call(server, method, url, body, token, extra = {}) {
  const r = await fetch(server.origin + url, {
    method,
    headers: { apikey: server.anonKey, Authorization: `Bearer ${token ?? server.anonKey}`, 'Content-Type': 'application/json', ...extra },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (r.status >= 300) throw new Error(`${method} ${url}: ${r.status} ${await r.text()}`);
  const text = await r.text();
  return text ? JSON.parse(text) : null;
}

function parseWrk(out) {
  const rps = Number(out.match(/Requests\/sec:\s+([\d.]+)/)?.[1] ?? 0);
  const toMs = (v, unit) => Number(v) * ({ us: 0.001, ms: 1, s: 1000 }[unit] ?? 1);
  const pct = (p) => {
    const m = out.match(new RegExp(`^\\s+${p}%\\s+([\\d.]+)(us|ms|s)`, 'm'));
    return m ? toMs(m[1], m[2]) : NaN;
  };
  const errors = out.match(/Non-2xx or 3xx responses:\s+(\d+)/)?.[1] ?? '0';
  return { rps, p50: pct(50), p99: pct(99), errors: Number(errors) };
}

// The machine's TCP counters around each row. A connection beyond the server's listen queue is dropped, and
// a dropped handshake or segment waits out a retransmission timeout (200 ms at least, 1 s for a handshake).
// wrk then counts each such stall as the requests it kept from being sent (its coordinated-omission
// correction, one per average request time), so a few of them set the p99 at c=32. A row with timeouts
// measured them, not the server's own work.
function tcpCounters() {
  const pick = (file, prefix) => {
    const lines = readFileSync(file, 'utf8').split('\n').filter((l) => l.startsWith(prefix));
    const names = lines[0]?.split(/\s+/) ?? [];
    const values = lines[1]?.split(/\s+/) ?? [];
    return Object.fromEntries(names.map((n, i) => [n, Number(values[i])]));
  };
  const ext = pick('/proc/net/netstat', 'TcpExt:');
  return { timeouts: ext.TCPTimeouts ?? 0, overflows: ext.ListenOverflows ?? 0 };
}

async function wrk(server, c, args) {
  let peak = 0;
  const sampler = setInterval(() => { peak = Math.max(peak, rssKiB(server.proc.pid)); }, 100);
  const before = tcpCounters();
  try {
    const { stdout } = await run('wrk', ['-t', String(Math.min(c, 2)), '-c', String(c), '-d', `${SECONDS}s`, '--latency', ...args],
      { maxBuffer: 1 << 20 });
    const after = tcpCounters();
    return { ...parseWrk(stdout), peak, timeouts: after.timeouts - before.timeouts, overflows: after.overflows - before.overflows };
  } finally {
    clearInterval(sampler);
  }
}

const server = await startServer({ env: { ARDIL_CONFIRM_EMAIL: '0', ARDIL_RATE_LIMIT_AUTH: '0' } });
const work = mkdtempSync(path.join(tmpdir(), 'ardil-bench-'));
try {
  await new Promise((r) => setTimeout(r, 300));
  const idleStart = rssKiB(server.proc.pid);
  const { user, access_token: token } = await call(server, 'POST', '/auth/v1/signup', { email: 'bench@example.com', password: PASSWORD });
  const rows = Array.from({ length: 200 }, (_, i) => ({ user_id: user.id, title: `Conversación ${i}`, model: 'ardil-1' }));
  await call(server, 'POST', '/rest/v1/conversations', rows, token);
  const [conv] = await call(server, 'POST', '/rest/v1/conversations?select=id', { user_id: user.id, title: 'Destino', model: 'ardil-1' },
    token, { Prefer: 'return=representation' });

  const headers = ['-H', `apikey: ${server.anonKey}`, '-H', `Authorization: Bearer ${token}`];
  const listUrl = `${server.origin}/rest/v1/conversations?select=id%2Ctitle%2Cmodel%2Cupdated_at&order=updated_at.desc&limit=200`;
  const script = path.join(work, 'insert.lua');
  const body = JSON.stringify({ conversation_id: conv.id, user_id: user.id, role: 'user', content: 'Hola, ¿qué tal?', model: 'ardil-1' });
  writeFileSync(script, `wrk.method = "POST"\nwrk.body = ${JSON.stringify(body)}\n` +
    `wrk.headers["Content-Type"] = "application/json"\nwrk.headers["Prefer"] = "return=representation"\n`);

  const results = [];
  for (const c of CONCURRENCY) results.push({ what: 'select 200 conversations', c, ...(await wrk(server, c, [...headers, listUrl])) });
  for (const c of CONCURRENCY) {
    results.push({ what: 'insert message', c, ...(await wrk(server, c, [...headers, '-s', script, `${server.origin}/rest/v1/messages?select=id%2Ccreated_at`])) });
  }
  await new Promise((r) => setTimeout(r, 1000));
  const idleAfter = rssKiB(server.proc.pid);

  const os = await import('node:os');
  console.log(`ardil-server on loopback, ${SECONDS} s per run (wrk), ${os.cpus().length} cores, load ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
  console.log('workload                    conc   req/s      p50 ms   p99 ms   non-2xx  peak RSS MiB  TCP timeouts  listen drops');
  for (const r of results) {
    console.log(`${r.what.padEnd(27)} ${String(r.c).padStart(4)} ${r.rps.toFixed(0).padStart(8)} ${r.p50.toFixed(2).padStart(10)} ${r.p99.toFixed(2).padStart(8)} ${String(r.errors).padStart(9)} ${(r.peak / 1024).toFixed(1).padStart(12)} ${String(r.timeouts).padStart(13)} ${String(r.overflows).padStart(13)}`);
  }
  console.log(`RSS idle at start: ${(idleStart / 1024).toFixed(1)} MiB; idle after the load: ${(idleAfter / 1024).toFixed(1)} MiB`);
} finally {
  await server.stop();
  rmSync(work, { recursive: true, force: true });
}
