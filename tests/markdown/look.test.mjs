// The look of rendered Markdown in an assistant card, read back from Chromium's computed styles: block
// spacing, headings, links, quotes, rules, code and tables, in both themes' tokens.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { root, rendererPage } from './load.mjs';

const read = (p) => { try { return fs.readFileSync(path.join(root, p), 'utf8'); } catch { return ''; } };
const css = read('web/foundation/base.css') + read('web/chat/messages.css') + read('web/chat/markdown.css');

const REPLY = [
  '# Uno', 'Párrafo con [enlace](https://a.b) y `código`.', '## Dos', '- a', '  - b', '- c', '### Tres', '#### Cuatro',
  '> cita', '', '---', '', '| A | B |', '|:-:|---|', '| 1 | 2 |', '| 3 | 4 |', '', '```', 'x = 1', '```', 'Último.',
].join('\n');

let browser;
let page;

before(async () => {
  ({ browser, page } = await rendererPage(`<!doctype html><meta charset="utf-8"><style>${css}</style>
    <div class="msg assistant"><div class="content" id="c"></div></div>`, { viewport: { width: 900, height: 900 } }));
  await page.evaluate((t) => { document.getElementById('c').innerHTML = renderMd(t); }, REPLY);
});

after(async () => {
  await browser?.close();
});

const style = (selector, props) => page.evaluate(([s, ps]) => {
  const cs = getComputedStyle(document.querySelector('#c ' + s));
  return Object.fromEntries(ps.map((p) => [p, cs.getPropertyValue(p)]));
}, [selector, props]);

test('every colour token the Markdown look uses is defined by the theme', () => {
  const defined = new Set([...read('web/foundation/base.css').matchAll(/(--[\w-]+)\s*:/g)].map((m) => m[1]));
  const used = [...read('web/chat/markdown.css').matchAll(/var\((--[\w-]+)\)/g)].map((m) => m[1]);
  assert.ok(used.length > 0);
  for (const v of used) assert.ok(defined.has(v), `${v} is not defined in base.css`);
});

test('blocks, headings and lists are spaced as the card wants them', async () => {
  assert.equal((await style('h1', ['margin-top']))['margin-top'], '0px');
  assert.deepEqual(await style('h2', ['margin-top', 'margin-bottom', 'font-weight']),
    { 'margin-top': '22px', 'margin-bottom': '8px', 'font-weight': '600' });
  const sizes = await page.evaluate(() => ['h1', 'h2', 'h3', 'h4'].map((h) =>
    parseFloat(getComputedStyle(document.querySelector('#c ' + h)).fontSize) / parseFloat(getComputedStyle(document.querySelector('#c')).fontSize)));
  assert.deepEqual(sizes.map((x) => Math.round(x * 100) / 100), [1.4, 1.25, 1.12, 1]);
  assert.equal((await style('p', ['margin-bottom']))['margin-bottom'], '14px');
  assert.equal((await style('p:last-child', ['margin-bottom']))['margin-bottom'], '0px');
  assert.deepEqual(await style('ul', ['padding-left', 'margin-bottom']), { 'padding-left': '24px', 'margin-bottom': '14px' });
  assert.deepEqual(await style('li > ul', ['margin-top', 'margin-bottom']), { 'margin-top': '4px', 'margin-bottom': '4px' });
  assert.equal((await style('ul > li + li', ['margin-top']))['margin-top'], '3px');
});

test('links, quotes, rules and code', async () => {
  const link = await style('a', ['text-decoration-line', 'text-underline-offset', 'color']);
  assert.equal(link['text-decoration-line'], 'underline');
  assert.equal(link['text-underline-offset'], '2px');
  const quote = await style('blockquote', ['border-left-width', 'border-left-style', 'padding-left', 'padding-top']);
  assert.deepEqual(quote, { 'border-left-width': '3px', 'border-left-style': 'solid', 'padding-left': '16px', 'padding-top': '2px' });
  assert.deepEqual(await style('hr', ['border-top-width', 'margin-top', 'margin-bottom']),
    { 'border-top-width': '1px', 'margin-top': '20px', 'margin-bottom': '20px' });
  assert.deepEqual(await style('p code', ['padding-left', 'border-top-left-radius']), { 'padding-left': '6px', 'border-top-left-radius': '6px' });
  assert.deepEqual(await style('pre', ['border-top-left-radius', 'padding-left', 'padding-top', 'font-size', 'overflow-x']),
    { 'border-top-left-radius': '14px', 'padding-left': '16px', 'padding-top': '14px', 'font-size': '14px', 'overflow-x': 'auto' });
  assert.equal((await style('pre > code', ['padding-left']))['padding-left'], '0px');
});

test('tables: wrapper, cells, header and hairlines', async () => {
  assert.deepEqual(await style('.tbl', ['border-top-width', 'border-top-left-radius', 'overflow-x', 'margin-bottom']),
    { 'border-top-width': '1px', 'border-top-left-radius': '12px', 'overflow-x': 'auto', 'margin-bottom': '14px' });
  assert.deepEqual(await style('td', ['padding-top', 'padding-left', 'vertical-align', 'font-size']),
    { 'padding-top': '9px', 'padding-left': '14px', 'vertical-align': 'top', 'font-size': '15px' });
  assert.deepEqual(await style('th', ['font-weight', 'white-space', 'text-align']),
    { 'font-weight': '600', 'white-space': 'nowrap', 'text-align': 'center' });
  assert.equal((await style('th + th', ['text-align']))['text-align'], 'left');
  assert.equal((await style('tbody tr:last-child td', ['border-bottom-width']))['border-bottom-width'], '0px');
  assert.equal((await style('tbody tr:first-child td', ['border-bottom-width']))['border-bottom-width'], '1px');
  assert.equal((await style('td + td', ['border-left-width']))['border-left-width'], '1px');
});

test('a wide table or code block scrolls inside its own box', async () => {
  const md = '| ' + 'columna_ancha_sin_espacios | '.repeat(6) + '\n' + '|---'.repeat(6) + '|\n\n```\n' + 'x'.repeat(300) + '\n```';
  const r = await page.evaluate((t) => {
    const c = document.getElementById('c');
    c.style.width = '300px';
    c.innerHTML = renderMd(t);
    const tbl = c.querySelector('.tbl');
    const pre = c.querySelector('pre');
    return { page: c.scrollWidth <= c.clientWidth, tbl: tbl.scrollWidth > tbl.clientWidth, pre: pre.scrollWidth > pre.clientWidth };
  }, md);
  assert.deepEqual(r, { page: true, tbl: true, pre: true });
});
