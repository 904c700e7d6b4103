// Hostile and random Markdown for the vocabulary check: markup and event handlers, links with every
// unsafe scheme in many spellings, quotes and tags in link targets, U+0000 and forged placeholders of the
// inline pass, and random mixtures of all the renderer's markers. Deterministic for a given seed.
import { seededRandom } from '../support/seeded.mjs';

const SCHEMES = [
  'javascript:alert(1)', 'JavaScript:alert(1)', 'JAVASCRIPT:alert(1)', ' javascript:alert(1)', 'java\tscript:alert(1)',
  'java\nscript:alert(1)', 'java&#x09;script:alert(1)', '&#106;avascript:alert(1)', '&#x6A;avascript:alert(1)',
  'javascript&colon;alert(1)', 'jav&#97;script:alert(1)', '\u0000javascript:alert(1)', 'javascript:/*http://x*/alert(1)',
  'data:text/html,<script>alert(1)</script>', 'DATA:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==',
  'vbscript:msgbox(1)', 'VBScript:msgbox(1)', 'file:///etc/passwd', '//evil.example', '/relative', '#frag',
  'http:javascript:alert(1)', 'https:\\\\evil', 'Http://x', 'HTTPS://x', 'ftp://x', 'blob:https://x/1',
  'http://x"onmouseover="alert(1)', 'https://x/"><script>alert(1)</script>', "https://x/'onfocus='alert(1)",
  'https://x/<br>', 'https://x/<BR/>', 'https://x/`"`', 'https://x/\\"', 'https://x/&quot;', 'https://x/&#34;x',
  'https://x/\u00000\u0000', 'https://x/\u00001\u0000', 'http://x/\\>\\<', 'http://a.b/?q=1&r=<b>',
  'https://x/%22%3E', 'https://x/\u2028y', 'http://x/<img/src/onerror=alert(1)>',
];

const HTML = [
  '<script>alert(1)</script>', '<SCRIPT SRC=//x></SCRIPT>', '<img src=x onerror=alert(1)>', '<svg onload=alert(1)>',
  '<a href="javascript:alert(1)">x</a>', '<iframe src="javascript:alert(1)">', '<div style="x" onclick="y">',
  '<p class="tbl">', '<table><tr><td onclick=1>', '<style>*{}</style>', '<!-- c -->', '<![CDATA[x]]>', '<plaintext>',
  '<xmp>', '<textarea>', '<title>', '<noscript>', '<template>', '<math><mi>x', '<select><option>', '<body onload=1>',
  '<br onclick=1>', '<br/ onmouseover=1>', '<br>', '<BR>', '<br />', '</a>', '</p>', '</pre>', '<a>', '&lt;script&gt;',
  '&#60;script&#62;', '"', "'", '`', '&', '&amp;', '&quot;', '\u0000', '\uFFFD', '\u2028', '\u2029', '\r', '\r\n', '\v',
];

const MARKERS = [
  '```', '```js\n', '`', '**', '__', '*', '_', '~~', '~', '[', ']', '](', '(', ')', '](http://', '](https://', 'http://',
  'https://', '\\', '\\|', '\\n', '|', '| ', ' |', '---', '|---|', '|:-:|', ':--', '--:', '-', '- ', '* ', '+ ', '• ',
  '1. ', '3) ', '0042. ', '> ', '>', '# ', '## ', '###### ', '####### ', '#', '\n', '\n\n', '\n  ', '\n    ', '\n\t',
  '  ', ' ', '\t', 'a', 'texto', 'ñandú', 'é', '𝕏', '😀', '0', '99', ':', '"', '\u00a0', '<', '>', '&',
];

const FORGED = ['\u00000\u0000', '\u00001\u0000', '\u00002\u0000', '\u000012\u0000', '\u0000', '\u0000\u0000',
  '\u00000', '0\u0000', '\u0000-1\u0000', '\u000099999999999999999999\u0000', '\u0000\u00000\u0000\u0000'];

/** The fixed part: each unsafe target in each link form, each tag, and forged placeholders in context. */
export function adversarial() {
  const out = [];
  for (const s of SCHEMES) {
    out.push(`[x](${s})`, `[**x**](${s}) tras`, `\`c\` [x](${s})`, `| a |\n|---|\n| [x](${s}) |`, `- [x](${s})`,
      `> [x](${s})`, `# [x](${s})`, `[x](https://ok)[y](${s})`, `[x](${s} "título")`, `<${s}>`, `![i](${s})`,
      `[x][r]\n\n[r]: ${s}`);
  }
  for (const h of HTML) {
    out.push(h, `**${h}**`, `\`${h}\``, `[${h}](https://x)`, `[x](https://x/${h})`, `| ${h} |\n|---|\n| ${h} |`,
      `- ${h}`, `> ${h}`, `# ${h}`, `\`\`\`\n${h}\n\`\`\``, `\\${h}`);
  }
  for (const f of FORGED) {
    out.push(f, `[x](https://a.b) ${f}`, `${f} [x](https://a.b)`, `\`c\` ${f}`, `\\* ${f}`, `[x](https://a.b/${f})`,
      `[${f}](https://a.b)`, `a<br>${f}`, `| ${f} |\n|---|`, `- ${f}\n  - ${f}`, `**${f}** _${f}_ ~~${f}~~`,
      `[x](https://a.b/\`q\`)${f}`, `\`x\`${f}\`y\`${f}`);
  }
  out.push('>'.repeat(5000) + ' x', '- a\n' + Array.from({ length: 300 }, (_, i) => ' '.repeat(i + 1) + '- b').join('\n'),
    '#'.repeat(10000), '# a' + ' '.repeat(20000) + 'x', '['.repeat(3000) + '](https://x)', '\\'.repeat(3001),
    '`'.repeat(1001), '*'.repeat(2001), '_'.repeat(2001), '|'.repeat(500) + '\n' + '|-'.repeat(300));
  return out;
}

/** count random mixtures of markers, markup, targets and forged placeholders. */
export function random(count, seed) {
  const r = seededRandom(seed);
  const pick = (list) => list[Math.floor(r() * list.length)];
  const out = [];
  for (let k = 0; k < count; k++) {
    const n = 1 + Math.floor(r() * 60);
    let s = '';
    for (let j = 0; j < n; j++) {
      const x = r();
      if (x < 0.70) s += pick(MARKERS);
      else if (x < 0.82) s += pick(HTML);
      else if (x < 0.92) s += `[${pick(MARKERS)}](${pick(SCHEMES)})`;
      else if (x < 0.97) s += pick(FORGED);
      else s += String.fromCharCode(Math.floor(r() * 0x3000));
    }
    out.push(s);
  }
  return out;
}
