// A stand-in for the message hook that delivers one-time codes: an HTTP receiver on loopback that keeps
// every payload it is sent, so a test can read the code a user would have received.
import http from 'node:http';

/**
 * Resolves to { url, payloads, next(predicate, timeoutMs), respondWith(status, body, { delayMs }), close() }.
 */
export async function startHookReceiver() {
  const payloads = [];
  const waiters = [];
  let reply = { status: 200, body: '{}', delayMs: 0 };
  const sockets = new Set();
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      let json = null;
      try { json = JSON.parse(body); } catch { /* kept as raw text */ }
      const entry = { path: req.url, headers: req.headers, raw: body, json };
      payloads.push(entry);
      for (const w of [...waiters]) if (w.match(entry)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(entry); }
      const { status, body: answer, delayMs } = reply;
      setTimeout(() => {
        if (res.destroyed) return;
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(answer);
      }, delayMs);
    });
  });
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const url = `http://127.0.0.1:${server.address().port}/hook`;
  return {
    url, payloads,
    next(match = () => true, timeoutMs = 10000) {
      const seen = payloads.find(match);
      if (seen) { payloads.splice(payloads.indexOf(seen), 1); return Promise.resolve(seen); }
      return new Promise((resolve, reject) => {
        const w = { match, resolve: (e) => { clearTimeout(t); payloads.splice(payloads.indexOf(e), 1); resolve(e); } };
        const t = setTimeout(() => { waiters.splice(waiters.indexOf(w), 1); reject(new Error('no hook call arrived')); }, timeoutMs);
        waiters.push(w);
      });
    },
    respondWith(status, body = '{}', { delayMs = 0 } = {}) {
      reply = { status, body: typeof body === 'string' ? body : JSON.stringify(body), delayMs };
    },
    close() {
      for (const s of sockets) s.destroy(); // a delayed answer does not hold the test up
      return new Promise((r) => server.close(r));
    },
  };
}
