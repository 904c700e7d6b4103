// Markdown renderer: turns the text of a chat reply into the small, fixed set of HTML that the message
// list and speech output use (renderMd and its passes). No library: every piece of the input is escaped
// (esc, from the foundation) before any markup is made, and the only markup ever written is the set of
// elements and attributes built below, so the result may be inserted into the page as it is.
/* global esc */
/* exported MD_HEAD, MD_LINK -- the patterns mdHeading and mdLinks answer as; the Markdown tests hold them to it */

// Block patterns. Where one of them backtracks badly over long runs of white space, the walk asks a
// function that answers exactly as the pattern does in linear time (mdHeading, mdItem, mdIsSep).
const MD_HEAD = /^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$/;
const MD_HR = /^\s{0,3}([-*_])(\s*\1){2,}\s*$/;
const MD_LI = /^(\s*)([-*+•]|\d+[.)])\s+(.*)$/;
const MD_SEP = /^\s*\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$/;
const MD_QUOTE_MARK = /^\s*>\s?/;
const MD_CONT = /^\s{2,}\S/;
// A separator row whose pipes carry backslashes (no leading pipe, at least two dashes per cell).
const MD_SEP_ESCAPED = /^\s*:?-{2,}:?(\s*\\?\|\s*:?-{2,}:?)+\s*\\?\|?\s*$/;
const MD_ESC_ROW_START = /^\s*\\\|/;
const MD_ESC_ROW_END = /\\\|\s*$/;

// Inline patterns, applied in this order by mdInline.
const MD_CODE = /`([^`\n]+)`/g;
const MD_ESCAPE = /\\([\\`*_{}[\]()#+\-.!|~>])/g;
const MD_BR = /&lt;br\s*\/?&gt;/gi;
const MD_LINK = /\[([^\]\n]+)\]\((https?:\/\/[^\s)]+)\)/g;
const MD_BOLD = /\*\*([^*\n]+?)\*\*/g;
const MD_BOLD_U = /(^|[^\w])__([^_\n]+?)__(?!\w)/g;
const MD_DEL = /~~([^~\n]+?)~~/g;
const MD_EM = /(^|[^*\w])\*([^*\s][^*\n]*?)\*(?![*\w])/g;
const MD_EM_U = /(^|[^_\w])_([^_\s][^_\n]*?)_(?![_\w])/g;
const MD_HTML_CHAR = /[&<>]/;
// A stored piece of the inline pass: U+0000, its index, U+0000.
const MD_SLOT = /\0(\d+)\0/g;

// Quotes nest by calling the block pass again; past this depth a ">" line is ordinary text, so that a
// line of thousands of ">" can neither exhaust the stack nor take quadratic time.
const MD_MAX_QUOTE_DEPTH = 48;

/** Any value → HTML made only of the renderer's vocabulary. Never throws. */
function renderMd(src) {
  let s;
  try {
    s = src == null ? '' : String(src);
  } catch {
    return '';
  }
  try {
    // U+0000 is the placeholder mark of the inline pass: input must never be able to name a stored
    // piece. Browsers show the character as U+FFFD, so it becomes exactly that text.
    if (s.indexOf('\0') >= 0) s = s.replace(/\0/g, '\uFFFD');
    if (s.indexOf('\r') >= 0) s = s.replace(/\r\n?/g, '\n');
    const parts = s.split('```');
    let out = '';
    for (let k = 0; k < parts.length; k++) {
      if (k % 2 === 0) {
        if (parts[k]) out += mdBlocks(parts[k]);
        continue;
      }
      let code = parts[k];
      const nl = code.indexOf('\n');
      if (nl >= 0) code = code.slice(nl + 1);
      if (code.charCodeAt(code.length - 1) === 10) code = code.slice(0, -1);
      out += '<pre><code>' + esc(code) + '</code></pre>';
    }
    return out;
  } catch {
    // Not reached by any known input; kept so that a reply is still shown as text if it ever is.
    try { return '<p>' + esc(s).replace(/\n/g, '<br>') + '</p>'; } catch { return ''; }
  }
}

/** Is the character code x white space in the sense of \s? */
function mdIsWs(x) {
  if (x <= 32) return x === 32 || (x >= 9 && x <= 13);
  if (x < 160) return false;
  return x === 160 || x === 5760 || (x >= 8192 && x <= 8202) || x === 8232 || x === 8233 || x === 8239 ||
    x === 8287 || x === 12288 || x === 65279;
}

/**
 * The code of the first character of line that is not white space, or -1 for a blank line. Each block
 * pattern can only match a line that begins (after white space) with its own marker, so the walk tests
 * this first and runs a pattern only where it can match.
 */
function mdLead(line) {
  for (let k = 0; k < line.length; k++) {
    const x = line.charCodeAt(k);
    if (!mdIsWs(x)) return x;
  }
  return -1;
}

function mdIsRule(line, lead) {
  return (lead === 45 || lead === 42 || lead === 95) && MD_HR.test(line);
}

/** The list item on line (see mdItem), or null; lead is the line's mdLead. */
function mdItemAt(line, lead) {
  return (lead === 45 || lead === 42 || lead === 43 || lead === 8226 || (lead >= 48 && lead <= 57)) ? mdItem(line) : null;
}

const MD_LINE_END = /[\n\r\u2028\u2029]/;

/**
 * MD_LI.exec(line) as [indentation, marker, text], or null. A line holding a line terminator (which "."
 * does not match) goes through a scan instead of the pattern, which would backtrack quadratically there.
 */
function mdItem(line) {
  if (!MD_LINE_END.test(line)) {
    const m = MD_LI.exec(line);
    return m && [m[1], m[2], m[3]];
  }
  const n = line.length;
  let i = 0;
  while (i < n && mdIsWs(line.charCodeAt(i))) i++;
  let j = i;
  const c = line.charCodeAt(i);
  if (c === 45 || c === 42 || c === 43 || c === 8226) {
    j = i + 1;
  } else {
    while (j < n && line.charCodeAt(j) >= 48 && line.charCodeAt(j) <= 57) j++;
    if (j === i || (line.charCodeAt(j) !== 46 && line.charCodeAt(j) !== 41)) return null;
    j++;
  }
  let k = j;
  while (k < n && mdIsWs(line.charCodeAt(k))) k++;
  if (k === j) return null;
  const text = line.slice(k);
  return MD_LINE_END.test(text) ? null : [line.slice(0, i), line.slice(i, j), text];
}

/**
 * MD_HEAD as a scan: [level, text] or null, the same answer as MD_HEAD.exec(line) gives (level = the
 * length of group 1, text = group 2). The regular expression backtracks cubically over a heading with
 * a long run of spaces inside, which would freeze the typing animation.
 */
function mdHeading(line) {
  const n = line.length;
  let i = 0;
  while (i < n && mdIsWs(line.charCodeAt(i))) i++;
  if (i > 3 || line.charCodeAt(i) !== 35) return null;
  let p = i;
  while (p < n && line.charCodeAt(p) === 35) p++;
  const level = p - i;
  if (level > 6 || p >= n || !mdIsWs(line.charCodeAt(p))) return null;
  while (p < n && mdIsWs(line.charCodeAt(p))) p++;
  // The text ends where the longest trailing run of "white space, '#', white space" begins.
  let e = n;
  while (e > p && mdIsWs(line.charCodeAt(e - 1))) e--;
  while (e > p && line.charCodeAt(e - 1) === 35) e--;
  while (e > p && mdIsWs(line.charCodeAt(e - 1))) e--;
  const text = line.slice(p, e);
  if (/[\n\r\u2028\u2029]/.test(text)) return null;
  return [level, text];
}

// Only white space, pipes, colons, dashes (and backslashes, for the escaped form) can make a separator.
const MD_NOT_SEP = /[^\s|:-]/;
const MD_NOT_SEP_ESCAPED = /[^\s|:\\-]/;
const MD_WS_RUN = /\s+/g;

/**
 * MD_SEP.test(line). Every white space of the pattern is "\s*", so each run of white space may be read as
 * one space: the answer is the same, and the pattern cannot backtrack over a long run.
 */
function mdIsSep(line) {
  return line !== undefined && line.indexOf('|') >= 0 && line.indexOf('-') >= 0 && !MD_NOT_SEP.test(line) &&
    MD_SEP.test(line.replace(MD_WS_RUN, ' '));
}

function mdTableAt(lines, i) {
  return lines[i].indexOf('|') >= 0 && mdIsSep(lines[i + 1]);
}

/** Does line i start a block other than a paragraph? (The paragraph rule stops there.) */
function mdStartsBlock(lines, i, quotes) {
  const line = lines[i];
  const lead = mdLead(line);
  return lead < 0 || (lead === 35 && mdHeading(line) !== null) || mdIsRule(line, lead) || mdTableAt(lines, i) ||
    (quotes && lead === 62) || mdItemAt(line, lead) !== null;
}

/** The block pass over text that holds no code fence. */
function mdBlocks(text, depth) {
  text = String(text);
  depth = depth || 0;
  if (text.indexOf('\n') < 0 && text.indexOf('\\n') >= 0) text = text.split('\\n').join('\n');
  const lines = text.split('\n');
  const n = lines.length;
  for (let k = 0; k < n; k++) lines[k] = fixEscapedRow(lines[k]);
  const quotes = depth < MD_MAX_QUOTE_DEPTH;
  let out = '';
  let i = 0;
  while (i < n) {
    const line = lines[i];
    const lead = mdLead(line);
    if (lead < 0) { i++; continue; }
    const h = lead === 35 ? mdHeading(line) : null;
    if (h) {
      out += '<h' + h[0] + '>' + mdInline(h[1]) + '</h' + h[0] + '>';
      i++;
      continue;
    }
    if (mdIsRule(line, lead)) { out += '<hr>'; i++; continue; }
    if (mdTableAt(lines, i)) { i = mdTable(lines, i, (html) => { out += html; }); continue; }
    if (quotes && lead === 62) {
      const inner = [];
      while (i < n && mdLead(lines[i]) === 62) inner.push(lines[i++].replace(MD_QUOTE_MARK, ''));
      out += '<blockquote>' + mdBlocks(inner.join('\n'), depth + 1) + '</blockquote>';
      continue;
    }
    if (mdItemAt(line, lead)) { i = mdListBlock(lines, i, (html) => { out += html; }); continue; }
    const para = [line.trim()];
    i++;
    while (i < n && !mdStartsBlock(lines, i, quotes)) para.push(lines[i++].trim());
    out += '<p>' + mdInline(para.join('\n')) + '</p>';
  }
  return out;
}

/** One line with a table row's escaped pipes repaired; any other line as it is. */
function fixEscapedRow(line) {
  if (line.indexOf('\\|') < 0) return line;
  if (MD_ESC_ROW_START.test(line) || MD_ESC_ROW_END.test(line) ||
    (!MD_NOT_SEP_ESCAPED.test(line) && MD_SEP_ESCAPED.test(line.replace(MD_WS_RUN, ' ')))) {
    return line.split('\\|').join('|');
  }
  return line;
}

/** One table row → its trimmed cell texts; backslash-pipe is a literal pipe inside a cell. */
function mdSplitRow(line) {
  const s = String(line).trim();
  const cells = [];
  let cur = '';
  let from = 0;
  for (let k = s.indexOf('|'); k >= 0; k = s.indexOf('|', k + 1)) {
    if (k > 0 && s.charCodeAt(k - 1) === 92) {
      cur += s.slice(from, k - 1) + '|';
    } else {
      cells.push(cur + s.slice(from, k));
      cur = '';
    }
    from = k + 1;
  }
  cells.push(cur + s.slice(from));
  if (cells.length && !cells[0].trim()) cells.shift();
  if (cells.length && !cells[cells.length - 1].trim()) cells.pop();
  for (let k = 0; k < cells.length; k++) cells[k] = cells[k].trim();
  return cells;
}

function mdCell(tag, align, text) {
  return (align ? '<' + tag + ' style="text-align:' + align + '">' : '<' + tag + '>') + mdInline(text) + '</' + tag + '>';
}

/** A table from its header line at i; writes its HTML, answers the index of the first line after it. */
function mdTable(lines, i, write) {
  const head = mdSplitRow(lines[i]);
  const seps = mdSplitRow(lines[i + 1]);
  const cols = head.length;
  const align = [];
  for (let c = 0; c < cols; c++) {
    const s = seps[c];
    align.push(s === undefined ? '' : /^:-+:$/.test(s) ? 'center' : /-:$/.test(s) ? 'right' : /^:-/.test(s) ? 'left' : '');
  }
  let html = '<div class="tbl"><table><thead><tr>';
  for (let c = 0; c < cols; c++) html += mdCell('th', align[c], head[c]);
  html += '</tr></thead>';
  let j = i + 2;
  if (j < lines.length && mdLead(lines[j]) >= 0 && lines[j].indexOf('|') >= 0) {
    html += '<tbody>';
    for (; j < lines.length && mdLead(lines[j]) >= 0 && lines[j].indexOf('|') >= 0; j++) {
      const cells = mdSplitRow(lines[j]);
      html += '<tr>';
      for (let c = 0; c < cols; c++) html += mdCell('td', align[c], c < cells.length ? cells[c] : '');
      html += '</tr>';
    }
    html += '</tbody>';
  }
  write(html + '</table></div>');
  return j;
}

/** Collects the items of a list starting at line i and writes its lists; answers the next line. */
function mdListBlock(lines, i, write) {
  const n = lines.length;
  const items = [];
  while (i < n) {
    const line = lines[i];
    const lead = mdLead(line);
    const m = mdItemAt(line, lead);
    if (m) {
      const indent = m[0];
      let lvl = indent.length;
      for (let k = 0; k < indent.length; k++) if (indent.charCodeAt(k) === 9) lvl += 3;
      const ord = /\d/.test(m[1]);
      items.push({ lvl, ord, num: ord ? mdWholeNumber(m[1]) : '', text: m[2] });
      i++;
      continue;
    }
    if (lead < 0) {
      let k = i + 1;
      while (k < n && mdLead(lines[k]) < 0) k++;
      if (k < n && mdItemAt(lines[k], mdLead(lines[k]))) { i = k; continue; }
      break;
    }
    if (items.length && MD_CONT.test(line)) {
      items[items.length - 1].text += '\n' + line.trim();
      i++;
      continue;
    }
    break;
  }
  let html = '';
  for (let p = 0; p < items.length;) {
    const r = mdList(items, p, items[p].lvl);
    html += r.html;
    p = r.next;
  }
  write(html);
  return i;
}

/** The digits of an ordered marker as a whole number in decimal, leading zeros dropped. */
function mdWholeNumber(marker) {
  return marker.slice(0, -1).replace(/^0+(?=\d)/, '');
}

/** One list (and its sub-lists) from items[pos] at level lvl → { html, next }. */
function mdList(items, pos, lvl) {
  const ord = items[pos].ord;
  let html = ord ? (items[pos].num !== '1' ? '<ol start="' + items[pos].num + '">' : '<ol>') : '<ul>';
  let i = pos;
  while (i < items.length && items[i].lvl >= lvl) {
    const it = items[i];
    if (it.lvl === lvl && it.ord !== ord) break;
    html += '<li>' + mdInline(it.text);
    i++;
    if (i < items.length && items[i].lvl > lvl) {
      const r = mdList(items, i, items[i].lvl);
      html += r.html;
      i = r.next;
    }
    html += '</li>';
  }
  return { html: html + (ord ? '</ol>' : '</ul>'), next: i };
}

/** The inline pass over one run of text (paragraph, heading, list item or table cell). */
function mdInline(t) {
  t = String(t);
  if (t.indexOf('\0') >= 0) t = t.replace(/\0/g, '\uFFFD');
  const pieces = [];
  const plain = [];
  const keep = (html, text) => {
    pieces.push(html);
    plain.push(text);
    return '\0' + (pieces.length - 1) + '\0';
  };
  if (t.indexOf('`') >= 0) {
    t = t.replace(MD_CODE, (_, c) => { const e = esc(c); return keep('<code>' + e + '</code>', e); });
  }
  if (t.indexOf('\\') >= 0) t = t.replace(MD_ESCAPE, (_, c) => { const e = esc(c); return keep(e, e); });
  if (MD_HTML_CHAR.test(t)) t = esc(t);
  // A line-break tag is stored too, so that it can never become markup inside a link target.
  if (t.indexOf('&lt;') >= 0) t = t.replace(MD_BR, (m) => keep('<br>', m));
  if (t.indexOf('](http') >= 0) {
    t = mdLinks(t, (text, url) => {
      const href = url.replace(MD_SLOT, (s, k) => (plain[k] === undefined ? '' : plain[k])).replace(/"/g, '%22');
      return keep('<a href="' + href + '" target="_blank" rel="noopener noreferrer">', '') + text + '</a>';
    });
  }
  if (t.indexOf('**') >= 0) t = t.replace(MD_BOLD, '<strong>$1</strong>');
  if (t.indexOf('__') >= 0) t = t.replace(MD_BOLD_U, '$1<strong>$2</strong>');
  if (t.indexOf('~~') >= 0) t = t.replace(MD_DEL, '<del>$1</del>');
  if (t.indexOf('*') >= 0) t = t.replace(MD_EM, '$1<em>$2</em>');
  if (t.indexOf('_') >= 0) t = t.replace(MD_EM_U, '$1<em>$2</em>');
  if (t.indexOf('\n') >= 0) t = t.replace(/\n/g, '<br>');
  if (pieces.length) t = t.replace(MD_SLOT, (s, k) => (pieces[k] === undefined ? '' : pieces[k]));
  return t;
}

/**
 * t.replace(MD_LINK, (m, text, url) => link(text, url)), found by a scan. The pattern reads from every
 * "[" to the next "]" and from every target to its end again, quadratic in a line of many "[" or many
 * unclosed targets; here the next "]" (or line feed) and the end of a target are found once and reused
 * while the candidates move right.
 */
function mdLinks(t, link) {
  const n = t.length;
  let out = '';
  let from = 0;
  let stop = -1;
  let endFrom = -1;
  let end = -1;
  for (let i = t.indexOf('['); i >= 0;) {
    if (stop <= i) {
      stop = i + 1;
      while (stop < n && t.charCodeAt(stop) !== 93 && t.charCodeAt(stop) !== 10) stop++;
    }
    let next = i + 1;
    if (stop > i + 1 && t.charCodeAt(stop) === 93 && t.charCodeAt(stop + 1) === 40) {
      const p = stop + 2;
      const q = t.startsWith('http://', p) ? p + 7 : t.startsWith('https://', p) ? p + 8 : -1;
      if (q >= 0) {
        if (q < endFrom || end < q) {
          endFrom = q;
          end = q;
          while (end < n && t.charCodeAt(end) !== 41 && !mdIsWs(t.charCodeAt(end))) end++;
        }
        if (end > q && t.charCodeAt(end) === 41) {
          out += t.slice(from, i) + link(t.slice(i + 1, stop), t.slice(p, end));
          from = next = end + 1;
        }
      }
    }
    i = next < n ? t.indexOf('[', next) : -1;
  }
  return from ? out + t.slice(from) : t;
}
