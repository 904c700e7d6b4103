// Per-call times of autoFix (a 4,000-character chat message full of shorthand, addresses and quotations)
// and splitSources (a 20,000-character searched reply with inline links, bare addresses and a list of
// sources), run by the page's own scripts in headless Chromium. Prints figures; never fails the build.
//
// Each function is called for two seconds before its calls are measured. V8 optimises a hot function on a
// background thread, and on a 2-core machine each of these takes it 50-90 ms, queued behind the others;
// meanwhile calls run slower code, stall on the compiler's main-thread steps, and collections wait for it.
// A warm-up of 200 calls (20-40 ms) ended long before that work did, so the figure was the compiler's and
// moved from run to run. After a second the median has reached the optimised code's in every run; two
// leave a margin. The warm-up's first calls are printed too: they are what calls cost while V8 is at work.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../../tests/e2e/support/browser.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const CALLS = Number(process.env.CALLS ?? 3000);
const WARMUP_MS = Number(process.env.WARMUP_MS ?? 2000);
const ROUNDS = 5;
const SCRIPTS = ['web/foundation/config.js', 'web/foundation/util.js', 'web/chat/autofix.js', 'web/chat/sources.js'];
const PAGE_URL = 'http://localhost/chat-bench.html'; // answered here, never asked of the network
// The elements the scripts wire at load.
const HTML = '<!DOCTYPE html><html lang="es"><body><div id="toast" hidden></div><div id="src-overlay" hidden></div>'
  + '<section id="src-panel" hidden><button id="src-close"></button><div id="src-list"></div></section></body></html>';

function fill(parts, size) {
  let s = '';
  for (let k = 0; s.length < size; k++) s += parts[k % parts.length];
  return s.slice(0, size);
}

const MESSAGE = fill([
  'holaaa q tal?? xq no me dijiste nada de la pelicula en ingles ',
  'mira https://www.filmaffinity.com/es/film123.html y tb "la cancion que sonaba" ',
  'escribeme a ana.perez@correo.es cuando puedas, porfa ',
  'el archivo esta en C:\\Users\\ana\\Documentos\\notas.txt , a ver.Dime algo ',
  'cuantos dias faltan para el viernes? ',
  'no se si mñn tngo tiempo pa hablar!!! ',
], 4000);

const SOURCES_LIST = '\n\nFuentes:\n1. https://www.cnmv.es/portal/home.aspx\n2. https://www.ecb.europa.eu/home/\n';
const REPLY = fill([
  'Según [El País](https://elpais.com/economia/2026-01-10/la-bolsa.html), el Ibex 35 cerró la semana con una subida del 2 %. ',
  'Los analistas de https://www.expansion.com/mercados.html señalan que el sector bancario tiró del índice. ',
  'Más información en https://www.bolsamadrid.es/esp/aspx/Indices/Resumen.aspx\n\n',
  'La inflación se moderó al 2,4 % (https://www.ine.es/prensa/ipc_prensa.htm), lo que alivia a los hogares.\n',
  '- [Banco de España](https://www.bde.es/wbe/es/estadisticas/)\n- [Eurostat](https://ec.europa.eu/eurostat/web/hicp)\n',
  'El euro se mantuvo estable frente al dólar y el petróleo Brent bajó ligeramente durante la sesión del viernes.\n\n',
], 20000 - SOURCES_LIST.length) + SOURCES_LIST;

const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  // A page with an origin, as the app's: on about:blank reading local storage throws, and autoFix, which
  // reads its setting on every call, would make an exception each time that the app never makes. The page
  // is cross-origin isolated only so that its clock reads to 5 µs instead of 100 µs with jitter.
  await page.route(PAGE_URL, (route) => route.fulfill({
    body: HTML,
    contentType: 'text/html',
    headers: { 'Cross-Origin-Opener-Policy': 'same-origin', 'Cross-Origin-Embedder-Policy': 'require-corp' },
  }));
  await page.goto(PAGE_URL);
  for (const f of SCRIPTS) await page.addScriptTag({ content: readFileSync(path.join(root, f), 'utf8') });
  const result = await page.evaluate(({ message, reply, calls, warmupMs, ROUNDS }) => {
    const pct = (t, p) => t[Math.min(t.length - 1, Math.floor(p * t.length))];
    const summary = (t) => {
      t.sort((x, y) => x - y);
      return { calls: t.length, p50: pct(t, 0.5), p99: pct(t, 0.99), max: t[t.length - 1] };
    };
    // All calls together, and the calls in ROUNDS rounds: on a busy machine a round that was preempted shows
    // the machine's load, while the quietest round shows the code's own cost.
    const time = (fn) => {
      const first = []; // the first calls after the load, as many as are measured later
      const start = performance.now();
      while (performance.now() - start < warmupMs) {
        const a = performance.now();
        fn();
        if (first.length < calls) first.push(performance.now() - a);
      }
      const all = [];
      const rounds = [];
      for (let r = 0; r < ROUNDS; r++) {
        const t = [];
        for (let k = 0; k < calls / ROUNDS; k++) {
          const a = performance.now();
          fn();
          t.push(performance.now() - a);
        }
        rounds.push(summary(t).p99);
        all.push(...t);
      }
      return { ...summary(all), rounds, first: summary(first) };
    };
    const fixed = autoFix(message);
    const split = splitSources({ content: reply, metadata: { searched: true } });
    return {
      changed: fixed !== message,
      sources: split.sources.length,
      textLength: split.text.length,
      autoFix: time(() => autoFix(message)),
      splitSources: time(() => splitSources({ content: reply, metadata: { searched: true } })),
      resolution: (() => { let a = performance.now(), b; do { b = performance.now(); } while (b === a); return b - a; })(),
    };
  }, { message: MESSAGE, reply: REPLY, calls: CALLS, warmupMs: WARMUP_MS, ROUNDS });
  const ms = (x) => x.toFixed(3);
  const figures = (r) => `p50 ${ms(r.p50)} ms  p99 ${ms(r.p99)} ms  max ${ms(r.max)} ms`;
  const details = (r) => `\n  p99 per round of ${CALLS / ROUNDS}: ${r.rounds.map(ms).join(' ')} ms`
    + (r.first.calls ? `\n  the first ${r.first.calls} calls after the load, in the warm-up: ${figures(r.first)}` : '');
  console.log(`timer resolution in the page: ${ms(result.resolution)} ms; ${CALLS} calls each after ${WARMUP_MS} ms of warm-up calls`);
  console.log(`autoFix, ${MESSAGE.length}-character message (corrected: ${result.changed}):`
    + ` ${figures(result.autoFix)}  (goal p99 < 1 ms)${details(result.autoFix)}`);
  console.log(`splitSources, ${REPLY.length}-character searched reply (${result.sources} sources, text ${result.textLength} chars):`
    + ` ${figures(result.splitSources)}  (goal p99 < 1 ms)${details(result.splitSources)}`);
} finally {
  await browser.close();
}
