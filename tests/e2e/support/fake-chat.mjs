// A scriptable stand-in for the chat service on loopback: it answers the browser's preflight, records every
// request (headers and parsed JSON body), and answers each POST as the test asks: a status, a JSON value or
// a raw body, a delay before the headers and one between headers and body, an answer held until the
// test releases it, or a dropped connection.
// Also the few steps the chat's browser tests share: the stack with the page pointed at the fake, a
// signed-in page (with the fake reset), chats stored directly through the client library, sending from
// the composer, and the texts of the error bubble and the toast.
import http from 'node:http';
import { createClient } from '@supabase/supabase-js';
import { startStack } from './stack.mjs';
import { signInNewUser, PASSWORD } from './accounts.mjs';

/** A 1 × 1 PNG picture, for attachments. */
export const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

const DEFAULT = { status: 200, json: { reply: 'Hola, soy la respuesta de prueba.', searched: false } };

/**
 * Starts the fake. Resolves to { url, requests, respond(plan), respondOnce(plan), nextRequest(), close() }.
 * An answer plan: { status, json, body, type, until, delay, bodyDelay, drop }. `json` is sent as JSON;
 * `body` as is (with `type`, default "text/plain"). `until` (a promise) holds the whole answer until it
 * settles, `delay` holds the headers back for that many ms, `bodyDelay` the body after the headers.
 * `drop` closes the connection without an answer. `respond` sets the answer for
 * every later request; `respondOnce` queues answers used first, one per request.
 */
export async function startFakeChat() {
  let always = DEFAULT;
  const queue = [];
  const requests = [];
  const waiters = [];
  const sockets = new Set();
  const timers = new Set(); // delayed answers; cleared on close, so that a held answer keeps no process alive
  const later = (fn, ms) => {
    const t = setTimeout(() => { timers.delete(t); fn(); }, ms);
    timers.add(t);
  };

  const server = http.createServer((req, res) => {
    res.setHeader('Access-Control-Allow-Origin', req.headers.origin || '*');
    res.setHeader('Vary', 'Origin');
    if (req.method === 'OPTIONS') {
      res.writeHead(204, {
        'Access-Control-Allow-Methods': 'POST, OPTIONS',
        'Access-Control-Allow-Headers': 'content-type, authorization',
        'Access-Control-Max-Age': '600',
      });
      res.end();
      return;
    }
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const raw = Buffer.concat(chunks).toString('utf8');
      let body = null;
      try { body = JSON.parse(raw); } catch { /* recorded as null */ }
      const record = { method: req.method, path: req.url, headers: req.headers, raw, body };
      requests.push(record);
      const w = waiters.shift();
      if (w) w(record);
      answer(res, queue.length ? queue.shift() : always);
    });
  });
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });

  function answer(res, plan) {
    const send = () => {
      if (res.destroyed) return;
      if (plan.drop) { res.socket?.destroy(); return; }
      const isJson = plan.json !== undefined;
      const payload = isJson ? JSON.stringify(plan.json) : String(plan.body ?? '');
      res.writeHead(plan.status ?? 200, { 'Content-Type': isJson ? 'application/json' : (plan.type ?? 'text/plain; charset=utf-8') });
      if (plan.bodyDelay) {
        res.flushHeaders();
        later(() => { if (!res.destroyed) res.end(payload); }, plan.bodyDelay);
      } else {
        res.end(payload);
      }
    };
    const start = () => (plan.delay ? later(send, plan.delay) : send());
    if (plan.until) Promise.resolve(plan.until).finally(start);
    else start();
  }

  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/chat`,
    requests,
    respond(plan) { always = plan; },
    respondOnce(...specs) { queue.push(...specs); },
    /** The next request to arrive: ask before the action that sends it. */
    nextRequest(timeoutMs = 10000) {
      return new Promise((resolve, reject) => {
        const t = setTimeout(() => reject(new Error('no request reached the fake chat service')), timeoutMs);
        t.unref();
        waiters.push((r) => { clearTimeout(t); resolve(r); });
      });
    },
    reset() { always = DEFAULT; queue.length = 0; requests.length = 0; waiters.length = 0; },
    close() {
      for (const t of timers) clearTimeout(t);
      timers.clear();
      for (const s of sockets) s.destroy();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

/** A promise the test settles when it likes: { promise, release() }, for answers held with `until`. */
export function gate() {
  let release;
  const promise = new Promise((r) => { release = r; });
  return { promise, release };
}

/**
 * The stack with the page's chat endpoint on a fresh fake. `opts` go to startStack (port).
 * Resolves to { stack, fake, stop() }.
 */
export async function startChatStack(opts = {}) {
  const fake = await startFakeChat();
  let stack;
  try {
    stack = await startStack({ ...opts, web: { CHAT_ENDPOINT: fake.url } });
  } catch (err) {
    await fake.close();
    throw err;
  }
  return { stack, fake, async stop() { await stack.stop(); await fake.close(); } };
}

/**
 * A new account signed in through the page, its chat list drawn. `opts` go to newPage (viewport,
 * reducedMotion…), plus `name`. Resolves to { page, email, db } where `db` is a client signed in as the user.
 */
export async function signedInPage(browser, stack, opts = {}) {
  const { page, email } = await signInNewUser(browser, stack, { ...opts, tag: 'chat', name: opts.name ?? 'Ana' });
  await page.locator('#chat-list :is(.chat-item, .list-empty)').first().waitFor();
  const db = createClient(stack.origin, stack.server.anonKey, { auth: { persistSession: false, autoRefreshToken: false } });
  const { error } = await db.auth.signInWithPassword({ email, password: PASSWORD });
  if (error) throw error;
  return { page, email, db };
}

/**
 * For a test of a describe block that uses useBrowser(startChatStack): the fake back to its default answer
 * and a new signed-in page (see signedInPage). Resolves to { page, email, db, stack, fake }.
 */
export async function freshChatPage(ctx, opts = {}) {
  const { stack, fake } = ctx.env;
  fake.reset();
  return { ...(await signedInPage(ctx.browser, stack, opts)), stack, fake };
}

/** Stores a conversation and its messages ({ role, content }, oldest first) as the signed-in user. */
export async function seedChat(db, title, msgs = []) {
  const { data: { user } } = await db.auth.getUser();
  const conv = await db.from('conversations').insert({ user_id: user.id, title, model: 'ardil-1.5' }).select().single();
  if (conv.error) throw conv.error;
  for (const m of msgs) {
    const r = await db.from('messages').insert({ conversation_id: conv.data.id, user_id: user.id, model: 'ardil-1.5', ...m });
    if (r.error) throw r.error;
  }
  return conv.data;
}

/** Types a message into the composer and sends it with Enter. */
export async function send(page, text) {
  await page.fill('#input', text);
  await page.press('#input', 'Enter');
}

/** Waits until the list shows `n` replies, the newest drawn in full. */
export async function waitReplies(page, n) {
  await page.waitForFunction((k) => document.querySelectorAll('#messages .msg.assistant .content').length === k
    && !document.querySelector('#messages .msg.live'), n);
}

/** The toast's text once it shows. */
export async function toastText(page) {
  await page.locator('#toast').waitFor();
  return page.textContent('#toast');
}

/** The error bubble's text once it shows. */
export async function errorText(page) {
  await page.locator('#err-text').waitFor();
  return page.textContent('#err-text');
}
