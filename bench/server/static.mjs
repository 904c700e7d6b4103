// ardil-server on loopback: what content coding costs. The client library, index.html and a 200-row select,
// each asked for with Accept-Encoding br / gzip / none (curl, median time_total of sequential requests and
// bytes on the wire), then the client library under load as a browser asks for it (wrk). Prints figures only.
import { execFile } from 'node:child_process';
import { existsSync, mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { startServer } from '../../tests/support/server.mjs';

const run = promisify(execFile);
const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const REPEAT = Number(process.env.BENCH_REPEAT ?? 9);
const SECONDS = Number(process.env.BENCH_SECONDS ?? 3);
const BROWSER = 'gzip, deflate, br';

async function call(server, method, url, body, token) {
  const r = await fetch(server.origin + url, {
    method,
    headers: { apikey: server.anonKey, Authorization: `Bearer ${token ?? server.anonKey}`, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (r.status >= 300) throw new Error(`${method} ${url}: ${r.status} ${await r.text()}`);
  const text = await r.text();
  return text ? JSON.parse(text) : null;
}

async function curlOnce(url, headers) {
  const args = ['-s', '-o', '/dev/null', '-w', '%{time_total} %{size_download} %{http_code}'];
  for (const h of headers) args.push('-H', h);
  const { stdout } = await run('curl', [...args, url]);
  const [t, size, code] = stdout.trim().split(' ');
  return { ms: Number(t) * 1000, size: Number(size), code: Number(code) };
}

async function curlMedian(url, headers) {
  const runs = [];
  for (let i = 0; i < REPEAT; i++) runs.push(await curlOnce(url, headers));
  const first = runs[0];
  runs.sort((a, b) => a.ms - b.ms);
  return { first, median: runs[Math.floor(runs.length / 2)] };
}

const web = existsSync(path.join(ROOT, 'web-original/index.html')) ? path.join(ROOT, 'web-original') : undefined;
const server = await startServer({ web, env: { ARDIL_CONFIRM_EMAIL: '0', ARDIL_RATE_LIMIT_AUTH: '0' } });
const work = mkdtempSync(path.join(tmpdir(), 'ardil-bench-'));
try {
  const { user, access_token: token } = await call(server, 'POST', '/auth/v1/signup', { email: 'bench@example.com', password: 'clave-segura-123' });
  const rows = Array.from({ length: 200 }, (_, i) => ({ user_id: user.id, title: `Conversación ${i}`, model: 'ardil-1' }));
  await call(server, 'POST', '/rest/v1/conversations', rows, token);

  const auth = [`apikey: ${server.anonKey}`, `Authorization: Bearer ${token}`];
  const targets = [
    { what: 'supabase.min.js 2.105.0', url: '/npm/@supabase/supabase-js@2.105.0/dist/umd/supabase.min.js', headers: [] },
    ...(web ? [{ what: 'index.html', url: '/', headers: [] }] : []),
    { what: 'select 200 conversations', url: '/rest/v1/conversations?select=id%2Ctitle%2Cmodel%2Cupdated_at&order=updated_at.desc&limit=200', headers: auth },
  ];
  const codings = [['br', 'br'], ['gzip', 'gzip'], ['browser', BROWSER], ['none', null]];
  console.log(`ardil-server on loopback: median of ${REPEAT} sequential requests (curl time_total), bytes on the wire`);
  console.log('what                         coding      first ms  median ms   bytes');
  for (const t of targets) {
    for (const [name, value] of codings) {
      const headers = [...t.headers, value ? `Accept-Encoding: ${value}` : 'Accept-Encoding:'];
      const { first, median } = await curlMedian(server.origin + t.url, headers);
      if (median.code !== 200) throw new Error(`${t.url}: ${median.code}`);
      console.log(`${t.what.padEnd(28)} ${name.padEnd(10)} ${first.ms.toFixed(1).padStart(9)} ${median.ms.toFixed(1).padStart(10)} ${String(median.size).padStart(7)}`);
    }
  }

  const lib = targets[0];
  console.log(`\n${lib.what} as a browser asks for it (Accept-Encoding: ${BROWSER}), wrk ${SECONDS} s`);
  console.log('connections   req/s    p50 ms    p99 ms');
  for (const c of [1, 8]) {
    const { stdout } = await run('wrk', ['-t', String(Math.min(c, 2)), '-c', String(c), '-d', `${SECONDS}s`, '--latency', '--timeout', '10s',
      '-H', `Accept-Encoding: ${BROWSER}`, server.origin + lib.url], { maxBuffer: 1 << 20 });
    const rps = Number(stdout.match(/Requests\/sec:\s+([\d.]+)/)?.[1] ?? 0);
    const pct = (p) => {
      const m = stdout.match(new RegExp(`^\\s+${p}%\\s+([\\d.]+)(us|ms|s)`, 'm'));
      return m ? Number(m[1]) * ({ us: 0.001, ms: 1, s: 1000 }[m[2]]) : NaN;
    };
    console.log(`${String(c).padStart(11)} ${rps.toFixed(1).padStart(7)} ${pct(50).toFixed(1).padStart(9)} ${pct(99).toFixed(1).padStart(9)}`);
  }
} finally {
  await server.stop();
  rmSync(work, { recursive: true, force: true });
}
