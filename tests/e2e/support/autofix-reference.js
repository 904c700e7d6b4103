// The earlier, slower form of the outgoing autocorrection, kept as it was (but for the word table, which
// is the page's) as the reference that the page's faster autofix.js must match byte for byte
// (tests/e2e/chat-autofix-reference.test.mjs). Never loaded by the page.

// What the chat service receives for a message: the user's words with common Spanish chat shorthand,
// missing accents and punctuation corrected (when the setting is on), then the contents of its text
// attachments, then the names of its other files. Only what is sent is prepared; the stored and the shown
// text stay as the user wrote them. The correction is conservative: code, addresses, e-mail addresses,
// paths and quotations pass through byte for byte, code-like and long pasted texts are left alone.
/* global store, FIX_WORDS */
/* exported autoFixOn, autoFix, fixSegment, fixSentences, backendContent, FIX_PHRASES */

const AUTOFIX_MAX_CHARS = 4000;

// The word table (FIX_WORDS) is the page's own: it is data, not the form being compared, and the
// reference runs in a scope inside the page, where the page's names are seen.

// Whole-word boundaries here are ASCII ones (\b without the u flag): an accented letter ends a word.
const FIX_PHRASES = [
  [/\bque tal\b(?=\s*(?:[?!.,]|$))/gi, () => 'qué tal'],
  [/\bcomo estas\b/gi, () => 'cómo estás'],
  [/\bcomo esta\b(?=\s*(?:\?|$))/gi, () => 'cómo está'],
  [/\b(q)ue (es)\b(?=\s)/gi, (m, q, es) => (q === 'Q' ? 'Qué' : 'qué') + ' ' + es],
  [/\b(c)omo se\b/gi, (m, c) => (c === 'C' ? 'Cómo' : 'cómo') + ' se'],
  [/\b(p)or que\b(?=[\s\S]*\?)/gi, (m, p) => (p === 'P' ? 'Por qué' : 'por qué')],
  [/(^\s*|[.!?\n]\s*)(p)orque\b(?=[^.!?]*\?)/gi, (m, lead, p) => lead + (p === 'P' ? 'Por qué' : 'por qué')],
  [/\b(c)uantos\b(?=[\s\S]*\?)/gi, (m, c) => (c === 'C' ? 'Cuántos' : 'cuántos')],
  [/\b(c)uantas\b(?=[\s\S]*\?)/gi, (m, c) => (c === 'C' ? 'Cuántas' : 'cuántas')],
];

// Taken out before correcting and put back unchanged. The first alternative that matches at a position
// wins. The last one takes stray placeholder marks typed by the user, so that typed text can never name a
// stored piece: such a mark travels as itself, like any other protected piece.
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
  '[\\uE000\\uE001]',
].join('|'), 'g');
const FIX_SLOT = /\uE000(\d+)\uE001/g;

const CODE_SIGN = /[{};=<>]|\b(?:function|const|let|var|def|class|import|SELECT|INSERT)\b/;
const CODE_SHAPE = /[{};]|=>|==|<\/?\w+>/;

function autoFixOn() {
  return store.get('ardil.autofix') !== '0';
}

/** The corrected text, or `text` itself when correction is off or does not apply. */
function autoFix(text) {
  if (!autoFixOn() || typeof text !== 'string' || !text.trim()) return text;
  if (text.length > AUTOFIX_MAX_CHARS) return text;
  const pieces = [];
  const rest = text.replace(FIX_PROTECTED, (p) => {
    pieces.push(p);
    return '\uE000' + (pieces.length - 1) + '\uE001';
  });
  if (CODE_SIGN.test(rest) && CODE_SHAPE.test(rest)) return text;
  if (!/\p{L}/u.test(rest)) return text;
  const fixed = fixSentences(fixSegment(rest)).trim();
  const out = fixed.replace(FIX_SLOT, (m, i) => pieces[Number(i)]);
  return out || text;
}

function fixCase(word, rep) {
  if (word.length > 1 && word === word.toUpperCase() && word !== word.toLowerCase()) return rep.toUpperCase();
  const first = word.charAt(0);
  if (first !== first.toLowerCase()) return rep.charAt(0).toUpperCase() + rep.slice(1);
  return rep;
}

const STRETCHABLE = new Set('abcdefghijklmnopqrstuvwxyzáéíóúñü');

/**
 * A letter of STRETCHABLE three or more times in a row (of either case) kept once. A loop over the text in
 * small letters: the same regular expression with case folding and a back-reference costs ten times more.
 */
function squeezeLetters(t) {
  const low = t.toLowerCase();
  if (low.length !== t.length) return t.replace(/([a-záéíóúñü])\1{2,}/giu, '$1'); // a letter that grows when lowered
  let out = '';
  let from = 0;
  for (let i = 0; i < low.length;) {
    const c = low[i];
    let j = i + 1;
    while (j < low.length && low[j] === c) j += 1;
    if (j - i >= 3 && STRETCHABLE.has(c)) {
      out += t.slice(from, i + 1);
      from = j;
    }
    i = j;
  }
  return from === 0 ? t : out + t.slice(from);
}

// Any written form of the table as a whole word: not touched by a letter, digit or "_" on either side.
// One pattern for all forms costs a third of looking up every word of the text.
const FIX_WORD_RE = new RegExp('(?<![\\p{L}\\p{N}_])(?:'
  + [...FIX_WORDS.keys()].sort((x, y) => y.length - x.length).join('|')
  + ')(?![\\p{L}\\p{N}_])', 'giu');

/** First stage: stretched letters, repeated marks, the word table, the phrase rules, spacing. */
function fixSegment(t) {
  let s = squeezeLetters(t);
  s = s.replace(/([?!¿¡])\1+/g, '$1').replace(/\.{4,}/g, '...');
  s = s.replace(FIX_WORD_RE, (w) => {
    const rep = FIX_WORDS.get(w.toLowerCase());
    return rep === undefined ? w : fixCase(w, rep);
  });
  for (const [re, rep] of FIX_PHRASES) s = s.replace(re, rep);
  return s.replace(/[ \t]{2,}/g, ' ')
    .replace(/\s+([,;.!?])/g, '$1')
    .replace(/([,;])(?=\p{L})/gu, '$1 ')
    .replace(/([.!?])(?=\p{Lu}\p{Ll})/gu, '$1 ');
}

const FIX_SENTENCE = /(?:[^.!?\n]+|[.!?](?=\S))+[.!?]*/g;

function fixSentence(sentence) {
  const lead = /^\s*/.exec(sentence)[0];
  let s = sentence.slice(lead.length);
  if (s.endsWith('?') && !s.includes('¿')) s = '¿' + s;
  if (s.endsWith('!') && !s.includes('¡') && /^\p{L}/u.test(s) && s.length > 1) s = '¡' + s;
  s = s.replace(/^([¿¡]?)(\p{Ll})/u, (m, mark, c) => mark + c.toUpperCase());
  return lead + s;
}

/** Second stage: "¿" and "¡" where a sentence asks or exclaims, a capital at each sentence's start. */
function fixSentences(t) {
  return t.split(/(\n+)/).map((line) => (line.trim() && line[0] !== '\n' ? line.replace(FIX_SENTENCE, fixSentence) : line)).join('');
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
