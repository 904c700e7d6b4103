// Export of every chat from the settings dialog, in headless Chromium against ardil-server: an account
// with CHATS chats of PER_CHAT messages each (10,000 messages by default), the time from the click on
// "Exportar" to the file handed to the browser, and the peak JS heap of the page meanwhile (sampled
// through the DevTools protocol). The goal is under 2 s. Prints figures; never fails the build.
import { randomUUID } from 'node:crypto';
import { loadavg, cpus } from 'node:os';
import { existsSync, statSync } from 'node:fs';
import { SERVER_BIN } from '../../tests/support/server.mjs';
import { startStack, freshEmail } from '../../tests/e2e/support/stack.mjs';
import { launchBrowser, newPage } from '../../tests/e2e/support/browser.mjs';
import { createUser, signInThroughPage, clientAs } from '../../tests/e2e/support/accounts.mjs';

const CHATS = Number(process.env.CHATS ?? 100);
const PER_CHAT = Number(process.env.PER_CHAT ?? 100);
const RUNS = Number(process.env.RUNS ?? 5);
const HEAP_SAMPLE_MS = 10;
const INSERT_CHUNK = 1000;
const GOAL_MS = 2000;

if (!existsSync(SERVER_BIN)) {
  console.log('ardil-server is not built: run make build first');
  process.exit(0);
}

const stack = await startStack();
const browser = await launchBrowser();
try {
  const email = freshEmail('bench');
  const user = await createUser(stack, { email, name: 'Bench' });
  const client = await clientAs(stack, email);
  const t0 = Date.UTC(2026, 0, 1);
  const convs = Array.from({ length: CHATS }, (_, k) => ({ id: randomUUID(), user_id: user.id, title: `Chat ${k}`, model: 'ardil-1.5' }));
  const msgs = [];
  let clock = 0;
  for (const c of convs) {
    for (let j = 0; j < PER_CHAT; j += 1) {
      clock += 1;
      msgs.push({ conversation_id: c.id, user_id: user.id, role: j % 2 ? 'assistant' : 'user', model: 'ardil-1.5',
        content: `Mensaje ${j}: ${'texto de ejemplo con acentos áéíóú y algo de longitud '.repeat(4)}`,
        created_at: new Date(t0 + clock * 1000).toISOString() });
    }
  }
  for (let i = 0; i < convs.length; i += INSERT_CHUNK) {
    const { error } = await client.from('conversations').insert(convs.slice(i, i + INSERT_CHUNK));
    if (error) throw error;
  }
  for (let i = 0; i < msgs.length; i += INSERT_CHUNK) {
    const { error } = await client.from('messages').insert(msgs.slice(i, i + INSERT_CHUNK));
    if (error) throw error;
  }

  const page = await newPage(browser);
  await signInThroughPage(page, stack, email);
  const cdp = await page.context().newCDPSession(page);
  const times = [];
  const peaks = [];
  let bytes = 0;
  for (let r = 0; r < RUNS; r += 1) {
    await page.evaluate(() => openSettings('data')); // eslint-disable-line no-undef
    await cdp.send('HeapProfiler.collectGarbage');
    const base = (await cdp.send('Runtime.getHeapUsage')).usedSize;
    let peak = base;
    let sampling = true;
    const sampler = (async () => {
      while (sampling) {
        const { usedSize } = await cdp.send('Runtime.getHeapUsage');
        peak = Math.max(peak, usedSize);
        await new Promise((ok) => setTimeout(ok, HEAP_SAMPLE_MS));
      }
    })();
    // Timed inside the page, from the click to the message that follows the file's hand-over, so that the
    // tool's own download handling is not counted.
    const done = page.evaluate(() => new Promise((resolve) => {
      const btn = document.getElementById('btn-export');
      const line = document.getElementById('msg-data');
      let start = 0;
      btn.addEventListener('click', () => { start = performance.now(); }, { capture: true, once: true });
      const watch = new MutationObserver(() => {
        if (!/^Exportados/.test(line.textContent)) return;
        watch.disconnect();
        resolve(performance.now() - start);
      });
      watch.observe(line, { childList: true, characterData: true, subtree: true });
    }));
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#btn-export')]);
    times.push(await done);
    sampling = false;
    await sampler;
    peaks.push({ base, peak });
    bytes = statSync(await download.path()).size;
    await page.keyboard.press('Escape');
  }
  const sorted = [...times].sort((a, b) => a - b);
  const mb = (b) => (b / 1048576).toFixed(1);
  const worst = peaks.reduce((a, b) => (b.peak > a.peak ? b : a));
  console.log(`export of ${CHATS * PER_CHAT} messages in ${CHATS} chats (file ${mb(bytes)} MB), ${RUNS} runs`);
  console.log(`  time: median ${sorted[Math.floor(sorted.length / 2)].toFixed(0)} ms  min ${sorted[0].toFixed(0)}  max ${sorted.at(-1).toFixed(0)}  (goal < ${GOAL_MS} ms: ${sorted.at(-1) < GOAL_MS ? 'met' : 'NOT met'})`);
  console.log(`  machine: ${cpus().length} cores, load average ${loadavg()[0].toFixed(1)} (figures stretch with the load)`);
  console.log(`  peak JS heap: ${mb(worst.peak)} MB (${mb(worst.peak - worst.base)} MB above the ${mb(worst.base)} MB before the click)`);
} finally {
  await browser.close();
  await stack.stop();
}
