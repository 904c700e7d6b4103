// Whatever the reply, the renderer's output stays inside its vocabulary, as a real HTML parser reads it:
// the renderer runs in headless Chromium, and each result is parsed with DOMParser and walked — only the
// allowed elements and attributes, the "tbl" class, http(s) targets with target and rel as written, a
// whole number in start, no quote or tag inside a target, and no exception for any input.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rendererPage } from './load.mjs';
import { adversarial, random } from './corpus.mjs';

let browser;
let page;

before(async () => {
  ({ browser, page } = await rendererPage('<!doctype html><meta charset="utf-8"><body></body>'));
  await page.addScriptTag({ content: `(${installChecker.toString()})();` });
});

after(async () => {
  await browser?.close();
});

/** Runs in the page: window.mdCheck(inputs) → list of { input, problem } for every failed input. */
function installChecker() {
  const ALLOWED = new Set(['PRE', 'CODE', 'P', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'HR', 'DIV', 'TABLE', 'THEAD',
    'TBODY', 'TR', 'TH', 'TD', 'BLOCKQUOTE', 'UL', 'OL', 'LI', 'A', 'STRONG', 'EM', 'DEL', 'BR']);
  const ALIGN = new Set(['text-align:left', 'text-align:center', 'text-align:right']);
  const parser = new DOMParser();

  function problemsOf(html) {
    const problems = [];
    if (html.includes('\u0000')) problems.push('U+0000 in the output');
    for (const m of html.matchAll(/ href="([^"]*)"/g)) {
      if (/[<>"]/.test(m[1])) problems.push(`markup in a target: ${m[1]}`);
    }
    const doc = parser.parseFromString('<!doctype html><body>' + html, 'text/html');
    if (doc.head.childNodes.length) problems.push('something landed in the head');
    for (const el of doc.body.querySelectorAll('*')) {
      const tag = el.tagName;
      if (!ALLOWED.has(tag)) { problems.push(`element ${tag}`); continue; }
      const names = el.getAttributeNames();
      const allowed = { A: ['href', 'target', 'rel'], TH: ['style'], TD: ['style'], OL: ['start'], DIV: ['class'] }[tag] || [];
      for (const n of names) if (!allowed.includes(n)) problems.push(`attribute ${n} on ${tag}`);
      if (tag === 'A') {
        const href = el.getAttribute('href') ?? '';
        if (!/^https?:\/\//.test(href)) problems.push(`href ${href}`);
        // A target the URL parser refuses (say "http://](x") goes nowhere; any other must stay http(s).
        let protocol = 'http:';
        try { protocol = new URL(href).protocol; } catch { /* not navigable */ }
        if (protocol !== 'http:' && protocol !== 'https:') problems.push(`href protocol ${protocol} of ${href}`);
        if (!['http:', 'https:', ':'].includes(el.protocol)) problems.push(`resolved protocol ${el.protocol}`);
        if (el.getAttribute('target') !== '_blank') problems.push('target');
        if (el.getAttribute('rel') !== 'noopener noreferrer') problems.push('rel');
      }
      if ((tag === 'TH' || tag === 'TD') && el.hasAttribute('style') && !ALIGN.has(el.getAttribute('style'))) {
        problems.push(`style ${el.getAttribute('style')}`);
      }
      if (tag === 'OL' && el.hasAttribute('start') && !/^\d+$/.test(el.getAttribute('start'))) {
        problems.push(`start ${el.getAttribute('start')}`);
      }
      if (tag === 'DIV' && el.getAttribute('class') !== 'tbl') problems.push(`div class ${el.getAttribute('class')}`);
    }
    return problems;
  }

  window.mdCheck = (inputs) => {
    const failed = [];
    for (const input of inputs) {
      let html;
      try {
        html = renderMd(input);
      } catch (e) {
        failed.push({ input, problem: `threw ${e}` });
        continue;
      }
      if (typeof html !== 'string') { failed.push({ input, problem: `answered ${typeof html}` }); continue; }
      const problems = problemsOf(html);
      if (problems.length) failed.push({ input, problem: problems.join('; '), html });
    }
    return failed;
  };
}

async function check(inputs) {
  const failed = [];
  for (let k = 0; k < inputs.length; k += 250) failed.push(...await page.evaluate((xs) => window.mdCheck(xs), inputs.slice(k, k + 250)));
  return failed;
}

test('the checker itself refuses what lies outside the vocabulary', async () => {
  const bad = await page.evaluate(() => {
    const saved = window.renderMd;
    const outputs = ['<img src=x>', '<a href="javascript:alert(1)" target="_blank" rel="noopener noreferrer">x</a>',
      '<p onclick="x">', '<div class="x">', '<ol start="1e+21">', '<table><tr><td style="color:red">', '<a href="http://x">y</a>',
      '<a href="http://x/<b>" target="_blank" rel="noopener noreferrer">'];
    const found = [];
    for (const out of outputs) {
      window.renderMd = () => out;
      found.push(window.mdCheck(['x']).length);
    }
    window.renderMd = saved;
    return found;
  });
  assert.deepEqual(bad, [1, 1, 1, 1, 1, 1, 1, 1], JSON.stringify(bad));
});

test('the string passes the whole input through the browser unchanged', async () => {
  const inputs = ['a\u0000b', '\u00000\u0000', 'x\r\ny', '\u2028'];
  const lengths = await page.evaluate((xs) => xs.map((x) => x.length), inputs);
  assert.deepEqual(lengths, inputs.map((x) => x.length));
});

test('hostile replies stay inside the vocabulary', async () => {
  const inputs = adversarial();
  assert.ok(inputs.length > 1000);
  assert.deepEqual(await check(inputs), []);
});

test('thousands of random replies stay inside the vocabulary', async () => {
  const inputs = random(4000, 20261215);
  assert.deepEqual(await check(inputs), []);
});

test('every prefix of a random reply stays inside the vocabulary (the typing animation)', async () => {
  const inputs = [];
  for (const s of random(60, 7)) for (let k = 1; k <= s.length; k++) inputs.push(s.slice(0, k));
  assert.deepEqual(await check(inputs), []);
});

test('the rendered reply reads as intended in the browser', async () => {
  const r = await page.evaluate(() => {
    const div = document.createElement('div');
    div.innerHTML = renderMd('# Hola\n\n<script>alert(1)</script> [enlace](https://a.b/?x=1&y="2") \u00000\u0000\n\n| a | b |\n|:-:|--:|\n| 1 | 2 |');
    const a = div.querySelector('a');
    return {
      scripts: div.querySelectorAll('script').length,
      text: div.querySelector('p').textContent,
      href: a.href,
      cells: [...div.querySelectorAll('th,td')].map((c) => c.style.textAlign),
    };
  });
  assert.equal(r.scripts, 0);
  assert.equal(r.text, '<script>alert(1)</script> enlace \uFFFD0\uFFFD');
  assert.equal(r.href, 'https://a.b/?x=1&y=%222%22');
  assert.deepEqual(r.cells, ['center', 'right', 'center', 'right']);
});
