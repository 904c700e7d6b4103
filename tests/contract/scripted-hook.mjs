// A message-hook receiver whose every answer is scripted: status, headers (or none at all), body, a delay,
// or no answer. Keeps each call's raw bytes so signatures can be checked over exactly what was sent.
import http from 'node:http';

/** Resolves to { url, calls, reply(fn), close() }; fn(call) → { status, headers, body, delayMs, hang }. */
export async function startScriptedHook() {
  const calls = [];
  let script = () => ({ status: 204 });
  const sockets = new Set();
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const raw = Buffer.concat(chunks).toString('utf8');
      let json = null;
      try { json = JSON.parse(raw); } catch { /* kept raw */ }
      const call = { headers: req.headers, raw, json, at: Date.now() };
      calls.push(call);
      const r = script(call) ?? { status: 204 };
      if (r.hang) return; // never answers; the server must give up on its own
      if (r.delayMs) await new Promise((ok) => setTimeout(ok, r.delayMs));
      // writeHead with an explicit header list so that "no Content-Type" really sends none
      const headers = r.headers ?? (r.body !== undefined ? { 'Content-Type': 'application/json' } : {});
      res.sendDate = false;
      res.writeHead(r.status, headers);
      res.end(r.body === undefined ? undefined : (typeof r.body === 'string' ? r.body : JSON.stringify(r.body)));
    });
  });
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return {
    url: `http://127.0.0.1:${server.address().port}/hook`,
    calls,
    reply(fn) { script = fn; },
    close() {
      for (const s of sockets) s.destroy();
      return new Promise((ok) => server.close(ok));
    },
  };
}
