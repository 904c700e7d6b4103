// What the chat service receives for a message: the user's words with common Spanish chat shorthand,
// missing accents and punctuation corrected (when the setting is on), then the contents of its text
// attachments, then the names of its other files. Only what is sent is prepared; the stored and the shown
// text stay as the user wrote them. The correction is conservative: code, addresses, e-mail addresses,
// paths and quotations pass through byte for byte, code-like and long pasted texts are left alone.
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

// Whole-word boundaries here are ASCII ones: an accented letter ends a word. A phrase's letters match in
// either case of ASCII only, written out per letter: the pass that applies the phrases also spaces the text
// by Unicode classes, whose meaning the case-insensitive flag would change.
const ASCII_WORD_BEFORE = '(?<![A-Za-z0-9_])';
const ASCII_WORD_AFTER = '(?![A-Za-z0-9_])';

function phraseWords(words) {
  return ASCII_WORD_BEFORE + words.replace(/[a-z]/g, (c) => '[' + c.toUpperCase() + c + ']') + ASCII_WORD_AFTER;
}

const QUE_TAL = phraseWords('que tal') + '(?=\\s*(?:[?!.,]|$))';
const QUE_ES = phraseWords('que es') + '(?=\\s)';

// The phrase rules in the order they apply: a pattern and its replacer. "A question mark somewhere after it"
// is asked of the text in the replacer (a look-ahead over the rest of the text would rescan it from every
// match); a refused match ends where no other could start. The replacers read the case of a first letter
// from the match itself (capturing groups would cost the engine an array per match).
const FIX_PHRASES = [
  { pattern: QUE_TAL, rep: () => 'qué tal' },
  { pattern: phraseWords('como estas'), rep: () => 'cómo estás' },
  { pattern: phraseWords('como esta') + '(?=\\s*(?:\\?|$))', rep: () => 'cómo está' },
  { pattern: QUE_ES, rep: (m) => (m[0] === 'Q' ? 'Qué' : 'qué') + m.slice(3) },
  { pattern: phraseWords('como se'), rep: (m) => (m[0] === 'C' ? 'Cómo se' : 'cómo se') },
  // A "que" that "que tal" or "que es" takes is theirs: those rules come first.
  {
    pattern: phraseWords('por') + ' (?!' + QUE_TAL + '|' + QUE_ES + ')' + phraseWords('que'),
    rep: (m, at, s) => (asksLater(s, at + m.length) ? (m[0] === 'P' ? 'Por qué' : 'por qué') : m),
  },
  // "porque" at the start of a sentence; the characters before it (`lead`) stay as they are.
  {
    pattern: '(?:^\\s*|[.!?\\n]\\s*)' + phraseWords('porque') + '(?=[^.!?]*\\?)',
    lead: true,
    rep: (m) => m.slice(0, -6) + (m[m.length - 6] === 'P' ? 'Por qué' : 'por qué'),
  },
  { pattern: phraseWords('cuantos'), rep: (m, at, s) => (asksLater(s, at + m.length) ? (m[0] === 'C' ? 'Cuántos' : 'cuántos') : m) },
  { pattern: phraseWords('cuantas'), rep: (m, at, s) => (asksLater(s, at + m.length) ? (m[0] === 'C' ? 'Cuántas' : 'cuántas') : m) },
];

function asksLater(s, from) {
  return s.indexOf('?', from) !== -1;
}

// A protected piece waits in the text as this one character. No rule moves, removes or copies it, so the
// k-th left at the end is the k-th piece; and no rule reads more of it than that it is neither a letter,
// digit, blank nor mark, which holds for it as for a placeholder with the piece's number in it (and then the
// last pass would match several characters, a new string each). A control character below 256, so that text
// of Latin letters stays a string of one byte per character: with a mark above 255 every pass over it took
// about three times as long.
const PIECE_MARK = '\u0001';

// Taken out before correcting and put back unchanged. The first alternative that matches at a position
// wins. The last one takes the placeholder mark when the user typed it, so that typed text can never stand
// for a piece: such a mark travels as itself, like any other protected piece.
const FIX_PROTECTED = new RegExp([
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
].join('|'), 'g');

const FIX_NOT_BLANK = /\S/;
const CODE_SIGN = /[{};=<>]|\b(?:function|const|let|var|def|class|import|SELECT|INSERT)\b/;
const CODE_SHAPE = /[{};]|=>|==|<\/?\w+>/;

// Spacing: blanks before a mark go (with the line breaks among them), other runs of spaces and tabs become
// one; a space goes after "," or ";" before a letter, and after a sentence's end before a capitalised word.
// The blanks and the marks never meet in one match, and taking blanks out never changes what follows a
// mark, so one pass gives what the two passes in a row gave.
const SPACING = '\\s+(?=[,;.!?])|[ \\t]{2,}|[,;](?=\\p{L})|[.!?](?=\\p{Lu}\\p{Ll})';

// Where a sentence may begin (see the second stage's expression below).
const SENTENCE_SITE = '(?<=^|[\\n.!?])[^\\S\\n]*[¿¡]?[^\\s\\u0001]';

// The expressions with Unicode classes, built at the first correction instead of at load: building their
// character classes is a third to a half of what loading this file costs WebKit, on every page load, for
// messages that may never be sent.
let fixUnicodeRes = null;

function fixRes() {
  if (fixUnicodeRes === null) {
    fixUnicodeRes = {
      anyLetter: /\p{L}/u,
      // Any written form of the table as a whole word: not touched by a letter, digit or "_" on either side.
      // One pattern for all forms costs a third of looking up every word of the text.
      word: new RegExp('(?<![\\p{L}\\p{N}_])(?:'
        + [...FIX_WORDS.keys()].sort((x, y) => y.length - x.length).join('|')
        + ')(?![\\p{L}\\p{N}_])', 'giu'),
      spacing: new RegExp(SPACING, 'gu'),
      // The sites of the phrases pass (see fixPhraseSite): the phrase rules (the one that may begin with an
      // ending mark first, the others after such a mark and perhaps a capital that is no ASCII letter, or
      // after nothing), then spacing's. At most one rule matches at a place (a "que" that two want is left
      // to the earlier rule), no phrase takes characters that spacing needs but those the site spaces itself,
      // and the rules' conditions read only blanks and marks, which no phrase changes: so this one pass gives
      // what a pass per rule and then the spacing pass gave.
      phrases: new RegExp(FIX_PHRASES.filter((r) => r.lead).map((r) => r.pattern)
        .concat('(?:[.!?]\\p{Lu}?)?(?:' + FIX_PHRASES.filter((r) => !r.lead).map((r) => r.pattern).join('|') + ')', SPACING)
        .join('|'), 'gu'),
      // Each rule on its own, read at one place: which rule a site of the pass is.
      phraseRules: FIX_PHRASES.filter((r) => r.lead).concat(FIX_PHRASES.filter((r) => !r.lead))
        .map((r) => ({ at: new RegExp(r.pattern, 'uy'), rep: r.rep })),
      // Sticky: read at one place of a sentence only (its start, or just after an opening mark).
      smallAt: /\p{Ll}/uy,
      letterAt: /\p{L}/uy,
      // The sites of the second stage: placeholders (a sentence may begin with one), and the first non-blank
      // character after the start, a line break or an end mark and blanks other than line breaks, with those
      // blanks (a superset of the sentences' starts, told apart by beginsSentence; an opening "¿" or "¡" with
      // the character after it). The site begins right after the break: a look-behind over the blanks too
      // was tried at every character and cost a third of the correction's time.
      sentences: new RegExp('\\u0001|' + SENTENCE_SITE, 'gu'),
    };
  }
  return fixUnicodeRes;
}

function autoFixOn() {
  return store.get('ardil.autofix') !== '0';
}

/** The corrected text, or `text` itself when correction is off or does not apply. */
function autoFix(text) {
  if (!autoFixOn() || typeof text !== 'string' || !FIX_NOT_BLANK.test(text)) return text;
  if (text.length > AUTOFIX_MAX_CHARS) return text;
  const pieces = [];
  const rest = text.replace(FIX_PROTECTED, (p) => {
    pieces.push(p);
    return PIECE_MARK;
  });
  if (CODE_SIGN.test(rest) && CODE_SHAPE.test(rest)) return text;
  if (!fixRes().anyLetter.test(rest)) return text;
  const out = finishText(fixSegment(rest), pieces).trim();
  return out || text;
}

function fixCase(word, rep) {
  // Most shorthand is typed in small letters: then the word is not in capitals and does not begin with one,
  // and neither needs a changed-case copy of the word to tell.
  const c = word.charCodeAt(0);
  if (c >= 0x61 && c <= 0x7a) return rep;
  if (word.length > 1 && word === word.toUpperCase() && word !== word.toLowerCase()) return rep.toUpperCase();
  const first = word.charAt(0);
  if (first !== first.toLowerCase()) return rep.charAt(0).toUpperCase() + rep.slice(1);
  return rep;
}

// What each code below 256 counts as in a run: a letter that stretches when written three or more times
// (by its small form), a mark kept once when repeated, or the dot, of which four or more become three.
const RUN_LETTER = 1;
const RUN_MARK = 2;
const RUN_DOT = 3;
const RUN_KIND = (() => {
  const kinds = new Uint8Array(256);
  for (const c of 'abcdefghijklmnopqrstuvwxyzáéíóúñü') kinds[c.charCodeAt(0)] = RUN_LETTER;
  for (const c of '?!¿¡') kinds[c.charCodeAt(0)] = RUN_MARK;
  kinds[0x2e] = RUN_DOT;
  return kinds;
})();

const KELVIN_SIGN = 0x212a; // "K", whose small form is the letter k
const DOTTED_CAPITAL_I = '\u0130'; // "İ", whose small form is two characters long

// The small form of each code below 256 (a table: the scan reads one per character).
const SMALL_CODE = (() => {
  const small = new Uint8Array(256);
  for (let c = 0; c < 256; c += 1) {
    const capital = (c >= 0x41 && c <= 0x5a) || (c >= 0xc0 && c <= 0xde && c !== 0xd7); // A-Z, À-Þ but ×
    small[c] = capital ? c + 0x20 : c;
  }
  return small;
})();

/**
 * The small form of one UTF-16 code as far as runs can tell: exact for every code whose small form is
 * below 256 (all that RUN_KIND knows), the code itself for the others, which never count in a run.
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
 * Stretched letters and repeated marks, in one scan that copies only what it keeps: a letter of RUN_KIND
 * three or more times in a row (of either case) kept once, a run of "?", "!", "¿" or "¡" kept once, four
 * or more dots made three. Letters and marks never share a run, so one scan does what a pass for each did.
 */
function squeezeRuns(t) {
  // A letter whose small form is longer would shift the positions the scan compares: the expressions then.
  if (t.indexOf(DOTTED_CAPITAL_I) !== -1) {
    return t.replace(/([a-záéíóúñü])\1{2,}/giu, '$1').replace(/([?!¿¡])\1+|(\.)\.{3,}/g, '$1$2$2$2');
  }
  let out = '';
  let from = 0;
  let run = 1;
  let prev = smallCode(t.charCodeAt(0));
  for (let i = 1; i <= t.length; i += 1) {
    const c = i < t.length ? smallCode(t.charCodeAt(i)) : -1;
    if (c === prev) {
      run += 1;
      continue;
    }
    if (run > 1) {
      const keep = keptOfRun(prev, run);
      if (keep < run) {
        out += t.slice(from, i - run + keep);
        from = i;
      }
    }
    run = 1;
    prev = c;
  }
  return from === 0 ? t : out + t.slice(from);
}

// The word in small letters, the table's key. Most words are typed so already, and then it is the word itself:
// the engine's toLowerCase makes a copy even of a string with nothing to change.
function smallForm(w) {
  for (let i = 0; i < w.length; i += 1) {
    const c = w.charCodeAt(i);
    if (c >= 256 || SMALL_CODE[c] !== c) return w.toLowerCase();
  }
  return w;
}

function fixWord(w) {
  const rep = FIX_WORDS.get(smallForm(w));
  return rep === undefined ? w : fixCase(w, rep);
}

function isSpacingMark(c) {
  return c === 0x2c || c === 0x3b || c === 0x2e || c === 0x21 || c === 0x3f; // , ; . ! ?
}

// Told apart without capturing groups (each would cost the engine an array per match): a match that is a
// mark gets its space; blanks that a mark follows are the first kind (the second kind, tried only where the
// first fails, never ends before a mark) and go; other blanks become one space.
function fixSpacing(m, at, s) {
  if (isSpacingMark(m.charCodeAt(0))) return m + ' ';
  return isSpacingMark(s.charCodeAt(at + m.length)) ? '' : ' ';
}

// The first rule that matches at `at`, or null.
function phraseRuleAt(s, at) {
  for (const rule of fixRes().phraseRules) {
    rule.at.lastIndex = at;
    if (rule.at.test(s)) return rule;
  }
  return null;
}

/**
 * A site of the phrases pass: spacing's, or a phrase with the characters before it that the site took (the
 * lead of "porque", or an ending mark and perhaps a capital). Those are spaced as the spacing pass after the
 * phrases would have: a space after a mark depends on the case of the two letters after it, and a phrase may
 * have changed it ("que tal" is always written small). Phrases end with a letter, spacing's sites with a
 * blank or a mark.
 */
function fixPhraseSite(m, at, s) {
  const last = m.charCodeAt(m.length - 1);
  if (isBlankCode(last) || isSpacingMark(last)) return fixSpacing(m, at, s);
  let rule = phraseRuleAt(s, at);
  if (rule !== null && rule.at.lastIndex === at + m.length) {
    const out = rule.rep(m, at, s);
    return isAsciiLetter(m.charCodeAt(0)) ? out : spacedAlone(out);
  }
  let from = 1;
  while (from < m.length && !isAsciiLetter(m.charCodeAt(from))) from += 1;
  rule = phraseRuleAt(s, at + from);
  return rule === null ? m : spacedAlone(m.slice(0, from) + rule.rep(m.slice(from), at + from, s));
}

function isAsciiLetter(c) {
  return (c >= 0x41 && c <= 0x5a) || (c >= 0x61 && c <= 0x7a);
}

// Spacing on a short text of its own: what a site's text becomes when its spacing depends only on itself.
function spacedAlone(t) {
  return t.replace(fixRes().spacing, fixSpacing);
}

/** First stage: stretched letters, repeated marks, the word table, the phrase rules, spacing. */
function fixSegment(t) {
  const res = fixRes();
  // Stretched letters are found by a scan: in the words pass's expression, looking for them at every word
  // cost more time than the copy of the text that the scan makes.
  return squeezeRuns(t).replace(res.word, fixWord).replace(res.phrases, fixPhraseSite);
}

// The blanks of a regular expression's \s, by UTF-16 code.
function isBlankCode(c) {
  if (c < 0x80) return c === 0x20 || (c >= 0x09 && c <= 0x0d);
  return c === 0xa0 || c === 0x1680 || (c >= 0x2000 && c <= 0x200a) || c === 0x2028 || c === 0x2029
    || c === 0x202f || c === 0x205f || c === 0x3000 || c === 0xfeff;
}

function isEndMark(c) {
  return c === 0x2e || c === 0x21 || c === 0x3f; // . ! ?
}

// A line break, or a ".", "!" or "?" that a blank or the end of the text follows.
function breaksSentence(t, i) {
  const c = t.charCodeAt(i);
  return c === 0x0a || (isEndMark(c) && (i + 1 === t.length || isBlankCode(t.charCodeAt(i + 1))));
}

function hasCode(t, from, to, code) {
  for (let i = from; i < to; i += 1) if (t.charCodeAt(i) === code) return true;
  return false;
}

// The capital of the small letter t[from, to): for a-z one of the engine's shared one-letter strings.
function capitalOf(t, from, to) {
  const c = t.charCodeAt(from);
  if (to - from === 1 && c >= 0x61 && c <= 0x7a) return String.fromCharCode(c - 0x20);
  return t.slice(from, to).toUpperCase();
}

/**
 * Whether the non-blank character at `p` is the first of a sentence. A sentence is a run of text up to a
 * line break or to a ".", "!" or "?" that a blank or the end follows, with that mark; its first character
 * is the first that is not blank. So: blanks (other than line breaks) and before them the start, a line
 * break or an end mark; or, with no blank between, the start or a line break, unless the character is
 * itself such an ending mark (which then ends nothing but itself, and begins no sentence).
 */
function beginsSentence(t, p) {
  let q = p - 1;
  while (q >= 0 && t.charCodeAt(q) !== 0x0a && isBlankCode(t.charCodeAt(q))) q -= 1;
  if (q < p - 1) return q < 0 || t.charCodeAt(q) === 0x0a || isEndMark(t.charCodeAt(q));
  return (q < 0 || t.charCodeAt(q) === 0x0a) && !breaksSentence(t, p);
}

// Where the sentence that begins at `start` ends: past its ending mark.
function sentenceEnd(t, start) {
  let i = start;
  while (i < t.length && !breaksSentence(t, i)) i += 1;
  if (i < t.length && isEndMark(t.charCodeAt(i))) i += 1;
  return i;
}

// "¿" for a sentence that asks, "¡" for one that exclaims (beginning with a letter, longer than the mark),
// unless it has its own already; else ''.
function openingMark(t, start, end) {
  const last = t.charCodeAt(end - 1);
  if (last === 0x3f && !hasCode(t, start, end, 0xbf)) return '¿';
  if (last === 0x21 && end - start > 1 && !hasCode(t, start, end, 0xa1)) {
    const letterAt = fixRes().letterAt;
    letterAt.lastIndex = start;
    if (letterAt.test(t)) return '¡';
  }
  return '';
}

/**
 * What a site of the second stage becomes (`m`, found at `p` in `t`): a placeholder its piece (`piece`, or
 * itself when null); a sentence's start its opening mark and capital. A start comes with the blanks before it
 * and, after an opening "¿" or "¡", with the letter that takes the capital.
 */
function sentenceSite(t, m, p, piece) {
  let q = p;
  while (q < p + m.length && isBlankCode(t.charCodeAt(q))) q += 1;
  const c = t.charCodeAt(q);
  const start = beginsSentence(t, q);
  const open = start ? openingMark(t, q, sentenceEnd(t, q)) : '';
  if (c === 0x01) return open + (piece === null ? m : piece);
  if (!start) return m;
  const at = open === '' && (c === 0xbf || c === 0xa1) ? q + 1 : q; // after an opening mark of its own
  const smallAt = fixRes().smallAt;
  smallAt.lastIndex = at;
  if (at === p + m.length || !smallAt.test(t)) return open === '' ? m : t.slice(p, q) + open + t.slice(q, p + m.length);
  return t.slice(p, q) + open + t.slice(q, at) + capitalOf(t, at, smallAt.lastIndex) + t.slice(smallAt.lastIndex, p + m.length);
}

/** Second stage: "¿" and "¡" where a sentence asks or exclaims, a capital at each sentence's start. */
function fixSentences(t) {
  return t.replace(fixRes().sentences, (m, p) => sentenceSite(t, m, p, null));
}

/**
 * The second stage with the protected pieces put back, as one replacement: each pass over the text copies
 * it whole, and those copies were most of what a correction allocated (and so of the collector's pauses, the
 * slowest calls). Every mark left in the text opens a placeholder: typed marks were taken out as pieces, and
 * the pass meets them in their order. Pieces never begin or end with a blank, so trimming before or after
 * putting them back is one.
 */
function finishText(t, pieces) {
  let next = 0;
  return t.replace(fixRes().sentences, (m, p) => sentenceSite(t, m, p, m === PIECE_MARK ? pieces[next++] : null));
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
