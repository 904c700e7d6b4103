// Timing marks put into a built page for measuring its boot, the same in every engine: after the client
// library has run, before the page script, at the start of each web/ file's part of the page script (when
// the page is built unminified, its "// ---- path" lines say where), after its last statement, when the
// landing view is un-hidden and once its first frame is drawn; then how often the entrance animation
// draws in its first seconds. `readMarks` (run in the page) hands the figures back once they are all in.

/**
 * The page with the marks in; `perFile` needs a page built unminified. `calls` names functions of the
 * page ("showLanding", "Stars.start", "supabase.createClient") whose time inside (until their first
 * wait, for asynchronous ones) is summed over the boot.
 */
export function instrument(html, { perFile = false, calls = [] } = {}) {
  const loader = html.indexOf('window.supabase||document.write(');
  const loaderEnd = html.indexOf('</script>', loader) + '</script>'.length;
  if (loader < 0 || loaderEnd < loader) throw new Error('the built page has no client library loader');
  const scriptOpen = html.indexOf('<script>', loaderEnd);
  const scriptClose = html.indexOf('</script>', scriptOpen);
  let script = html.slice(scriptOpen + '<script>'.length, scriptClose);
  if (perFile) {
    if (!/^\/\/ ---- web\//m.test(script)) throw new Error('per-file marks need a page built unminified');
    let n = 0;
    // Numbered, so that their order survives clocks of 1 ms resolution.
    script = script.replace(/^\/\/ ---- (web\/\S+)$/gm, (_, f) => `performance.mark('file:${String(++n).padStart(2, '0')} ${f}');`);
  }
  if (calls.length) {
    // Wrapped just before the last statement runs the boot; every caller looks the name up when it calls.
    const start = script.lastIndexOf('\ninit();');
    if (start < 0) throw new Error('the page script does not end with init()');
    script = script.slice(0, start) + `\n(${WRAP.toString()})(${JSON.stringify(calls)});` + script.slice(start);
  }
  script += "\nperformance.mark('script:end');\n";
  const head = `<script>(${WATCH.toString()})();</script>`;
  const headAt = html.indexOf('</head>');
  return html.slice(0, headAt) + head + html.slice(headAt, loaderEnd)
    + "\n<script>performance.mark('client:loaded')</script>\n<script>"
    + script + html.slice(scriptClose);
}

// In the page script, before its boot: each named function timed on every call (inclusive).
function WRAP(names) {
  window.__calls = {};
  for (const name of names) {
    const parts = name.split('.');
    const owner = parts.length > 1 ? (0, eval)(parts[0]) : null;
    const key = parts.at(-1);
    const fn = owner ? owner[key] : (0, eval)(name);
    const timed = function (...a) {
      const t = performance.now();
      try { return fn.apply(this, a); } finally { window.__calls[name] = (window.__calls[name] ?? 0) + performance.now() - t; }
    };
    if (owner) {
      try { owner[key] = timed; } catch { /* read-only */ }
      if (owner[key] !== timed) (0, eval)(`${parts[0]} = Object.assign(Object.create(null), ${parts[0]})`);
      ((0, eval)(parts[0]))[key] = timed;
    } else {
      window.__timed = timed;
      (0, eval)(`${name} = window.__timed`);
    }
  }
}

// In the page's head: watches for the landing view, then counts the frames of its entrance.
function WATCH() {
  const FRAMES_MS = 3000;
  new MutationObserver((_, o) => {
    const v = document.getElementById('landing-view');
    if (!v || v.hidden) return;
    o.disconnect();
    performance.mark('landing:shown');
    requestAnimationFrame((first) => {
      setTimeout(() => {
        performance.mark('landing:frame');
        const gaps = [];
        let last = first;
        const count = (t) => {
          gaps.push(t - last);
          last = t;
          if (t - first < FRAMES_MS) requestAnimationFrame(count);
          else window.__entrance = { frames: gaps.length, ms: t - first, worst: Math.max(...gaps) };
        };
        requestAnimationFrame(count);
      }, 0);
    });
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ['hidden'] });
}

/** In the page: null until the landing's first frame is drawn, then every mark's time and the library's. */
export function readMarks(withEntrance) {
  if (!performance.getEntriesByName('landing:frame').length) return null;
  if (withEntrance && !window.__entrance) return null;
  const marks = {};
  for (const e of performance.getEntriesByType('mark')) marks[e.name] = e.startTime;
  const lib = performance.getEntriesByType('resource').find((e) => /supabase\.js$/.test(e.name));
  const nav = performance.getEntriesByType('navigation')[0];
  const fcp = performance.getEntriesByName('first-contentful-paint')[0];
  return { marks, libEnd: lib ? lib.responseEnd : null, fcp: fcp ? fcp.startTime : null, responseEnd: nav ? nav.responseEnd : null,
    entrance: window.__entrance ?? null, calls: window.__calls ?? null };
}

/**
 * The boot's phases from one load's marks, in milliseconds: from the client library's arrival to the
 * landing view's first frame, and the steps in between.
 */
export function phases(r) {
  const m = r.marks;
  const out = new Map();
  const put = (k, a, b) => { if (a != null && b != null) out.set(k, b - a); };
  put('navigation → landing view\'s first frame', 0, m['landing:frame']);
  put('navigation → first contentful paint (the engine\'s own figure)', 0, r.fcp);
  put('navigation → client library loaded', 0, r.libEnd);
  put('boot: client library loaded → landing view\'s first frame', r.libEnd, m['landing:frame']);
  put('boot: client library loaded → landing view un-hidden', r.libEnd, m['landing:shown']);
  put('  client library arrived → run (its compile and top level)', r.libEnd, m['client:loaded']);
  const files = Object.keys(m).filter((k) => k.startsWith('file:')).sort();
  if (files.length) {
    put('  page script compiled (client run → its first statement)', m['client:loaded'], m[files[0]]);
    files.forEach((f, i) => put(`    ${f.slice(8)}`, m[f], i + 1 < files.length ? m[files[i + 1]] : m['script:end']));
  } else {
    put('  page script compiled and run (client run → its last statement)', m['client:loaded'], m['script:end']);
  }
  for (const [k, v] of Object.entries(r.calls ?? {})) out.set(`      in ${k}() during the boot`, v);
  put('  landing un-hidden → its first frame drawn', m['landing:shown'], m['landing:frame']);
  if (r.entrance) {
    out.set('entrance: frames drawn in its first 3 s', r.entrance.frames);
    out.set('entrance: longest frame (ms)', r.entrance.worst);
  }
  return out;
}
