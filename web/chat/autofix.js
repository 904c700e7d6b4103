// What the chat service receives for a message: the user's words with common Spanish chat shorthand,
// missing accents and punctuation corrected (when the setting is on), then the contents of its text
// attachments, then the names of its other files. Only what is sent is prepared; the stored and the shown
// text stay as the user wrote them. The correction is conservative: code, addresses, e-mail addresses,
// paths and quotations pass through byte for byte, code-like and long pasted texts are left alone.
//
// Once the protected pieces are out (one replacement), the correction runs over the text's UTF-16 codes in
// two reused buffers, one pass per rule, each reading one buffer and writing the other, and makes a string
// once, at the end. A replacement per rule made a copy of the whole text and a string per match; those
// copies filled the engine's young generation every few dozen messages, and its collections were the
// slowest corrections. Each pass reads the text as the rule's expression did, character for character.
/* global store */
/* exported autoFixOn, autoFix, fixSegment, fixSentences, backendContent, FIX_WORDS, FIX_PHRASES */

const AUTOFIX_MAX_CHARS = 4000;

// Written form (lower case) → the word that replaces it.
const FIX_WORDS = (() => {
  const table = {
    que: ['q', 'k', 'ke', 'qe'],
    porque: ['xq', 'pq', 'porq', 'xk', 'pk'],
    'también': ['tb', 'tmb', 'tambien', 'tambn', 'tbn'],
    'por favor': ['xfa', 'xfavor', 'porfa', 'pf', 'porfavor', 'pls'],
    'a ver': ['aver'],
    gracias: ['asias', 'grax'],
    hola: ['ola', 'holi'],
    buenas: ['wenas'],
    'dónde': ['dnd'],
    'cómo': ['cmo'],
    'más': ['mas'],
    para: ['pa'],
    pues: ['ps'],
    bien: ['bn'],
    'mañana': ['mñn', 'mnn'],
    ayer: ['ayr'],
    'está': ['sta', 'ta'],
    estoy: ['stoy'],
    'no sé': ['nose', 'nosé'],
    tengo: ['tngo', 'tgo'],
    hablar: ['ablar'],
    hacer: ['aser', 'haser', 'acer'],
    'háblame': ['ablame'],
    'explícame': ['explicame'],
    'ayúdame': ['ayudame'],
    'escríbeme': ['escribeme'],
    'cuéntame': ['cuentame'],
    'dímelo': ['dimelo'],
    'España': ['espana', 'españa'],
  };
  const accented = ['información', 'canción', 'número', 'página', 'código', 'música', 'teléfono', 'rápido', 'fácil',
    'difícil', 'útil', 'último', 'última', 'película', 'inglés', 'español'];
  // Each is also written without its accent ("español" ← "espanol").
  for (const w of accented) table[w] = [w.normalize('NFD').replace(/[\u0300-\u036f]/g, '')];
  const map = new Map();
  for (const [rep, forms] of Object.entries(table)) for (const f of forms) map.set(f, rep);
  return map;
})();

// ---- Characters -------------------------------------------------------------------------------------

const CH_TAB = 0x09;
const CH_LF = 0x0a;
const CH_SPACE = 0x20;
const CH_BANG = 0x21;
const CH_COMMA = 0x2c;
const CH_DOT = 0x2e;
const CH_SEMICOLON = 0x3b;
const CH_QUESTION = 0x3f;
const CH_OPEN_BANG = 0xa1; // ¡
const CH_OPEN_QUESTION = 0xbf; // ¿
const KELVIN_SIGN = 0x212a; // "K", whose small form is the letter k

// A protected piece waits in the text as this one code. No rule moves, removes or copies it, so the k-th left
// at the end is the k-th piece; every rule sees in it what it saw in a placeholder: neither a letter, digit,
// blank nor mark.
const PIECE_MARK = 0x01;
const PIECE_MARK_TEXT = '\u0001';

// The blanks of a regular expression's \s (and of trim), by UTF-16 code.
function isBlankCode(c) {
  if (c < 0x80) return c === CH_SPACE || (c <= 0x0d && c >= 0x09);
  return c === 0xa0 || c === 0x1680 || (c >= 0x2000 && c <= 0x200a) || c === 0x2028 || c === 0x2029
    || c === 0x202f || c === 0x205f || c === 0x3000 || c === 0xfeff;
}

function isAsciiLetter(c) {
  return (c >= 0x41 && c <= 0x5a) || (c >= 0x61 && c <= 0x7a);
}

// A word character of an expression without the u flag (\w, \b): ASCII letters, digits and "_".
function isAsciiWord(c) {
  return isAsciiLetter(c) || (c >= 0x30 && c <= 0x39) || c === 0x5f;
}

function isEndMark(c) {
  return c === CH_DOT || c === CH_BANG || c === CH_QUESTION;
}

function isSpacingMark(c) {
  return c === CH_COMMA || c === CH_SEMICOLON || isEndMark(c);
}

// The code point at i (a pair of surrogates read as one).
function codePointAt(codes, n, i) {
  const c = codes[i];
  if (c >= 0xd800 && c <= 0xdbff && i + 1 < n) {
    const d = codes[i + 1];
    if (d >= 0xdc00 && d <= 0xdfff) return ((c - 0xd800) << 10) + (d - 0xdc00) + 0x10000;
  }
  return c;
}

function widthOf(cp) {
  return cp > 0xffff ? 2 : 1;
}

// Unicode classes of a code point, as bits: the letters, numbers, capitals and small letters of the u flag's
// \p{L}, \p{N}, \p{Lu} and \p{Ll}. Read from a table below 256 and from the engine's own classes above,
// kept once asked (a text has few distinct characters beyond Latin-1).
const IS_LETTER = 1;
const IS_NUMBER = 2;
const IS_CAPITAL = 4;
const IS_SMALL = 8;

let latinClasses = null;
const otherClasses = new Map();

function classesOf(cp) {
  if (cp < 256) {
    if (latinClasses === null) {
      latinClasses = new Uint8Array(256);
      for (let c = 0; c < 256; c += 1) latinClasses[c] = unicodeClasses(c);
    }
    return latinClasses[cp];
  }
  let bits = otherClasses.get(cp);
  if (bits === undefined) {
    bits = unicodeClasses(cp);
    otherClasses.set(cp, bits);
  }
  return bits;
}

function unicodeClasses(cp) {
  const s = String.fromCodePoint(cp);
  return (/\p{L}/u.test(s) ? IS_LETTER : 0) | (/\p{N}/u.test(s) ? IS_NUMBER : 0)
    | (/\p{Lu}/u.test(s) ? IS_CAPITAL : 0) | (/\p{Ll}/u.test(s) ? IS_SMALL : 0);
}

// A word character of the word table: a letter, a digit of any script, or "_".
function isWordPoint(cp) {
  return cp === 0x5f || (classesOf(cp) & (IS_LETTER | IS_NUMBER)) !== 0;
}

// ---- Buffers ------------------------------------------------------------------------------------------

/** A text being corrected: `length` UTF-16 codes at the start of `codes`, which grows when a rule lengthens it. */
class CodeText {
  constructor(size) {
    this.codes = new Uint16Array(size);
    this.length = 0;
  }
}

// The two buffers the passes write in turn, made at the first correction and kept.
let fixTexts = null;

function fixText(other) {
  if (fixTexts === null) fixTexts = [new CodeText(2 * AUTOFIX_MAX_CHARS), new CodeText(2 * AUTOFIX_MAX_CHARS)];
  return other === fixTexts[0] ? fixTexts[1] : fixTexts[0];
}

function reserve(out, more) {
  const need = out.length + more;
  if (need <= out.codes.length) return;
  const codes = new Uint16Array(Math.max(need, 2 * out.codes.length));
  codes.set(out.codes.subarray(0, out.length));
  out.codes = codes;
}

function putCode(out, c) {
  reserve(out, 1);
  out.codes[out.length] = c;
  out.length += 1;
}

function putCodes(out, codes, from, to) {
  reserve(out, to - from);
  const dest = out.codes;
  let k = out.length;
  for (let i = from; i < to; i += 1) dest[k++] = codes[i];
  out.length = k;
}

function putString(out, s, from = 0, to = s.length) {
  reserve(out, to - from);
  const dest = out.codes;
  let k = out.length;
  for (let i = from; i < to; i += 1) dest[k++] = s.charCodeAt(i);
  out.length = k;
}

function loadText(t, s) {
  t.length = 0;
  putString(t, s);
  return t;
}

// The string is made by the platform's decoder: it keeps the text outside the engine's young generation and
// takes one step. Text of Latin-1 letters goes through a byte buffer and the Latin-1 decoder, which makes a
// string of one byte per character (its labels differ from Latin-1 only at 0x80-0x9F, which takes the
// UTF-16 decoder). Unpaired surrogates, which a decoder would change, take the engine's path.
let latinDecoder = null;
let utf16Decoder = null;
let latinBytes = null;

function stringOf(codes, from, to) {
  if (to <= from) return '';
  let latin = true;
  for (let i = from; i < to; i += 1) {
    const c = codes[i];
    if (c < 0x80 || (c >= 0xa0 && c < 0x100)) continue;
    latin = false;
    if (c >= 0xd800 && c <= 0xdfff) {
      const paired = c <= 0xdbff && i + 1 < to && codes[i + 1] >= 0xdc00 && codes[i + 1] <= 0xdfff;
      if (!paired) return stringByCodes(codes, from, to);
      i += 1;
    }
  }
  if (latin) {
    if (latinBytes === null || latinBytes.length < to - from) latinBytes = new Uint8Array(Math.max(to - from, 2 * AUTOFIX_MAX_CHARS));
    for (let i = from; i < to; i += 1) latinBytes[i - from] = codes[i];
    if (latinDecoder === null) latinDecoder = new TextDecoder('latin1');
    return latinDecoder.decode(latinBytes.subarray(0, to - from));
  }
  if (utf16Decoder === null) {
    const littleEndian = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;
    utf16Decoder = new TextDecoder(littleEndian ? 'utf-16le' : 'utf-16be', { ignoreBOM: true });
  }
  return utf16Decoder.decode(codes.subarray(from, to));
}

function stringByCodes(codes, from, to) {
  let s = '';
  for (let i = from; i < to; i += 1024) s += String.fromCharCode.apply(null, codes.subarray(i, Math.min(to, i + 1024)));
  return s;
}

// ---- Protected pieces -----------------------------------------------------------------------------------

// Taken out before correcting and put back unchanged. The first alternative that matches at a position
// wins. The last one takes PIECE_MARK when the user typed it, so that typed text can never stand for a
// piece: such a mark travels as itself, like any other protected piece.
const FIX_PROTECTED_SOURCE = [
  '```[\\s\\S]*?```',
  '`[^`\\n]*`',
  'https?:\\/\\/\\S*',
  'www\\.\\S*',
  '\\b[A-Za-z0-9_.+-]+@[A-Za-z0-9_-]+\\.[A-Za-z0-9_.-]+\\b',
  '(?:[A-Za-z]:)?[\\/\\\\][A-Za-z0-9_.\\-\\/\\\\]+',
  '"[^"\\n]*"',
  '«[^»\\n]*»',
  '“[^”\\n]*”',
  '\\u0001',
].join('|');
const FIX_PROTECTED = new RegExp(FIX_PROTECTED_SOURCE, 'g');
// The same pieces found without making a string: where the next one starts (an empty match before it), and
// where the one at a given start ends.
const PIECE_START = new RegExp('(?=' + FIX_PROTECTED_SOURCE + ')', 'g');
const PIECE_AT = new RegExp(FIX_PROTECTED_SOURCE, 'y');

// Where each piece lies in the text being corrected: [pieceFrom[k], pieceTo[k]).
let pieceFrom = null;
let pieceTo = null;

/** Finds the protected pieces of `text` and notes where they are; returns their number. */
function findPieces(text) {
  if (pieceFrom === null) {
    pieceFrom = new Int32Array(AUTOFIX_MAX_CHARS);
    pieceTo = new Int32Array(AUTOFIX_MAX_CHARS);
  }
  let count = 0;
  PIECE_START.lastIndex = 0;
  while (PIECE_START.test(text)) {
    const at = PIECE_START.lastIndex;
    PIECE_AT.lastIndex = at;
    PIECE_AT.test(text);
    pieceFrom[count] = at;
    pieceTo[count] = PIECE_AT.lastIndex;
    count += 1;
    PIECE_START.lastIndex = PIECE_AT.lastIndex;
  }
  return count;
}

/**
 * Code: "{", "}", ";", "=>", "==" or a tag ("<", perhaps "/", word characters, ">"). Each of these also holds
 * one of "{", "}", ";", "=", "<" and ">", the first sign of code (which "const", "def" and the like need as
 * well), so this one test asks for both. Read after stretched letters are squeezed, which keeps every such
 * sign and at least one letter of a run.
 */
function looksLikeCode(text) {
  const codes = text.codes;
  const n = text.length;
  for (let i = 0; i < n; i += 1) {
    const c = codes[i];
    if (c === 0x7b || c === 0x7d || c === CH_SEMICOLON) return true;
    if (c === 0x3d && i + 1 < n && (codes[i + 1] === 0x3e || codes[i + 1] === 0x3d)) return true;
    if (c === 0x3c) {
      let j = i + 1 < n && codes[i + 1] === 0x2f ? i + 2 : i + 1;
      const word = j;
      while (j < n && isAsciiWord(codes[j])) j += 1;
      if (j > word && j < n && codes[j] === 0x3e) return true;
    }
  }
  return false;
}

function hasLetter(text) {
  const codes = text.codes;
  const n = text.length;
  for (let i = 0; i < n; i += 1) {
    const cp = codePointAt(codes, n, i);
    if (classesOf(cp) & IS_LETTER) return true;
    if (cp > 0xffff) i += 1;
  }
  return false;
}

// ---- First stage: runs, the word table, the phrases, spacing ---------------------------------------------

// What each code below 256 counts as in a run: a letter that stretches when written three or more times
// (by its small form), a mark kept once when repeated, or the dot, of which four or more become three.
const RUN_LETTER = 1;
const RUN_MARK = 2;
const RUN_DOT = 3;
const RUN_KIND = (() => {
  const kinds = new Uint8Array(256);
  for (const c of 'abcdefghijklmnopqrstuvwxyzáéíóúñü') kinds[c.charCodeAt(0)] = RUN_LETTER;
  for (const c of '?!¿¡') kinds[c.charCodeAt(0)] = RUN_MARK;
  kinds[CH_DOT] = RUN_DOT;
  return kinds;
})();

// The small form of each code below 256.
const SMALL_CODE = (() => {
  const small = new Uint8Array(256);
  for (let c = 0; c < 256; c += 1) {
    const capital = (c >= 0x41 && c <= 0x5a) || (c >= 0xc0 && c <= 0xde && c !== 0xd7); // A-Z, À-Þ but ×
    small[c] = capital ? c + 0x20 : c;
  }
  return small;
})();

/**
 * The small form of one UTF-16 code as far as runs and the word table can tell: exact for every code whose
 * small form is below 256 and is a letter of a run or of a written form, the code itself for the others.
 */
function smallCode(c) {
  if (c < 256) return SMALL_CODE[c];
  return c === KELVIN_SIGN ? 0x6b : c;
}

// How many of a run of one code (by its small form) stay.
function keptOfRun(code, run) {
  const kind = code < 256 ? RUN_KIND[code] : 0;
  if (kind === RUN_LETTER) return run >= 3 ? 1 : run;
  if (kind === RUN_MARK) return 1;
  if (kind === RUN_DOT) return run >= 4 ? 3 : run;
  return run;
}

/**
 * Stretched letters and repeated marks, from the string `t` into `out` (the first pass, which so also loads
 * the text, with its first `pieces` protected pieces as PIECE_MARK): a letter of RUN_KIND three or more times
 * in a row (of either case) kept once, a run of "?", "!", "¿" or "¡" kept once, four or more dots made three.
 * Letters and marks never share a run, so one scan does what a pass for each did; nor do they with a piece,
 * so the text between pieces is squeezed part by part.
 */
function squeezeRuns(t, pieces, out) {
  out.length = 0;
  // A letter whose small form is longer would shift the positions the scan compares: the expressions then.
  if (t.indexOf('\u0130') !== -1) {
    const rest = pieces === 0 ? t : t.replace(FIX_PROTECTED, PIECE_MARK_TEXT);
    return loadText(out, rest.replace(/([a-záéíóúñü])\1{2,}/giu, '$1').replace(/([?!¿¡])\1+|(\.)\.{3,}/g, '$1$2$2$2'));
  }
  reserve(out, t.length);
  let from = 0;
  for (let k = 0; k < pieces; k += 1) {
    squeezePart(t, from, pieceFrom[k], out);
    putCode(out, PIECE_MARK);
    from = pieceTo[k];
  }
  squeezePart(t, from, t.length, out);
  return out;
}

function squeezePart(t, start, end, out) {
  let from = start;
  let run = 1;
  let prev = start < end ? smallCode(t.charCodeAt(start)) : -1;
  for (let i = start + 1; i <= end; i += 1) {
    const c = i < end ? smallCode(t.charCodeAt(i)) : -1;
    if (c === prev) {
      run += 1;
      continue;
    }
    if (run > 1) {
      const keep = keptOfRun(prev, run);
      if (keep < run) {
        putString(out, t, from, i - run + keep);
        from = i;
      }
    }
    run = 1;
    prev = c;
  }
  putString(out, t, from, end);
}

// The written forms in a small hash table by their codes: a word is looked up as it is read, without making
// a string. Each entry holds the form and its replacement as written, with a capital, and in capitals.
const WORD_SLOTS = 256; // a power of two, well over the number of forms
let wordSlots = null;
let wordForms = null;
let wordFormMax = 0;

function formHash(hash, code) {
  return (Math.imul(hash, 31) + code) | 0;
}

function fixWordForms() {
  if (wordSlots === null) {
    wordSlots = new Int32Array(WORD_SLOTS).fill(-1);
    wordForms = [];
    for (const [form, rep] of FIX_WORDS) {
      let hash = 0;
      for (let i = 0; i < form.length; i += 1) hash = formHash(hash, form.charCodeAt(i));
      let slot = hash & (WORD_SLOTS - 1);
      while (wordSlots[slot] !== -1) slot = (slot + 1) & (WORD_SLOTS - 1);
      wordSlots[slot] = wordForms.length;
      wordForms.push({ form, small: rep, capital: rep.charAt(0).toUpperCase() + rep.slice(1), upper: rep.toUpperCase() });
      wordFormMax = Math.max(wordFormMax, form.length);
    }
  }
  return wordForms;
}

// The entry of the word codes[from, to) whose small form hashes to `hash`, or null.
function wordEntry(codes, from, to, hash) {
  const forms = fixWordForms();
  for (let slot = hash & (WORD_SLOTS - 1); wordSlots[slot] !== -1; slot = (slot + 1) & (WORD_SLOTS - 1)) {
    const entry = forms[wordSlots[slot]];
    if (entry.form.length !== to - from) continue;
    let same = true;
    for (let i = from; i < to && same; i += 1) same = smallCode(codes[i]) === entry.form.charCodeAt(i - from);
    if (same) return entry;
  }
  return null;
}

// The replacement of a word found in the table. Written forms begin with a letter a-z: a word typed small
// keeps the table's form; one of more letters with no small letter is in capitals; any other begins with a
// capital.
function wordReplacement(entry, codes, from, to) {
  const first = codes[from];
  if (first >= 0x61 && first <= 0x7a) return entry.small;
  if (to - from > 1) {
    let capitals = true;
    for (let i = from; i < to && capitals; i += 1) capitals = smallCode(codes[i]) !== codes[i];
    if (capitals) return entry.upper;
  }
  return entry.capital;
}

// How many codes the word character at i takes (a letter, a digit of any script, or "_"), or 0.
function wordWidthAt(codes, n, i) {
  const c = codes[i];
  if (c < 256) return classesOf(c) & (IS_LETTER | IS_NUMBER) || c === 0x5f ? 1 : 0;
  const cp = c >= 0xd800 && c <= 0xdbff ? codePointAt(codes, n, i) : c;
  return isWordPoint(cp) ? widthOf(cp) : 0;
}

/**
 * The word table: each run of letters, digits (of any script) and "_" whose small form is a written form is
 * replaced, keeping its case as `wordReplacement` tells.
 */
function fixWords(src, out) {
  const codes = src.codes;
  const n = src.length;
  fixWordForms();
  out.length = 0;
  let from = 0;
  let changed = false;
  for (let p = 0; p < n;) {
    let width = wordWidthAt(codes, n, p);
    if (width === 0) {
      p += 1;
      continue;
    }
    let end = p;
    let hash = 0;
    do {
      if (end - p < wordFormMax) hash = formHash(hash, smallCode(codes[end]));
      end += width;
      width = end < n ? wordWidthAt(codes, n, end) : 0;
    } while (width !== 0);
    const entry = end - p <= wordFormMax ? wordEntry(codes, p, end, hash) : null;
    if (entry !== null) {
      putCodes(out, codes, from, p);
      putString(out, wordReplacement(entry, codes, p, end));
      from = end;
      changed = true;
    }
    p = end;
  }
  if (!changed) return src;
  putCodes(out, codes, from, n);
  return out;
}

// After `end`, past blanks: the end of the text, or a mark that `isMark` takes.
function followedByMark(codes, n, end, isMark) {
  let i = end;
  while (i < n && isBlankCode(codes[i])) i += 1;
  return i === n || isMark(codes[i]);
}

function followedByMarkOrComma(codes, n, end) {
  return followedByMark(codes, n, end, (c) => isEndMark(c) || c === CH_COMMA);
}

function followedByQuestion(codes, n, end) {
  return followedByMark(codes, n, end, (c) => c === CH_QUESTION);
}

function followedByAnything() {
  return true;
}

function followedByBlank(codes, n, end) {
  return end < n && isBlankCode(codes[end]);
}

// A "?" somewhere after `end`.
function asksLater(codes, n, end) {
  for (let i = end; i < n; i += 1) if (codes[i] === CH_QUESTION) return true;
  return false;
}

// The first ".", "!" or "?" after `end` is a "?".
function endsAsking(codes, n, end) {
  for (let i = end; i < n; i += 1) if (isEndMark(codes[i])) return codes[i] === CH_QUESTION;
  return false;
}

/**
 * A phrase rule: `words` match in either case of ASCII letters only, as whole words by ASCII boundaries (an
 * accented letter ends a word), and `follows` is asked of what comes after them. The first `replaces`
 * characters of the match become `small`, or `capital` when its first letter was a capital. A `sentence`
 * rule matches only at the start of the text or after ".", "!", "?" or a line break and blanks, which stay.
 * (All rules have every field: the pass reads them at one place.)
 */
function phraseRule(words, small, capital, follows = followedByAnything, replaces = words.length, sentence = false) {
  return { words, first: words.charCodeAt(0), small, capital, follows, replaces, sentence };
}

// The phrase rules in the order they apply.
const FIX_PHRASES = [
  phraseRule('que tal', 'qué tal', 'qué tal', followedByMarkOrComma),
  phraseRule('como estas', 'cómo estás', 'cómo estás'),
  phraseRule('como esta', 'cómo está', 'cómo está', followedByQuestion),
  phraseRule('que es', 'qué', 'Qué', followedByBlank, 3),
  phraseRule('como se', 'cómo se', 'Cómo se'),
  phraseRule('por que', 'por qué', 'Por qué', asksLater),
  phraseRule('porque', 'por qué', 'Por qué', endsAsking, 6, true),
  phraseRule('cuantos', 'cuántos', 'Cuántos', asksLater),
  phraseRule('cuantas', 'cuántas', 'Cuántas', asksLater),
];

const PHRASE_AT_SENTENCE = FIX_PHRASES.find((r) => r.sentence);

// The codes below 128 where a match of the phrases pass may begin: a rule's first letter in either case, and
// where the sentence rule's lead begins (a line break or an ending mark).
const PHRASE_STARTS = (() => {
  const starts = new Uint8Array(128);
  for (const r of FIX_PHRASES) if (!r.sentence) starts[r.first] = starts[r.first - 0x20] = 1;
  for (const c of '\n.!?') starts[c.charCodeAt(0)] = 1;
  return starts;
})();

// The end of the phrase's words at p, as whole words, or -1.
function phraseEnd(codes, n, p, words) {
  const end = p + words.length;
  if (end > n || (p > 0 && isAsciiWord(codes[p - 1])) || (end < n && isAsciiWord(codes[end]))) return -1;
  for (let i = 0; i < words.length; i += 1) {
    const w = words.charCodeAt(i);
    const c = codes[p + i];
    if (w === CH_SPACE ? c !== CH_SPACE : (c | 0x20) !== w) return -1;
  }
  return end;
}

// Where a sentence's rule may find its words from p: past the start and blanks, or a line break or an
// ending mark and blanks; else -1.
function sentenceWordsAt(codes, n, p) {
  let q;
  if (p === 0 && !(n > 0 && (codes[0] === CH_LF || isEndMark(codes[0])))) q = 0;
  else if (codes[p] === CH_LF || isEndMark(codes[p])) q = p + 1;
  else return -1;
  while (q < n && isBlankCode(codes[q])) q += 1;
  return q;
}

// A rule's match at p: the end of its words when they are there as whole words and `follows` holds; else -1.
function phraseRuleEnd(codes, n, p, rule) {
  const end = phraseEnd(codes, n, p, rule.words);
  return end !== -1 && rule.follows(codes, n, end) ? end : -1;
}

// Whether an earlier rule takes a word inside the match [p, end) of rule `k` (a "que" that "por que" and "que
// tal" or "que es" want): applied in turn, that rule would have changed it first.
function earlierRuleInside(codes, n, p, end, k) {
  for (let x = p + 1; x < end; x += 1) {
    if (codes[x - 1] !== CH_SPACE) continue;
    for (let j = 0; j < k; j += 1) if (!FIX_PHRASES[j].sentence && phraseRuleEnd(codes, n, x, FIX_PHRASES[j]) !== -1) return true;
  }
  return false;
}

/**
 * The phrase rules, in one pass: at each place the first rule in order that matches, then on after its match.
 * This is what a pass per rule in turn gives: no two rules match overlapping text but where an earlier rule
 * takes a word inside a later one's match (then the earlier rule wins, as it would have come first); the
 * conditions read only blanks and marks, which no rule changes; and a replacement keeps its ends ASCII
 * letters or, where it does not ("cómo está"), a word boundary already followed.
 */
function fixPhrases(src, out) {
  const codes = src.codes;
  const n = src.length;
  out.length = 0;
  let from = 0;
  let changed = false;
  for (let p = 0; p < n;) {
    const c = codes[p];
    if (p !== 0 && (c >= 128 || PHRASE_STARTS[c] === 0)) {
      p += 1;
      continue;
    }
    let rule = null;
    let at = p;
    let end = -1;
    if (p === 0 || c === CH_LF || isEndMark(c)) {
      at = sentenceWordsAt(codes, n, p);
      if (at !== -1) end = phraseRuleEnd(codes, n, at, PHRASE_AT_SENTENCE);
      if (end !== -1) rule = PHRASE_AT_SENTENCE;
    }
    if (rule === null && isAsciiLetter(c) && (p === 0 || !isAsciiWord(codes[p - 1]))) {
      const small = c | 0x20;
      for (let k = 0; k < FIX_PHRASES.length; k += 1) {
        const r = FIX_PHRASES[k];
        if (r.sentence || r.first !== small) continue;
        end = phraseRuleEnd(codes, n, p, r);
        if (end !== -1 && !earlierRuleInside(codes, n, p, end, k)) {
          rule = r;
          at = p;
          break;
        }
      }
    }
    if (rule === null) {
      p += 1;
      continue;
    }
    putCodes(out, codes, from, at);
    putString(out, codes[at] === rule.first ? rule.small : rule.capital);
    from = at + rule.replaces;
    changed = true;
    p = end;
  }
  if (!changed) return src;
  putCodes(out, codes, from, n);
  return out;
}

/**
 * Spacing: blanks before a mark go (with the line breaks among them), other runs of spaces and tabs become
 * one; a space goes after "," or ";" before a letter, and after ".", "!" or "?" before a capital and a small
 * letter. Taking out blanks never changes what follows a mark, so one pass does what the rules did in turn.
 */
function fixSpacing(src, out) {
  const codes = src.codes;
  const n = src.length;
  out.length = 0;
  let from = 0;
  let changed = false;
  let end = 0; // of the run of blanks that p is in: the same for each of its places
  for (let p = 0; p < n;) {
    const c = codes[p];
    if (isBlankCode(c)) {
      if (end <= p) {
        end = p + 1;
        while (end < n && isBlankCode(codes[end])) end += 1;
      }
      if (end < n && isSpacingMark(codes[end])) { // blanks before a mark go
        putCodes(out, codes, from, p);
        from = end;
        changed = true;
        p = end;
        continue;
      }
      let spaces = p;
      while (spaces < end && (codes[spaces] === CH_SPACE || codes[spaces] === CH_TAB)) spaces += 1;
      if (spaces - p >= 2) { // a run of spaces and tabs becomes one space
        putCodes(out, codes, from, p);
        putCode(out, CH_SPACE);
        from = spaces;
        changed = true;
      }
      p = spaces > p ? spaces : p + 1;
      continue;
    }
    if (isSpacingMark(c) && p + 1 < n && needsSpaceAfter(codes, n, c, p + 1)) {
      putCodes(out, codes, from, p + 1);
      putCode(out, CH_SPACE);
      from = p + 1;
      changed = true;
    }
    p += 1;
  }
  if (!changed) return src;
  putCodes(out, codes, from, n);
  return out;
}

function needsSpaceAfter(codes, n, mark, next) {
  const cp = codePointAt(codes, n, next);
  if (mark === CH_COMMA || mark === CH_SEMICOLON) return (classesOf(cp) & IS_LETTER) !== 0;
  if ((classesOf(cp) & IS_CAPITAL) === 0) return false;
  const after = next + widthOf(cp);
  return after < n && (classesOf(codePointAt(codes, n, after)) & IS_SMALL) !== 0;
}

// The first stage after stretched letters and repeated marks (`squeezed`).
function fixSegmentText(squeezed) {
  let t = fixWords(squeezed, fixText(squeezed));
  t = fixPhrases(t, fixText(t));
  return fixSpacing(t, fixText(t));
}

// ---- Second stage: sentences ----------------------------------------------------------------------------

// A line break, or a ".", "!" or "?" that a blank or the end of the text follows.
function breaksSentence(codes, n, i) {
  const c = codes[i];
  return c === CH_LF || (isEndMark(c) && (i + 1 === n || isBlankCode(codes[i + 1])));
}

/**
 * Whether the non-blank character at `p` is the first of a sentence. A sentence is a run of text up to a
 * line break or to a ".", "!" or "?" that a blank or the end follows, with that mark; its first character
 * is the first that is not blank. So: blanks (other than line breaks) and before them the start, a line
 * break or an end mark; or, with no blank between, the start or a line break, unless the character is
 * itself such an ending mark (which then ends nothing but itself, and begins no sentence).
 */
function beginsSentence(codes, n, p) {
  let q = p - 1;
  while (q >= 0 && codes[q] !== CH_LF && isBlankCode(codes[q])) q -= 1;
  if (q < p - 1) return q < 0 || codes[q] === CH_LF || isEndMark(codes[q]);
  return (q < 0 || codes[q] === CH_LF) && !breaksSentence(codes, n, p);
}

// Where the sentence that begins at `start` ends: past its ending mark.
function sentenceEnd(codes, n, start) {
  let i = start;
  while (i < n && !breaksSentence(codes, n, i)) i += 1;
  if (i < n && isEndMark(codes[i])) i += 1;
  return i;
}

function hasCode(codes, from, to, code) {
  for (let i = from; i < to; i += 1) if (codes[i] === code) return true;
  return false;
}

// "¿" for a sentence that asks, "¡" for one that exclaims (beginning with a letter, longer than the mark),
// unless it has its own already; else 0.
function openingMark(codes, n, start, end) {
  const last = codes[end - 1];
  if (last === CH_QUESTION && !hasCode(codes, start, end, CH_OPEN_QUESTION)) return CH_OPEN_QUESTION;
  if (last === CH_BANG && end - start > 1 && !hasCode(codes, start, end, CH_OPEN_BANG)
    && (classesOf(codePointAt(codes, n, start)) & IS_LETTER)) return CH_OPEN_BANG;
  return 0;
}

// The capital of a small letter: for a-z one code, else the engine's (which may be longer).
function putCapital(out, cp) {
  if (cp >= 0x61 && cp <= 0x7a) putCode(out, cp - 0x20);
  else putString(out, String.fromCodePoint(cp).toUpperCase());
}

/**
 * Where a site of the second stage lies from p: a PIECE_MARK (a sentence may begin with a piece), or after
 * the start, a line break or an end mark, blanks other than line breaks and the first character that is
 * neither blank nor PIECE_MARK, with the one after it when that is an opening "¿" or "¡" (a superset of the
 * sentences' starts, told apart by beginsSentence). Returns the site's end, or -1.
 */
function sentenceSiteEnd(codes, n, p) {
  if (codes[p] === PIECE_MARK) return p + 1;
  if (p > 0 && codes[p - 1] !== CH_LF && !isEndMark(codes[p - 1])) return -1;
  let q = p;
  while (q < n && codes[q] !== CH_LF && isBlankCode(codes[q])) q += 1;
  if (q === n || isBlankCode(codes[q]) || codes[q] === PIECE_MARK) return -1;
  const c = codes[q];
  if ((c === CH_OPEN_QUESTION || c === CH_OPEN_BANG) && q + 1 < n && !isBlankCode(codes[q + 1]) && codes[q + 1] !== PIECE_MARK) {
    return q + 1 + widthOf(codePointAt(codes, n, q + 1));
  }
  return q + widthOf(codePointAt(codes, n, q));
}

/**
 * Second stage, with the protected pieces put back when `pieces` is the text they were taken from: "¿" and
 * "¡" where a sentence asks or exclaims, a capital at each sentence's start.
 */
function fixSentencesText(src, out, pieces) {
  const codes = src.codes;
  const n = src.length;
  out.length = 0;
  let from = 0;
  let piece = 0;
  for (let p = 0; p < n;) {
    const prev = p > 0 ? codes[p - 1] : CH_LF;
    if (codes[p] !== PIECE_MARK && prev !== CH_LF && !isEndMark(prev)) {
      p += 1;
      continue;
    }
    const end = sentenceSiteEnd(codes, n, p);
    if (end === -1) {
      p += 1;
      continue;
    }
    let q = p;
    while (q < end && isBlankCode(codes[q])) q += 1;
    const c = codes[q];
    const start = beginsSentence(codes, n, q);
    const open = start ? openingMark(codes, n, q, sentenceEnd(codes, n, q)) : 0;
    // The letter that takes the capital: the first, or the one after an opening mark of the sentence's own.
    const at = open === 0 && (c === CH_OPEN_QUESTION || c === CH_OPEN_BANG) ? q + 1 : q;
    const cp = at < end ? codePointAt(codes, n, at) : 0;
    const capital = start && c !== PIECE_MARK && at < end && (classesOf(cp) & IS_SMALL) !== 0;
    const isPiece = c === PIECE_MARK && pieces !== null;
    if (open !== 0 || capital || isPiece) {
      putCodes(out, codes, from, q);
      if (open !== 0) putCode(out, open);
      if (isPiece) {
        putString(out, pieces, pieceFrom[piece], pieceTo[piece]);
      } else if (capital) {
        putCodes(out, codes, q, at);
        putCapital(out, cp);
        putCodes(out, codes, at + widthOf(cp), end);
      } else {
        putCodes(out, codes, q, end);
      }
      from = end;
    }
    if (c === PIECE_MARK) piece += 1;
    p = end;
  }
  putCodes(out, codes, from, n);
  return out;
}

// ---- The correction -------------------------------------------------------------------------------------

const FIX_NOT_BLANK = /\S/;

function autoFixOn() {
  return store.get('ardil.autofix') !== '0';
}

/** The corrected text, or `text` itself when correction is off or does not apply. */
function autoFix(text) {
  if (!autoFixOn() || typeof text !== 'string' || !FIX_NOT_BLANK.test(text)) return text;
  if (text.length > AUTOFIX_MAX_CHARS) return text;
  const squeezed = squeezeRuns(text, findPieces(text), fixText(null));
  if (looksLikeCode(squeezed) || !hasLetter(squeezed)) return text;
  const segment = fixSegmentText(squeezed);
  const done = fixSentencesText(segment, fixText(segment), text);
  // Pieces never begin or end with a blank, so trimming after putting them back trims what was corrected.
  let from = 0;
  let to = done.length;
  while (from < to && isBlankCode(done.codes[from])) from += 1;
  while (to > from && isBlankCode(done.codes[to - 1])) to -= 1;
  return stringOf(done.codes, from, to) || text;
}

/** First stage: stretched letters, repeated marks, the word table, the phrase rules, spacing. */
function fixSegment(t) {
  const done = fixSegmentText(squeezeRuns(t, 0, fixText(null)));
  return stringOf(done.codes, 0, done.length);
}

/** Second stage: "¿" and "¡" where a sentence asks or exclaims, a capital at each sentence's start. */
function fixSentences(t) {
  const src = loadText(fixText(null), t);
  const done = fixSentencesText(src, fixText(src), null);
  return stringOf(done.codes, 0, done.length);
}

/** The prepared text of a message record: what `message` and `history` carry for it. */
function backendContent(m) {
  const md = (m && m.metadata) || {};
  const content = String(m.content ?? '');
  let out = '';
  if (!md.auto_text) out = m.role === 'user' ? autoFix(content) : content;
  if (typeof md.attach_text === 'string' && md.attach_text) out += (out ? '\n\n' : '') + md.attach_text;
  const others = (Array.isArray(md.attachments) ? md.attachments : []).filter((a) => a && a.kind !== 'text');
  if (others.length) out += (out ? '\n\n' : '') + '[Archivos adjuntos: ' + others.map((a) => String(a.name ?? '')).join(', ') + ']';
  return out || content;
}
