// The page's autoFix against its earlier form (support/autofix-reference.js), in Chromium: both run over
// the same generated messages, built from pieces that reach every rule (shorthand of either case, the
// phrase rules with and without a question after them, stretched letters, runs of marks, blanks and line
// breaks, protected pieces, typed placeholder marks, code signs, letters that change length or meaning
// when their case changes, letters outside the basic plane), and must give the same text byte for byte.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { launchBrowser } from './support/browser.mjs';
import { seededRandom } from '../support/seeded.mjs';
import { ROOT } from '../support/server.mjs';

const MESSAGES = 20000;

const PIECES = [
  'q', 'Q', 'K', 'k', 'xq', 'XQ', 'Xq', 'tb', 'TMB', 'porfa', 'pls', 'aver', 'nose', 'nosé', 'NOSÉ', 'mñn', 'MÑN', 'espana',
  'españa', 'que tal', 'Que Tal', 'QUE TAL', 'como estas', 'Como esta', 'como esta', 'que es', 'Que es', 'QUE ES', 'como se',
  'Como Se', 'por que', 'Por que', 'POR QUE', 'porque', 'Porque', 'PORQUE', 'cuantos', 'Cuantos', 'cuantas', 'CUANTAS',
  'holaaa', 'siiii', 'AAAAh', 'ñññ', 'ÜÜÜü', 'aaAA', 'ßßß', 'İİİ', 'ǅǅǅ', '\u212a', '\u212akk', 'ſta', 'ſ', '𝐀𝐀𝐀', '𝐚q',
  'q𝐚', 'ǉ', 'ǈ', 'ﬀ', 'ﬀﬀﬀ', '?', '??', '!!!', '¿¿', '¡¡', '....', '.....', '...', '.', ',', ' ,', ' .', ' !',
  ' ?', ',a', '.Hola', '.HOLA', '!Ya', '?Eh', ' ', '  ', '\t', ' \t ', '\n', '\n\n', ' \n ', '\u00a0', '\r\n', 'a',
  'b', 'é', 'Á', 'ñ', '1', '_', '42', 'https://x.es/q?xq', 'www.q.com', 'ana@q.es', 'C:\\q\\tb.txt', '/home/q/aaa',
  '"q tal"', '«xq»', '“tb”', '`q`', '```\nq\n```', '\uE000', '\uE001', '\uE0000\uE001', '\uE0001', '\u0001', '\u0002', '\u00010\u0002', 'q\u0001', 'mas', 'Mas', 'pa', 'ps', 'bn', 'ta', 'sta', 'stoy', 'explicame', 'ayudame',
  'dimelo', 'cancion', 'Informacion', 'INGLES', 'y', 'no', 'el', 'la', 'dime', 'hola', 'Hola', 'ok', 'vale', 'es', 'se',
  'tal', 'que', 'por', 'como', 'esta',
];
// Signs of code, rarer: with both kinds in it a message is sent as written.
const CODE_PIECES = [';', ' ;', ';B', '{', '}', '=', '<b>', '=>', '==', 'const', 'SELECT', 'function'];

/** The message of one seed: 1 to 40 pieces joined by a space, a line break or nothing. */
function message(seed) {
  const next = seededRandom(seed);
  let s = '';
  for (let n = 1 + Math.floor(next() * 40); n > 0; n -= 1) {
    const from = next() < 0.03 ? CODE_PIECES : PIECES;
    s += from[Math.floor(next() * from.length)];
    const gap = next();
    s += gap < 0.6 ? ' ' : gap < 0.7 ? '\n' : '';
  }
  return s;
}

/** Generated messages without signs of code (a long text would nearly always have one), joined up to `size`. */
function longMessage(seed, size) {
  let s = '';
  for (let k = seed; s.length < size; k += 1) {
    const m = message(k);
    if (!/[;{}=<>]/.test(m)) s += m + ' ';
  }
  return s.slice(0, size);
}

// Where one rule's output decides another's: a space after a mark before a phrase that changes the case of
// the word after it (also behind a capital that is no ASCII letter), a "que" that two phrases want, the
// characters before a sentence's "porque", sentences that begin with a mark, a piece or blanks, an opening
// mark of their own, or a letter outside the basic plane; blanks at either end.
const EDGE_TEXTS = ['.Que tal?', '.QUE ES bueno', '.\u212akkQue Tal ?', '.ÉQue tal?', '!Como se dice', '?Por que no?',
  '.Cuantos hay?', '.CUANTOS hay', 'y.Por que eh', 'por que tal?', 'Por que es bueno?', 'por que es?', 'por que que tal?',
  'POR QUE ES ', '?  porque no?', 'hola.Porque si?', '  porque x?', '\n\t\tPorque y?', 'x!\n  porque z?', '.porque',
  'a? ?', 'a. . b', '¿hola? ¡vale!', '¿`x` va?', ' ¿ hola', 'x.\n.y', '¡¿qué?', '\u{10428}ola?', '`x` es?',
  'https://a.es funciona?', '  hola  ', '\n hola \n', 'hola .Que tal', 'q tal?!', 'k es eso', 'xq no?.Xq si?',
  // Halves of a pair of surrogates alone, a capital longer than its small letter, a word at the text's end, and
  // the C1 control codes 0x80-0x9F.
  'a\uD835 q?', '\uDC00hola!', 'q\uD835', 'ß es?', 'ŉ va', '¿ﬀ?', 'tb', 'a\u0080 q?', '\u0085\u009fhola'];

// Long texts: hundreds of protected pieces (typed marks among them), and messages at the length limit (4000).
const LONG_TEXTS = ['`x` q '.repeat(400), 'xq \u0001'.repeat(900), 'a\u00010\u0002 '.repeat(700) + 'tb?',
  'pf '.repeat(1333), '¿a'.repeat(1999) + '?', 'x. '.repeat(1333),
  ...[1, 2, 3, 4, 5].flatMap((seed) => [longMessage(seed * 1000, 4000), longMessage(seed * 1000, 4001)])];

describe('autoFix gives the same text as its reference form', () => {
  let browser;
  let page;
  before(async () => {
    browser = await launchBrowser();
    page = await browser.newPage();
    await page.setContent('<!DOCTYPE html><html lang="es"><body></body></html>');
    await page.addScriptTag({ content: 'const store = { get: () => null };' });
    await page.addScriptTag({ content: readFileSync(path.join(ROOT, 'web/chat/autofix.js'), 'utf8') });
    // The reference in a scope of its own, beside the page's names.
    const reference = readFileSync(path.join(ROOT, 'tests/e2e/support/autofix-reference.js'), 'utf8');
    await page.addScriptTag({ content: `window.referenceAutoFix = (() => { ${reference}\nreturn autoFix; })();` });
  });
  after(() => browser?.close());

  it(`over ${MESSAGES} generated messages, long texts and the pieces on their own`, async () => {
    const texts = [...PIECES, ...CODE_PIECES, ...EDGE_TEXTS, ...LONG_TEXTS, ...Array.from({ length: MESSAGES }, (_, k) => message(k + 1))];
    const differ = await page.evaluate((all) => all.map((t) => [t, referenceAutoFix(t), autoFix(t)])
      .filter(([, want, got]) => want !== got).slice(0, 5), texts);
    assert.deepEqual(differ, []);
  });
});
