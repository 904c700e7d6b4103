// Where the page's own boot spends its time in headless Chromium, from the client library loaded to the
// first frame that shows the landing view: the main thread's trace (script compile and run, style,
// layout, paint) summed by kind of work, and a CPU profile of the page script summed by source file of
// web/ (the page is built unminified for this, so that each line maps back to its file). Prints figures;
// never fails the build.
//
// Usage: node bench/frontend/profile.mjs [--runs N]
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { startStack } from '../../tests/e2e/support/stack.mjs';
import { launchBrowser, newPage } from '../../tests/e2e/support/browser.mjs';

const arg = (name, def) => {
  const i = process.argv.indexOf(`--${name}`);
  return i < 0 ? def : process.argv[i + 1];
};
const RUNS = Number(arg('runs', '5'));
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : 0;
};

// The landing view's first frame: the page clock when the view is un-hidden, and one frame later.
const WATCH = () => {
  new MutationObserver((_, o) => {
    const v = document.getElementById('landing-view');
    if (!v || v.hidden) return;
    o.disconnect();
    window.__shown = performance.now();
    requestAnimationFrame(() => setTimeout(() => { window.__frame = performance.now(); }, 0));
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ['hidden'] });
};

// Trace events of the renderer's main thread, each with its self time (its duration less its children's).
function mainThreadWork(trace) {
  const events = trace.traceEvents;
  const main = events.find((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain');
  const mine = events.filter((e) => e.pid === main.pid && e.tid === main.tid && e.ph === 'X' && e.dur !== undefined)
    .sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const stack = [];
  for (const e of mine) {
    e.self = e.dur;
    while (stack.length && stack.at(-1).ts + stack.at(-1).dur <= e.ts) stack.pop();
    if (stack.length) stack.at(-1).self -= e.dur;
    stack.push(e);
  }
  return mine;
}

// Maps a line of the unminified page to the web/ file it came from, by the "// ---- path" lines.
function fileOfLine(html) {
  const lines = html.split('\n');
  const marks = [];
  lines.forEach((l, i) => { const m = /^\/\/ ---- (web\/\S+)$/.exec(l); if (m) marks.push([i, m[1]]); });
  const scriptEnd = lines.findIndex((l, i) => i > (marks[0]?.[0] ?? 0) && l.startsWith('</script>'));
  return (line) => {
    if (!marks.length || line < marks[0][0] || line > scriptEnd) return null;
    let f = marks[0][1];
    for (const [at, name] of marks) { if (at <= line) f = name; else break; }
    return f;
  };
}

function profileByFile(profile, fileOf, libName, byFunction = false) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  const dt = profile.timeDeltas;
  for (let i = 0; i < profile.samples.length; i++) {
    const n = byId.get(profile.samples[i]);
    const ms = (dt[i + 1] ?? 0) / 1000;
    const cf = n.callFrame;
    let key;
    if (/supabase\.js/.test(cf.url)) key = libName;
    else if (cf.url === '' || cf.url.startsWith('chrome')) key = `(${cf.functionName || 'engine'})`;
    else {
      const f = fileOf(cf.lineNumber);
      key = f ? (byFunction ? `${f} ${cf.functionName || '(top level)'}` : f) : `(page ${cf.functionName || 'markup scripts'})`;
    }
    self.set(key, (self.get(key) ?? 0) + ms);
  }
  return self;
}

const add = (m, k, v) => m.set(k, (m.get(k) ?? 0) + v);

async function measure(plain) {
  const stack = await startStack(plain ? { web: { WEB_MINIFY: '0' } } : {});
  const html = readFileSync(path.join(stack.webDir, 'index.html'), 'utf8');
  const fileOf = fileOfLine(html);
  const browser = await launchBrowser();
  const kinds = [];
  const files = [];
  const fns = [];
  const boots = [];
  const frames = [];
  try {
    for (let i = 0; i < RUNS + 1; i++) {
      const page = await newPage(browser);
      await page.addInitScript(WATCH);
      const cdp = await page.context().newCDPSession(page);
      if (plain) {
        await cdp.send('Profiler.enable');
        await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
        await cdp.send('Profiler.start');
      } else {
        await browser.startTracing(page, { categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8.execute', 'blink', 'loading'] });
      }
      await page.goto(stack.url);
      await page.waitForFunction(() => window.__frame !== undefined);
      const t = await page.evaluate(() => {
        const lib = performance.getEntriesByType('resource').find((e) => /supabase\.js$/.test(e.name));
        return { lib: lib.responseEnd, shown: window.__shown, frame: window.__frame, origin: performance.timeOrigin };
      });
      // Trace and profile clocks are the monotonic clock, on which the Performance domain reports the
      // page's navigation start (seconds).
      await cdp.send('Performance.enable');
      const { metrics } = await cdp.send('Performance.getMetrics');
      const navStart = metrics.find((m) => m.name === 'NavigationStart').value * 1e6;
      const from = navStart + t.lib * 1000;
      const to = navStart + t.frame * 1000;
      if (plain) {
        const { profile } = await cdp.send('Profiler.stop');
        // Samples from the library's arrival to the landing frame only.
        const keep = { ...profile, samples: [], timeDeltas: [] };
        let at = profile.startTime;
        for (let k = 0; k < profile.samples.length; k++) {
          at += profile.timeDeltas[k];
          const next = k + 1 < profile.timeDeltas.length ? profile.timeDeltas[k + 1] : 0;
          if (at >= from && at <= to) { keep.samples.push(profile.samples[k]); keep.timeDeltas.push(next); }
        }
        keep.timeDeltas.unshift(0);
        if (i > 0) {
          files.push(profileByFile(keep, fileOf, 'client library (supabase.js)'));
          fns.push(profileByFile(keep, fileOf, 'client library (supabase.js)', true));
        }
      } else {
        const trace = JSON.parse((await browser.stopTracing()).toString());
        const work = mainThreadWork(trace);
        const k = new Map();
        for (const e of work) {
          if (e.ts < from || e.ts > to) continue;
          let key = e.name;
          if (e.name === 'EvaluateScript' || e.name === 'v8.compile' || e.name === 'v8.compileModule') {
            const url = e.args?.data?.url ?? '';
            key += /supabase\.js$/.test(url) ? ' (client library)' : ' (page)';
          }
          add(k, key, e.self / 1000);
        }
        if (i > 0) kinds.push(k);
      }
      if (i > 0) { boots.push(t.shown - t.lib); frames.push(t.frame - t.lib); }
      await page.context().close();
    }
  } finally {
    await browser.close();
    await stack.stop();
  }
  return { kinds, files, fns, boots, frames };
}

function table(title, runs, min = 0.5) {
  const keys = new Set(runs.flatMap((m) => [...m.keys()]));
  const rows = [...keys].map((k) => [k, median(runs.map((m) => m.get(k) ?? 0))]).filter(([, v]) => v >= min)
    .sort((a, b) => b[1] - a[1]);
  console.log(title);
  for (const [k, v] of rows) console.log(`  ${v.toFixed(1).padStart(7)} ms  ${k}`);
}

const traced = await measure(false);
console.log(`Chromium, ${RUNS} loads (medians); client library loaded → landing un-hidden ${median(traced.boots).toFixed(1)} ms, → its first frame ${median(traced.frames).toFixed(1)} ms`);
table('main-thread work from the client library loaded to the landing view\'s first frame (self time):', traced.kinds);
const profiled = await measure(true);
console.log(`page built unminified: client library loaded → landing un-hidden ${median(profiled.boots).toFixed(1)} ms, → its first frame ${median(profiled.frames).toFixed(1)} ms`);
table('script CPU time in the same window, by source (CPU profile, self time):', profiled.files);
table('the same by function of web/ (self time, 1 ms or more):', profiled.fns.map((m) => new Map([...m].filter(([k]) => k.startsWith('web/')))), 1);
