// The message list: drawing the open conversation's messages with the typing indicator and the error
// bubble, the actions under replies (copy, listen), "Reintentar", scrolling, and the typing-out animation
// of a new reply.
/* global $, esc, icon, toast, renderMd, hasTTS, messages, lastFailed:writable, sending:writable, imgPending,
   retryImagePrompt, updateSend, requestReply, retryFailedSave, partsOf, sourcesChip, srcMsgId,
   openSources, closeSources, attHtml, isImageMsg, imageMsgHtml, requestImage, downloadImage, releaseImages */
/* exported typeToken, renderMessages, scrollDown, typeReply, replyText, replySources */

const COPY_CONFIRM_MS = 1500;
const FOLLOW_PX = 120; // a reader closer than this to the end follows the typing
const TYPE_MIN_CPS = 90;
const TYPE_MAX_SECONDS = 5;

// Every redraw of the list increments it; a running typing animation stops once it has changed.
let typeToken = 0;

const TYPING_STILL = window.matchMedia('(prefers-reduced-motion: reduce)');

/** The split reply of a message: its text without source links, and its sources. */
function replyParts(m) {
  return partsOf(m);
}

function replyText(m) {
  return replyParts(m).text;
}

function replySources(m) {
  return replyParts(m).sources || [];
}

function userEntry(m) {
  const md = m.metadata || {};
  const bubble = md.auto_text ? '' : `<div class="bubble">${esc(m.content)}</div>`;
  return `<div class="msg user">${attHtml(m)}${bubble}</div>`;
}

function replyEntry(m, i) {
  const sources = replySources(m);
  const chip = sourcesChip(i, sources);
  const listen = hasTTS
    ? `<button type="button" class="icon-btn" data-speak="${i}" aria-label="Escuchar respuesta" title="Escuchar">${icon('volume')}</button>`
    : '';
  return '<div class="msg assistant">'
    + `<div class="content">${renderMd(replyText(m))}</div>`
    + chip
    + '<div class="msg-actions">'
    + `<button type="button" class="icon-btn" data-copy="${i}" aria-label="Copiar respuesta" title="Copiar">${icon('copy')}</button>`
    + listen
    + '</div></div>';
}

function entryHtml(m, i) {
  if (m.role === 'user') return userEntry(m, i);
  if (isImageMsg(m)) return imageMsgHtml(m, i);
  return replyEntry(m, i);
}

const TYPING_HTML = '<div class="msg assistant" role="status" aria-label="Ardil IA está escribiendo">'
  + '<div class="typing"><span></span><span></span><span></span></div></div>';
const IMAGE_PENDING_HTML = '<div class="msg assistant"><div class="img-gen" role="status" aria-label="Generando imagen">'
  + '<span class="img-spin"></span><span>Generando imagen… puede tardar unos segundos</span></div></div>';
const ERROR_HTML = '<div class="msg"><div class="msg-error"><span id="err-text"></span>'
  + '<button type="button" id="btn-retry">Reintentar</button></div></div>';

function renderMessages(typing = false) {
  typeToken += 1;
  if (srcMsgId != null && !messages.some((m) => m.id === srcMsgId)) closeSources();
  releaseImages();
  const failed = typeof lastFailed === 'string';
  $('#main').classList.toggle('is-empty', !messages.length && !typing && !failed);

  let html = messages.map(entryHtml).join('');
  if (typing) html += imgPending ? IMAGE_PENDING_HTML : TYPING_HTML;
  if (failed) html += ERROR_HTML;
  $('#messages').innerHTML = html;
  if (failed) $('#err-text').textContent = lastFailed;
  if (typing || failed) scrollDown();
}

function scrollDown(instant) {
  requestAnimationFrame(() => {
    const s = $('#scroll');
    // 'auto' follows the scroll area's style: smooth, or instant under the reduced-motion rule.
    s.scrollTo({ top: s.scrollHeight, behavior: instant ? 'instant' : 'auto' });
  });
}

/** Types the newest reply out from nothing to `full`, re-rendering the growing prefix once a frame. */
function typeReply(full) {
  const entry = $('#messages').lastElementChild;
  const content = entry && entry.classList.contains('assistant') ? entry.querySelector(':scope > .content') : null;
  if (!content || TYPING_STILL.matches) {
    scrollDown();
    return;
  }
  const token = typeToken;
  // At least 90 characters a second, and no reply takes much more than five seconds.
  const cps = Math.max(TYPE_MIN_CPS, full.length / TYPE_MAX_SECONDS);
  const start = performance.now();
  const scroll = $('#scroll');
  entry.classList.add('live');
  content.innerHTML = ''; // from empty, even if a paint comes before the first frame
  const frame = () => {
    if (token !== typeToken) return;
    const n = Math.min(full.length, Math.floor(((performance.now() - start) / 1000) * cps));
    const near = scroll.scrollHeight - scroll.scrollTop - scroll.clientHeight < FOLLOW_PX;
    content.innerHTML = renderMd(full.slice(0, n));
    if (near) scroll.scrollTo({ top: scroll.scrollHeight, behavior: 'instant' });
    if (n < full.length) {
      requestAnimationFrame(frame);
    } else {
      entry.classList.remove('live');
      content.innerHTML = renderMd(full);
    }
  };
  requestAnimationFrame(frame);
}

async function copyReply(btn, m) {
  try {
    await navigator.clipboard.writeText(replyText(m));
  } catch (err) {
    console.warn('[copiar]', err);
    toast('No se pudo copiar.');
    return;
  }
  btn.innerHTML = icon('check');
  setTimeout(() => { btn.innerHTML = icon('copy'); }, COPY_CONFIRM_MS);
}

async function retryTurn() {
  if (sending) return;
  // A message that could not even be saved is back in the composer: sending it again is the retry.
  if (typeof retryFailedSave === 'function' && retryFailedSave()) return;
  lastFailed = false;
  sending = true;
  updateSend();
  try {
    if (retryImagePrompt) await requestImage(retryImagePrompt);
    else await requestReply();
  } finally {
    sending = false;
    updateSend();
  }
}

function regenerateImage(m) {
  const prompt = m.metadata && m.metadata.prompt;
  if (sending || !prompt) return;
  lastFailed = false;
  sending = true;
  updateSend();
  Promise.resolve(requestImage(prompt)).finally(() => {
    sending = false;
    updateSend();
  });
}

// Clicks in the list, by data attribute: the value is the message's position in `messages`.
const messageActions = {
  copy: (el, m) => copyReply(el, m),
  sources: (el, m) => openSources(m),
  dl: (el, m) => downloadImage(m),
  regen: (el, m) => regenerateImage(m),
};

$('#messages').addEventListener('click', (e) => {
  const list = e.currentTarget;
  const retry = e.target.closest('#btn-retry');
  if (retry && list.contains(retry)) { retryTurn(); return; }
  const b = e.target.closest('[data-copy],[data-sources],[data-dl],[data-regen]');
  if (!b || !list.contains(b)) return;
  const name = Object.keys(messageActions).find((k) => k in b.dataset);
  const m = messages[Number(b.dataset[name])];
  if (m) messageActions[name](b, m);
});
