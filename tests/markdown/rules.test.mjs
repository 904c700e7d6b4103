// The Markdown renderer, rule by rule: each table lists input → exact HTML. Runs the page's own file in
// a vm context (the browser-side vocabulary check is in vocabulary.test.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadRenderer } from './load.mjs';
import { seededRandom } from '../support/seeded.mjs';

const md = loadRenderer();
const A = (href, text) => `<a href="${href}" target="_blank" rel="noopener noreferrer">${text}</a>`;

function table(name, cases) {
  test(name, () => {
    const wrong = [];
    for (const [input, want] of cases) {
      const got = md.renderMd(input);
      if (got !== want) wrong.push(`input ${JSON.stringify(input)}\n   got  ${got}\n   want ${want}`);
    }
    assert.equal(wrong.join('\n'), '');
  });
}

table('whole text: line endings, fences and any value', [
  ['a\r\nb\rc', '<p>a<br>b<br>c</p>'],
  ['```js\nconst a = 1 < 2;\n```', '<pre><code>const a = 1 &lt; 2;</code></pre>'],
  ['```python\nx = "&"\n\n```', '<pre><code>x = "&amp;"\n</code></pre>'],
  ['```inline code```', '<pre><code>inline code</code></pre>'],
  ['Mira esto ```x = 1``` y sigue', '<p>Mira esto</p><pre><code>x = 1</code></pre><p>y sigue</p>'],
  ['Texto\n```js\nlet a;\nlet b;', '<p>Texto</p><pre><code>let a;\nlet b;</code></pre>'],
  ['```\n**no** <b>\n```\n# Tras', '<pre><code>**no** &lt;b&gt;</code></pre><h1>Tras</h1>'],
  ['``````', '<pre><code></code></pre>'],
  ['', ''],
  ['   \n\n  ', ''],
  [42, '<p>42</p>'],
  [null, ''],
  [undefined, ''],
  [{ toString: () => '**obj**' }, '<p><strong>obj</strong></p>'],
  [{ toString() { throw new Error('no'); } }, ''],
]);

table('headings', [
  ['# Uno', '<h1>Uno</h1>'],
  ['###### Seis', '<h6>Seis</h6>'],
  ['####### Siete', '<p>####### Siete</p>'],
  ['   ## Tres espacios', '<h2>Tres espacios</h2>'],
  ['    ## Cuatro espacios', '<p>## Cuatro espacios</p>'],
  ['#Pegado', '<p>#Pegado</p>'],
  ['## Cierre ##  ', '<h2>Cierre</h2>'],
  ['# Aprende C#', '<h1>Aprende C</h1>'],
  ['# ', '<h1></h1>'],
  ['## *Énfasis* y `code`', '<h2><em>Énfasis</em> y <code>code</code></h2>'],
  ['Texto\n# Título', '<p>Texto</p><h1>Título</h1>'],
]);

table('rules and paragraphs', [
  ['---', '<hr>'],
  ['* * *', '<hr>'],
  ['___', '<hr>'],
  ['   - - -  ', '<hr>'],
  ['--', '<p>--</p>'],
  ['-*-', '<p>-*-</p>'],
  ['Título\n---', '<p>Título</p><hr>'],
  ['Título\n===', '<p>Título<br>===</p>'],
  ['uno\ndos', '<p>uno<br>dos</p>'],
  ['  uno  \n    dos', '<p>uno<br>dos</p>'],
  ['uno\n\ndos', '<p>uno</p><p>dos</p>'],
  ['uno\n- item', '<p>uno</p><ul><li>item</li></ul>'],
  ['uno\n> cita', '<p>uno</p><blockquote><p>cita</p></blockquote>'],
  ['uno\n| a |\n|---|', '<p>uno</p><div class="tbl"><table><thead><tr><th>a</th></tr></thead></table></div>'],
  ['uno | dos\ntres', '<p>uno | dos<br>tres</p>'],
]);

const T = (head, body) => `<div class="tbl"><table><thead><tr>${head}</tr></thead>${body === undefined ? '' : `<tbody>${body}</tbody>`}</table></div>`;
table('tables', [
  ['| a | b |\n|---|---|\n| 1 | 2 |', T('<th>a</th><th>b</th>', '<tr><td>1</td><td>2</td></tr>')],
  ['a | b\n--- | ---\n1 | 2', T('<th>a</th><th>b</th>', '<tr><td>1</td><td>2</td></tr>')],
  ['| I | C | D | N |\n|:--|:-:|--:|---|\n| 1 | 2 | 3 | 4 |',
    T('<th style="text-align:left">I</th><th style="text-align:center">C</th><th style="text-align:right">D</th><th>N</th>',
      '<tr><td style="text-align:left">1</td><td style="text-align:center">2</td><td style="text-align:right">3</td><td>4</td></tr>')],
  ['| a | b | c |\n|:-:|\n| 1 |', T('<th style="text-align:center">a</th><th>b</th><th>c</th>',
    '<tr><td style="text-align:center">1</td><td></td><td></td></tr>')],
  ['| a |\n|---|---|---|\n| 1 | 2 | 3 |', T('<th>a</th>', '<tr><td>1</td></tr>')],
  ['| solo |\n|---|', T('<th>solo</th>')],
  ['|  | b |\n|---|---|\n|  | 2 |', T('<th></th><th>b</th>', '<tr><td></td><td>2</td></tr>')],
  ['| a | b |\n|---|---|\n| x \\| y | 2 |', T('<th>a</th><th>b</th>', '<tr><td>x | y</td><td>2</td></tr>')],
  ['\\| a \\| b \\|\n\\|---\\|---\\|\n\\| 1 \\| 2 \\|', T('<th>a</th><th>b</th>', '<tr><td>1</td><td>2</td></tr>')],
  ['a \\| b\n--- \\| ---\n1 \\| 2', T('<th>a | b</th>', '<tr><td>1 | 2</td></tr>')],
  ['a \\| b\n1 \\| 2', '<p>a | b<br>1 | 2</p>'],
  ['| a | b |\n:---- \\| ----:\n| 1 | 2 |', T('<th style="text-align:left">a</th><th style="text-align:right">b</th>',
    '<tr><td style="text-align:left">1</td><td style="text-align:right">2</td></tr>')],
  ['| a |\n|---|\n| 1 |\nfin', T('<th>a</th>', '<tr><td>1</td></tr>') + '<p>fin</p>'],
  ['| a |\n|---|\n| 1 |\n\n| 2 |', T('<th>a</th>', '<tr><td>1</td></tr>') + '<p>| 2 |</p>'],
  ['| **n** | `c|d` |\n|---|---|', T('<th><strong>n</strong></th><th>`c</th><th>d`</th>')],
  ['| a |\n| b |', '<p>| a |<br>| b |</p>'],
  ['| a |\n|:---:|:|', '<p>| a |<br>|:---:|:|</p>'],
]);

table('quotes', [
  ['> cita', '<blockquote><p>cita</p></blockquote>'],
  ['> uno\n> dos', '<blockquote><p>uno<br>dos</p></blockquote>'],
  ['>sin espacio\n>  dos espacios', '<blockquote><p>sin espacio<br>dos espacios</p></blockquote>'],
  ['> > anidada\n> fuera', '<blockquote><blockquote><p>anidada</p></blockquote><p>fuera</p></blockquote>'],
  ['> # T\n> - a\n> - b', '<blockquote><h1>T</h1><ul><li>a</li><li>b</li></ul></blockquote>'],
  ['> cita\nsigue', '<blockquote><p>cita</p></blockquote><p>sigue</p>'],
  ['>', '<blockquote></blockquote>'],
  ['uno\n> a\\nb', '<p>uno</p><blockquote><p>a<br>b</p></blockquote>'],
  ['  > sangrada', '<blockquote><p>sangrada</p></blockquote>'],
]);

table('lists', [
  ['- a\n- b', '<ul><li>a</li><li>b</li></ul>'],
  ['* a\n+ b\n• c', '<ul><li>a</li><li>b</li><li>c</li></ul>'],
  ['1. a\n2. b', '<ol><li>a</li><li>b</li></ol>'],
  ['3. a\n9. b', '<ol start="3"><li>a</li><li>b</li></ol>'],
  ['1) a\n2) b', '<ol><li>a</li><li>b</li></ol>'],
  ['0. cero', '<ol start="0"><li>cero</li></ol>'],
  ['- a\n\n\n- b', '<ul><li>a</li><li>b</li></ul>'],
  ['- a\n  - b\n  - c\n- d', '<ul><li>a<ul><li>b</li><li>c</li></ul></li><li>d</li></ul>'],
  ['- a\n\t- b', '<ul><li>a<ul><li>b</li></ul></li></ul>'],
  ['1. a\n   - b\n2. c', '<ol><li>a<ul><li>b</li></ul></li><li>c</li></ol>'],
  ['- a\n1. b', '<ul><li>a</li></ul><ol><li>b</li></ol>'],
  ['- a\n    - b\n  - c', '<ul><li>a<ul><li>b</li></ul></li><li>c</li></ul>'],
  ['- a\n  - b\n  1. c', '<ul><li>a<ul><li>b</li></ul></li><li>c</li></ul>'],
  ['  - a\n- b', '<ul><li>a</li></ul><ul><li>b</li></ul>'],
  ['- a\n  sigue', '<ul><li>a<br>sigue</li></ul>'],
  ['- a\nfuera', '<ul><li>a</li></ul><p>fuera</p>'],
  ['- a\n\nfuera', '<ul><li>a</li></ul><p>fuera</p>'],
  ['- a\n # t', '<ul><li>a</li></ul><h1>t</h1>'],
  ['- **a** y `b`', '<ul><li><strong>a</strong> y <code>b</code></li></ul>'],
  ['-sin espacio', '<p>-sin espacio</p>'],
  ['2024. año', '<ol start="2024"><li>año</li></ol>'],
]);

table('inline code and backslash escapes', [
  ['`a*b*c`', '<p><code>a*b*c</code></p>'],
  ['`C:\\ruta\\*`', '<p><code>C:\\ruta\\*</code></p>'],
  ['\\`code`', '<p>\\<code>code</code></p>'],
  ['`<b>&`', '<p><code>&lt;b&gt;&amp;</code></p>'],
  ['``', '<p>``</p>'],
  ['`a\nb`', '<p>`a<br>b`</p>'],
  ['\\*no\\* \\_no\\_ \\# \\\\ \\[x\\]\\(y\\)', '<p>*no* _no_ # \\ [x](y)</p>'],
  ['\\{\\}\\+\\-\\.\\!\\|\\~\\>', '<p>{}+-.!|~&gt;</p>'],
  ['\\a \\q\\ \\<', '<p>\\a \\q\\ \\&lt;</p>'],
  ['\\**no es negrita**', '<p>**no es negrita**</p>'],
  ['\\*\\*no\\*\\*', '<p>**no**</p>'],
]);

table('emphasis, strikethrough and line-break tags', [
  ['**negrita** y __también__', '<p><strong>negrita</strong> y <strong>también</strong></p>'],
  ['*cursiva* y _también_', '<p><em>cursiva</em> y <em>también</em></p>'],
  ['~~tachado~~', '<p><del>tachado</del></p>'],
  ['snake_case_name y mi__var__x', '<p>snake_case_name y mi__var__x</p>'],
  ['2*3*4 = 24', '<p>2*3*4 = 24</p>'],
  ['**a * b**', '<p>**a * b**</p>'],
  ['* no es cursiva*', '<ul><li>no es cursiva*</li></ul>'],
  ['a * b * c', '<p>a * b * c</p>'],
  ['***ambas***', '<p><em><strong>ambas</strong></em></p>'],
  ['**sin cerrar', '<p>**sin cerrar</p>'],
  ['_ñ_ y é_x_', '<p><em>ñ</em> y é<em>x</em></p>'],
  ['a<br>b<BR/>c<br />d<Br   >e', '<p>a<br>b<br>c<br>d<br>e</p>'],
  ['<script>alert(1)</script>', '<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>'],
  ['<img src=x onerror=alert(1)>', '<p>&lt;img src=x onerror=alert(1)&gt;</p>'],
  ['<br x>', '<p>&lt;br x&gt;</p>'],
  ['Tom & Jerry > 1', '<p>Tom &amp; Jerry &gt; 1</p>'],
]);

table('links', [
  ['[Ardil](https://ardil.ai)', `<p>${A('https://ardil.ai', 'Ardil')}</p>`],
  ['[x](http://a.b/c?d=1&e=2)', `<p>${A('http://a.b/c?d=1&amp;e=2', 'x')}</p>`],
  ['[x](https://a.b/"onmouseover="alert(1))', `<p>${A('https://a.b/%22onmouseover=%22alert(1', 'x')})</p>`],
  ['[x](HTTPS://a.b)', '<p>[x](HTTPS://a.b)</p>'],
  ['[x](javascript:alert(1))', '<p>[x](javascript:alert(1))</p>'],
  ['[x](data:text/html,<script>)', '<p>[x](data:text/html,&lt;script&gt;)</p>'],
  ['[x](/relativo)', '<p>[x](/relativo)</p>'],
  ['https://ardil.ai', '<p>https://ardil.ai</p>'],
  ['[x](https://a.b con espacio)', '<p>[x](https://a.b con espacio)</p>'],
  ['[**negrita**](https://a.b)', `<p>${A('https://a.b', '<strong>negrita</strong>')}</p>`],
  ['**[x](https://a.b)**', `<p><strong>${A('https://a.b', 'x')}</strong></p>`],
  ['[x](https://a.b) y palabra_', `<p>${A('https://a.b', 'x')} y palabra_</p>`],
  ['[x](https://a.b/_p_) _c_', `<p>${A('https://a.b/_p_', 'x')} <em>c</em></p>`],
  ['[x](https://a.b/`q"`)', `<p>${A('https://a.b/q%22', 'x')}</p>`],
  ['[x](https://a.b/\\*y\\*)', `<p>${A('https://a.b/*y*', 'x')}</p>`],
  ['[x](https://a.b/\\>)', `<p>${A('https://a.b/&gt;', 'x')}</p>`],
  ['[`c`](https://a.b)', `<p>${A('https://a.b', '<code>c</code>')}</p>`],
  ['[a\nb](https://a.b)', '<p>[a<br>b](https://a.b)</p>'],
  ['[[x](https://a.b)', `<p>${A('https://a.b', '[x')}</p>`],
  ['[x](https://a.b)[y](http://c.d)', `<p>${A('https://a.b', 'x')}${A('http://c.d', 'y')}</p>`],
]);

table('replies with escaped line breaks', [
  ['# Hola\\n\\n- a\\n- b', '<h1>Hola</h1><ul><li>a</li><li>b</li></ul>'],
  ['uno\\ndos', '<p>uno<br>dos</p>'],
  ['uno\ndos\\ntres', '<p>uno<br>dos\\ntres</p>'],
  ['texto\\n```\\ncode\\n```', '<p>texto</p><pre><code>\\ncode\\n</code></pre>'],
]);

test('mdSplitRow and fixEscapedRow', () => {
  const split = [
    ['| a | b |', ['a', 'b']],
    ['a | b', ['a', 'b']],
    ['|  | b |', ['', 'b']],
    ['| a |  |', ['a', '']],
    ['| a | |', ['a', '']],
    ['a |', ['a']],
    ['|a', ['a']],
    ['| a | b \\| c |', ['a', 'b | c']],
    ['| a \\\\| b |', ['a \\| b']],
    ['|', []],
    ['', []],
  ];
  for (const [row, want] of split) assert.deepEqual([...md.mdSplitRow(row)], want, row);
  const fix = [
    ['\\| a \\| b \\|', '| a | b |'],
    ['a \\| b \\|  ', 'a | b |  '],
    ['---\\|:--:', '---|:--:'],
    [':-- \\| --: \\|', ':-- | --: |'],
    ['| a \\| b |', '| a \\| b |'],
    ['-\\|-', '-\\|-'],
    ['plain', 'plain'],
  ];
  for (const [line, want] of fix) assert.equal(md.fixEscapedRow(line), want, line);
});

test('mdList answers its html and the first unused item', () => {
  const items = [
    { lvl: 0, ord: true, num: '2', text: 'a' },
    { lvl: 2, ord: false, num: '', text: 'b' },
    { lvl: 0, ord: false, num: '', text: 'c' },
  ];
  const r = md.mdList(items, 0, 0);
  assert.equal(r.html, '<ol start="2"><li>a<ul><li>b</li></ul></li></ol>');
  assert.equal(r.next, 2);
});

test('mdInline stands alone and keeps its placeholders to itself', () => {
  assert.equal(md.mdInline('a\n*b*'), 'a<br><em>b</em>');
  assert.equal(md.mdInline('`x` \u00000\u0000'), '<code>x</code> \uFFFD0\uFFFD');
});

// Regression: input holding U+0000 could name a stored piece of the inline pass and pull a link's
// opening tag or a code piece elsewhere (an unclosed <a> swallowing the rest, a tag in a code span).
table('U+0000 in the input is text, never a placeholder', [
  ['[x](https://a.b) \u00000\u0000', `<p>${A('https://a.b', 'x')} \uFFFD0\uFFFD</p>`],
  ['\u00000\u0000 [x](https://a.b)', `<p>\uFFFD0\uFFFD ${A('https://a.b', 'x')}</p>`],
  ['`c` y \u00000\u0000\u00000\u0000', '<p><code>c</code> y \uFFFD0\uFFFD\uFFFD0\uFFFD</p>'],
  ['[x](https://a.b/\u00000\u0000)', `<p>${A('https://a.b/\uFFFD0\uFFFD', 'x')}</p>`],
  ['\u00007\u0000', '<p>\uFFFD7\uFFFD</p>'],
  ['```\na\u0000b\n```', '<pre><code>a\uFFFDb</code></pre>'],
]);

// Regression: the line-break pass ran before the link pass, so a line-break tag written inside a link
// target became a real tag inside the href value.
table('a line-break tag inside a link target stays text', [
  ['[x](https://a.b/<br>)', `<p>${A('https://a.b/&lt;br&gt;', 'x')}</p>`],
  ['[x](https://a.b/<BR/>c) <br>', `<p>${A('https://a.b/&lt;BR/&gt;c', 'x')} <br></p>`],
]);

// Regression: the item number was written as JavaScript prints it, so a long run of digits gave
// start="1e+21" or start="Infinity" instead of a whole number.
table('a list number of any length is written as a whole number', [
  ['1000000000000000000000. a', '<ol start="1000000000000000000000"><li>a</li></ol>'],
  [`${'9'.repeat(400)}. a`, `<ol start="${'9'.repeat(400)}"><li>a</li></ol>`],
  ['0001. a\n02. b', '<ol><li>a</li><li>b</li></ol>'],
]);

// Regression: every ">" opened one more call of the block pass, so a long run of ">" exhausted the
// stack (and cost quadratic time); past MD_MAX_QUOTE_DEPTH levels the rest is text.
test('very deep quotes neither throw nor go on for ever', () => {
  const depth = md.__md.MD_MAX_QUOTE_DEPTH;
  const html = md.renderMd('>'.repeat(200000) + ' fin');
  assert.equal(html.split('<blockquote>').length - 1, depth);
  assert.ok(html.includes(`<p>${'&gt;'.repeat(200000 - depth)} fin</p>`));
  const ok = md.renderMd('>'.repeat(depth) + ' fin');
  assert.equal(ok, '<blockquote>'.repeat(depth) + '<p>fin</p>' + '</blockquote>'.repeat(depth));
});

// Regression: several of the patterns backtrack for seconds over long runs of white space or brackets
// (MD_HEAD cubically over a heading holding thousands of spaces; MD_LINK over a line of "[" or of
// unclosed targets; MD_LI over a list line holding U+2028; the separator patterns over long space runs).
// The renderer asks functions that give the same answers by a scan; each is compared with its pattern.
function randomLines(alphabet, count, seed, maxLen = 14) {
  const r = seededRandom(seed);
  const rand = (n) => Math.floor(r() * n);
  const out = [];
  for (let k = 0; k < count; k++) {
    let line = '';
    const len = rand(maxLen);
    for (let j = 0; j < len; j++) line += alphabet[rand(alphabet.length)];
    out.push(line);
  }
  return out;
}
const WS = [' ', ' ', '\t', '\u00a0', '\u2028', '\u2029', '\r', '\v', '\uFEFF', '\u3000'];

test('mdIsWs and mdLead know white space exactly as \\s does', () => {
  for (let x = 0; x < 0x10000; x++) {
    const c = String.fromCharCode(x);
    assert.equal(md.mdIsWs(x), /\s/.test(c), `U+${x.toString(16)}`);
    assert.equal(md.mdLead(' ' + c + '#'), /\s/.test(c) ? 35 : x);
  }
});

test('mdHeading answers exactly as MD_HEAD', () => {
  const { MD_HEAD } = md.__md;
  let matched = 0;
  for (const line of randomLines(['#', '#', '#', 'a', 'é', 'x#', '\\', ...WS], 30000, 12345)) {
    const m = MD_HEAD.exec(line);
    assert.deepEqual(md.mdHeading(line) && [...md.mdHeading(line)], m && [m[1].length, m[2]], JSON.stringify(line));
    if (m) matched++;
  }
  assert.ok(matched > 1000);
});

test('mdItem answers exactly as MD_LI', () => {
  const { MD_LI } = md.__md;
  let matched = 0;
  for (const line of randomLines(['-', '*', '+', '•', '1', '2', '.', ')', 'a', 'ñ', ...WS], 30000, 777)) {
    const m = MD_LI.exec(line);
    assert.deepEqual(md.mdItem(line) && [...md.mdItem(line)], m && [m[1], m[2], m[3]], JSON.stringify(line));
    if (m) matched++;
  }
  assert.ok(matched > 1000);
});

test('the separator tests answer exactly as their patterns', () => {
  const { MD_SEP, MD_SEP_ESCAPED } = md.__md;
  let seps = 0;
  let fixed = 0;
  for (const line of randomLines(['|', '|', '--', '-', ':', '\\|', '\\|', '\\', 'a', ...WS.slice(0, 5)], 40000, 4242, 12)) {
    const sep = line.includes('|') && line.includes('-') && MD_SEP.test(line);
    assert.equal(md.mdIsSep(line), sep, JSON.stringify(line));
    const esc = line.includes('\\|') && (/^\s*\\\|/.test(line) || /\\\|\s*$/.test(line) || MD_SEP_ESCAPED.test(line));
    assert.equal(md.fixEscapedRow(line), esc ? line.split('\\|').join('|') : line, JSON.stringify(line));
    if (sep) seps++;
    if (esc && MD_SEP_ESCAPED.test(line)) fixed++;
  }
  assert.ok(seps > 500 && fixed > 50, `${seps} ${fixed}`);
});

test('mdLinks finds exactly the links MD_LINK finds', () => {
  const { MD_LINK } = md.__md;
  const show = (text, url) => `<${text}|${url}>`;
  let found = 0;
  const alphabet = ['[', '[a', '[b]', ']', '](', '](http://', '](https://', '(', ')', ')', 'http://', 'HTTP://',
    'http:/', 's', 'x', 'y', ' ', '\n', '\t', '\u2028'];
  for (const t of randomLines(alphabet, 30000, 99, 16)) {
    const want = t.replace(MD_LINK, (m, text, url) => show(text, url));
    assert.equal(md.mdLinks(t, show), want, JSON.stringify(t));
    if (want !== t) found++;
  }
  assert.ok(found > 200, String(found));
});

test('long runs of spaces and brackets render as the patterns say', () => {
  assert.equal(md.renderMd('# a' + ' '.repeat(50000) + 'x #  '), `<h1>a${' '.repeat(50000)}x</h1>`);
  assert.equal(md.renderMd('['.repeat(50000) + '](http:// x)'), `<p>${'['.repeat(50000)}](http:// x)</p>`);
  const targets = '[a](http://x'.repeat(5000);
  assert.equal(md.renderMd(targets), `<p>${targets}</p>`);
  assert.equal(md.renderMd('- ' + ' '.repeat(50000) + 'x\u2028'), `<p>- ${' '.repeat(50000)}x</p>`);
  assert.equal(md.renderMd('| a |\n|' + '-'.repeat(20000) + ' '.repeat(20000) + '-'),
    `<p>| a |<br>|${'-'.repeat(20000)}${' '.repeat(20000)}-</p>`);
  const row = '--|--' + ' '.repeat(50000) + '\\|x';
  assert.equal(md.fixEscapedRow(row), row);
});

test('each call stands alone: the same reply renders the same whatever came before', async () => {
  const { random, adversarial } = await import('./corpus.mjs');
  const inputs = [...random(1500, 31), ...adversarial().slice(0, 300)];
  const first = inputs.map((s) => md.renderMd(s));
  const again = inputs.map((s, k) => [k, s]).reverse().map(([k, s]) => [k, md.renderMd(s)]);
  for (const [k, html] of again) assert.equal(html, first[k], JSON.stringify(inputs[k]));
});
