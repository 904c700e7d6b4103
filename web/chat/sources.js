// Source links of a searched reply: the sources the chat service lists, the guess whether the user asked
// for a search, taking every address out of a searched reply's text (`splitSources`, cached per message by
// `partsOf`), the chip under the reply and the side panel (a bottom sheet on narrow screens) that lists them.
/* global $, esc, attr, FAVICON_HOST */
/* exported URL_RE, SEARCH_RE, hostOf, extractApiSources, wantsSearch, splitSources, partsOf, sourcesChip,
   openSources, closeSources, srcMsgId */

// Scheme in small letters only; trailing punctuation stays in the sentence.
const URL_RE = /https?:\/\/[^\s<>()[\]"']*[^\s<>()[\]"'.,;:!?*_]/g;
// Tested on text in small letters without accents; \b without the u flag counts only ASCII word characters.
const SEARCH_RE = /\b(busca\w*|busque\w*|busqueda\w*|investiga\w*|averigua\w*|googlea\w*|wikipedia|wiki|internet|en la web|en la red|noticias?|ultimas?|actualidad|ahora mismo|hoy en dia|precio|cotizacion|fuentes?|enlaces?|links?|referencias?)\b/;

const API_SOURCE_FIELDS = ['sources', 'citations', 'results', 'search_results', 'references'];
const API_SOURCES_MAX = 10;
const SOURCE_TITLE_MAX = 160;
const CHIP_ICONS_MAX = 3;
const FAVICON_SIZE = 64;

const SRC_LINK_LINE = /^\s*(?:[-*•]|\d+[.)])?\s*\[([^\]]*)\]\((https?:\/\/[^\s)]+)\)\s*\.?\s*$/;
const SRC_INLINE_LINK = /\[([^\]]*)\]\((https?:\/\/[^\s)]+)\)/g;
const SRC_TRAILING_WORD = /\s+(?:en|de|ver|visita|consulta|fuente|fuentes|según|más información en)\s*[.:;]?\s*$/iu;
const SRC_LABEL_ONLY = /^(?:fuente|fuentes|source|sources|referencia|referencias|enlace|enlaces|link|links|url|ver más|leer más|más información)?[\s:.\-–—]*$/iu;
const SRC_HEADING_END = /\n+[#>*\s]*(?:fuentes|sources|referencias|enlaces)[*\s:]*$/i;

// Id of the message whose sources the panel shows, or null; and the chip that opened it (focus returns there).
let srcMsgId = null;
let srcOpener = null;

/** Host name without a leading "www.", or "" when the address cannot be parsed. */
function hostOf(url) {
  try {
    return new URL(url).hostname.replace(/^www\./, '');
  } catch {
    return '';
  }
}

function isAddress(text) {
  return /^\s*https?:\/\/\S*\s*$/i.test(text);
}

/** The sources of a parsed chat-service response: at most 10 records { url, title }. */
function extractApiSources(data) {
  if (!data || typeof data !== 'object') return [];
  const field = API_SOURCE_FIELDS.find((k) => data[k] != null);
  const list = field ? data[field] : null;
  if (!Array.isArray(list)) return [];
  const out = [];
  for (const el of list) {
    let url;
    let title;
    if (typeof el === 'string') {
      url = el;
    } else if (el && typeof el === 'object') {
      url = el.url ?? el.link ?? el.href;
      title = el.title ?? el.name;
    }
    if (typeof url !== 'string' || !/^https?:\/\//i.test(url) || !hostOf(url)) continue;
    out.push({ url, title: title == null ? '' : String(title).slice(0, SOURCE_TITLE_MAX) });
    if (out.length === API_SOURCES_MAX) break;
  }
  return out;
}

/** True when the text asks for a web search. */
function wantsSearch(text) {
  const plain = String(text ?? '').toLowerCase().normalize('NFD').replace(/[\u0300-\u036f]/g, '');
  return SEARCH_RE.test(plain);
}

/** The reply's text without its source addresses, and its sources in the order found. */
function splitSources(m) {
  const md = (m && m.metadata) || {};
  const content = String(m.content ?? '');
  if (md.searched !== true) return { text: content.trim(), sources: [] };

  const sources = [];
  const seen = new Set();
  const add = (address, title) => {
    const url = String(address).replace(/[).,;:]+$/, '');
    if (seen.has(url) || !hostOf(url)) return;
    seen.add(url);
    sources.push({ url, title: String(title ?? '').trim() });
  };
  if (Array.isArray(md.sources)) for (const s of md.sources) if (s && typeof s.url === 'string') add(s.url, s.title);

  const lines = [];
  for (const line of content.split('\n')) {
    const link = SRC_LINK_LINE.exec(line);
    if (link) add(link[2], isAddress(link[1]) ? '' : link[1]);
    else lines.push(line);
  }
  let text = lines.join('\n').replace(SRC_INLINE_LINK, (whole, label, url) => {
    const bare = isAddress(label);
    add(url, bare ? '' : label);
    return bare ? '' : label;
  });

  const kept = [];
  for (const line of text.split('\n')) {
    if (!/https?:\/\//i.test(line)) { kept.push(line); continue; }
    const cleaned = line
      .replace(URL_RE, (u) => { add(u, ''); return ''; })
      .replace(/\(\s*\)|\[\s*\]|<\s*>/g, '')
      .replace(/[ \t]{2,}/g, ' ')
      .replace(/\s+([.,;:])/g, '$1')
      .replace(SRC_TRAILING_WORD, '.')
      .trimEnd();
    let core = cleaned.replace(/^[\s>*•\-–]+/, '');
    if (core === cleaned) core = cleaned.replace(/^\d+[.)]?\s*/, '');
    core = core.replace(/[*_]/g, '');
    if (!SRC_LABEL_ONLY.test(core)) kept.push(cleaned);
  }
  text = kept.join('\n').replace(SRC_HEADING_END, '').replace(/\n{3,}/g, '\n\n').trim();
  return { text, sources };
}

/** The split reply of a message record, computed once and kept on the record. */
function partsOf(m) {
  if (!m._parts) m._parts = splitSources(m);
  return m._parts;
}

function favHtml(host, large) {
  const src = `${FAVICON_HOST}/s2/favicons?domain=${encodeURIComponent(host)}&sz=${FAVICON_SIZE}`;
  return `<span class="fav${large ? ' sm' : ''}" data-l="${attr(host.charAt(0))}">`
    + `<img src="${attr(src)}" alt="" loading="lazy" referrerpolicy="no-referrer"></span>`;
}

/** The chip row under a reply: up to three site icons and "Fuentes"; its name counts every source. */
function sourcesChip(i, sources) {
  if (!sources || !sources.length) return '';
  const hosts = [...new Set(sources.map((s) => hostOf(s.url)).filter(Boolean))].slice(0, CHIP_ICONS_MAX);
  return `<div class="src-row"><button type="button" class="src-chip" data-sources="${i}" aria-label="Ver ${sources.length} fuentes">`
    + `<span class="src-stack">${hosts.map((h) => favHtml(h, false)).join('')}</span><span>Fuentes</span></button></div>`;
}

function sourceItem(s) {
  const host = hostOf(s.url);
  return `<a class="src-item" href="${attr(s.url)}" target="_blank" rel="noopener noreferrer">${favHtml(host, true)}`
    + `<span class="src-meta"><span class="src-host">${esc(host)}</span><span class="src-title">${esc(s.title || host)}</span></span></a>`;
}

function openSources(m) {
  const { sources } = partsOf(m);
  srcMsgId = m.id;
  srcOpener = document.activeElement;
  $('#src-list').innerHTML = sources.map(sourceItem).join('');
  $('#src-overlay').hidden = false;
  $('#src-panel').hidden = false;
  $('#src-close').focus();
}

function closeSources() {
  const wasOpen = srcMsgId != null;
  srcMsgId = null;
  $('#src-overlay').hidden = true;
  $('#src-panel').hidden = true;
  const opener = srcOpener;
  srcOpener = null;
  // Back to the chip that opened the panel, when it is still on the page (a redraw makes a new one).
  if (wasOpen && opener && opener.isConnected) opener.focus();
}

$('#src-close').addEventListener('click', closeSources);
$('#src-overlay').addEventListener('click', closeSources);
// Tab stays inside the open panel: from the last entry to the close button and back.
$('#src-panel').addEventListener('keydown', (e) => {
  if (e.key !== 'Tab') return;
  const items = [...e.currentTarget.querySelectorAll('button, a[href]')];
  const first = items[0];
  const last = items[items.length - 1];
  if (e.shiftKey && document.activeElement === first) { e.preventDefault(); last.focus(); }
  else if (!e.shiftKey && document.activeElement === last) { e.preventDefault(); first.focus(); }
});
const isSiteIcon = (el) => el instanceof HTMLImageElement && !!el.parentElement && el.parentElement.classList.contains('fav');
// A site icon that cannot be loaded goes away, so that the host's letter under it shows; one that has
// arrived is shown over the letter.
document.addEventListener('error', (e) => {
  if (isSiteIcon(e.target)) e.target.remove();
}, true);
document.addEventListener('load', (e) => {
  if (isSiteIcon(e.target)) e.target.classList.add('loaded');
}, true);
