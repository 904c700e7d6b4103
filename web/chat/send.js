// A chat turn: the composer's submit, saving the user's message (and the conversation on its first
// message), the request to the selected model's chat service, reading the reply out of whatever JSON shape
// it comes in, saving the reply and handing it to the message list and speech output; every failure of a
// turn as one Spanish sentence.
/* global $, CONFIG, sb, user, getModel, toast, conversations:writable, currentId:writable,
   messages, sending:writable, lastFailed:writable, imageMode, retryImagePrompt:writable,
   pendingFiles:writable, readingFiles, attPreviews, attData, makeTitle, renderList, renderMessages,
   scrollDown, typeReply, replyText, autosize, updateSend, CONV_FIELDS, MSG_FIELDS, dictAbort, ttsStop, unlockTTS,
   voiceAfterReply, backendContent, extractApiSources, wantsSearch, renderChips, attachText, restoreFiles,
   requestImage, setImageMode */
/* exported submitComposer, sendMessage, requestReply, callBackend, extractReply, replyField, retryFailedSave,
   turnFailure, jsonHeaders, postWithin */

const REPLY_FIELDS = ['reply', 'response', 'text', 'answer', 'output', 'message'];
const SEARCH_FLAGS = ['searched', 'used_search', 'web_search', 'search_used', 'did_search', 'used_web_search'];

const SAVE_FAILED = 'No se pudo guardar el mensaje. Revisa tu conexión y vuelve a intentarlo.';
const REPLY_FAILED = 'No se pudo obtener respuesta. Vuelve a intentarlo.';

// True while the error bubble stands for a user message that could not be saved (it is back in the
// composer); "Reintentar" then sends it again instead of asking for a reply to older messages.
let failedSave = false;

function retryFailedSave() {
  if (!failedSave || lastFailed === false) return false;
  submitComposer();
  return true;
}

/** The composer's text and pending files become a turn (the send button, Enter and dictation's auto-send). */
function submitComposer() {
  const input = $('#input');
  const text = input.value;
  const files = pendingFiles.slice();
  if ((!text.trim() && !files.length) || sending) return;
  if (readingFiles > 0) {
    toast('Espera a que terminen de cargarse los archivos.');
    return;
  }
  // Checked here too, before the composer is emptied, so that the typed text is not lost.
  const model = getModel();
  if (!model.endpoint) {
    toast(`${model.name} aún no está disponible.`);
    return;
  }
  let image = false;
  if (imageMode) {
    const prompt = text.trim();
    if (files.length) { toast('Quita los adjuntos para crear una imagen.'); return; }
    if (prompt.length < 3) { toast('Describe la imagen con algo más de detalle.'); return; }
    if (prompt.length > CONFIG.IMAGE_PROMPT_MAX) {
      toast(`La descripción es demasiado larga (máximo ${CONFIG.IMAGE_PROMPT_MAX} caracteres).`);
      return;
    }
    setImageMode(false); // at once: a second send must not make a second picture, which costs credit
    image = true;
  }
  dictAbort();
  ttsStop();
  unlockTTS(); // inside the user's gesture, so that a later reply may be spoken
  input.value = '';
  autosize();
  pendingFiles = [];
  renderChips();
  sendMessage(text, { files, image });
}

async function insertChatRow(table, row, fields) {
  const { data, error } = await sb.from(table).insert(row).select(fields).single();
  if (error) throw error;
  return data;
}

async function sendMessage(text, opts = {}) {
  const files = (opts && opts.files) || [];
  const image = Boolean(opts && opts.image);
  let content = String(text ?? '').trim();
  if ((!content && !files.length) || sending || !user) return;
  const model = getModel();
  if (!model.endpoint) {
    toast(`${model.name} aún no está disponible.`);
    return;
  }
  const auto = !content;
  if (auto) content = 'Adjunto: ' + files.map((f) => f.name).join(', ');
  const metadata = {};
  if (image) metadata.type = 'image_prompt';
  if (files.length) {
    metadata.attachments = files.map((f) => ({
      name: f.name, type: f.type || 'application/octet-stream', size: f.size, kind: f.kind,
    }));
    const inline = attachText(files);
    if (inline) metadata.attach_text = inline;
    if (auto) metadata.auto_text = true;
  }

  const me = user;
  // The open chat's messages before this turn: its history, even if another chat is opened meanwhile.
  const prior = currentId ? messages.slice() : [];
  sending = true;
  lastFailed = false;
  failedSave = false;
  retryImagePrompt = null;
  updateSend();
  try {
    let convId = currentId;
    if (!convId) {
      const conv = await insertChatRow('conversations', { user_id: me.id, title: makeTitle(content), model: model.id }, CONV_FIELDS);
      if (user !== me) return;
      convId = conv.id;
      conversations = [conv, ...conversations.filter((c) => c.id !== conv.id)];
      // The user may have opened another chat meanwhile; then the new one only joins the list.
      if (currentId === null) currentId = convId;
      renderList();
    }
    const row = { conversation_id: convId, user_id: me.id, role: 'user', content, model: model.id };
    if (Object.keys(metadata).length) row.metadata = metadata;
    const msg = await insertChatRow('messages', row, MSG_FIELDS);
    if (user !== me) return;
    if (files.length) {
      attPreviews.set(msg.id, files.map((f) => ({ url: f.previewUrl || null })));
      const data = files.filter((f) => f.kind !== 'text');
      if (data.length) attData.set(msg.id, data);
    }
    // Another chat may be open by now; the turn still belongs to its own and is answered there.
    const open = currentId === convId;
    if (open) {
      if (!messages.some((m) => m.id === msg.id)) messages.push(msg);
      renderMessages();
      scrollDown();
    }
    if (image) await requestImage(content);
    else await requestReply({ convId, history: open ? messages : [...prior, msg] });
  } catch (err) {
    console.warn('[chat]', err);
    if (user !== me) return; // signed out meanwhile: nothing of this turn belongs on screen
    lastFailed = SAVE_FAILED;
    failedSave = true;
    const input = $('#input');
    if (!auto) input.value = content;
    autosize();
    restoreFiles(files);
    if (image) setImageMode(true);
    renderMessages();
  } finally {
    sending = false;
    updateSend();
  }
}

/**
 * Asks the chat service to answer a conversation (`turn`: its id and messages; the open one by default),
 * then saves the reply there and shows it if that conversation is still open.
 */
async function requestReply(turn = { convId: currentId, history: messages }) {
  retryImagePrompt = null;
  failedSave = false;
  const model = getModel();
  const { convId, history } = turn; // the turn stays bound to this conversation
  const me = user; // and to this user: a reply that arrives after signing out is dropped
  if (currentId === convId) renderMessages(true);
  const started = performance.now();
  try {
    const r = await callBackend(model, history, convId);
    if (user !== me) return;
    const latency = Math.round(performance.now() - started);
    const metadata = { latency_ms: latency, searched: r.searched };
    if (r.searched && r.sources.length) metadata.sources = r.sources.map((s) => ({ url: s.url, title: s.title ?? '' }));
    const row = await insertChatRow('messages', {
      conversation_id: convId, user_id: me.id, role: 'assistant', content: r.text, model: model.id, metadata,
    }, MSG_FIELDS);
    if (user !== me) return;
    const conv = conversations.find((c) => c.id === convId);
    if (conv) {
      conv.updated_at = row.created_at;
      conversations = [conv, ...conversations.filter((c) => c !== conv)];
    }
    renderList();
    if (currentId === convId) {
      messages.push(row);
      renderMessages();
      typeReply(replyText(row));
      voiceAfterReply(row);
    }
  } catch (err) {
    if (user !== me) return;
    if (!err || !err.userMessage) console.warn('[chat]', err);
    if (err && err.timedOut) lastFailed = `${model.name} tardó demasiado en responder. Si el servidor estaba dormido, vuelve a intentarlo.`;
    else lastFailed = (err && err.userMessage) || REPLY_FAILED;
    renderMessages();
  }
}

function turnFailure(text) {
  const e = new Error(text);
  e.userMessage = text;
  return e;
}

/** JSON request headers, with the signed-in user's access token when `withToken` and there is one. */
async function jsonHeaders(withToken) {
  const headers = { 'Content-Type': 'application/json' };
  if (!withToken) return headers;
  try {
    const { data } = await sb.auth.getSession();
    const token = data && data.session && data.session.access_token;
    if (token) headers.Authorization = 'Bearer ' + token;
  } catch (err) {
    console.warn('[chat]', err);
  }
  return headers;
}

/**
 * POSTs `payload` to `url`, aborted when no response has come within `ms`; reading the body afterwards
 * has no limit of its own. A failure rejects with an error whose `timedOut` tells the time limit apart.
 */
async function postWithin(url, headers, payload, ms) {
  const ctl = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => { timedOut = true; ctl.abort(); }, ms);
  try {
    return await fetch(url, { method: 'POST', headers, body: payload, signal: ctl.signal });
  } catch (err) {
    const e = new Error(timedOut ? 'timeout' : 'network', { cause: err });
    e.timedOut = timedOut;
    throw e;
  } finally {
    clearTimeout(timer);
  }
}

function searchFlag(data) {
  if (!data || typeof data !== 'object') return null;
  for (const k of SEARCH_FLAGS) if (typeof data[k] === 'boolean') return data[k];
  return null;
}

/**
 * One request to the chat service for conversation `convId` with its messages `history` (the open one's by
 * default): { text, sources, searched }, or an error carrying `userMessage`.
 */
async function callBackend(model, history = messages, convId = currentId) {
  // Everything sent is taken before the first wait, so a change of chat cannot alter it.
  const recent = history.slice(-CONFIG.HISTORY_LIMIT);
  if (!recent.length) throw new Error('no message to answer');
  const last = recent[recent.length - 1];
  const prepared = recent.map((m) => ({ role: m.role, content: backendContent(m) }));
  const body = {
    message: prepared[prepared.length - 1].content,
    history: prepared.slice(0, -1),
    conversation_id: convId,
    user_id: user.id,
    model: model.id,
  };
  const held = attData.get(last.id) || [];
  if (held.length) body.attachments = held.map((f) => ({ name: f.name, type: f.type, size: f.size, data: f.dataUrl }));
  const payload = JSON.stringify(body);
  const newest = last.content;

  const headers = await jsonHeaders(model.sendAuthToken);
  let res;
  try {
    res = await postWithin(model.endpoint, headers, payload, CONFIG.REQUEST_TIMEOUT_MS);
  } catch (err) {
    if (err.timedOut) throw err;
    throw turnFailure(`No se pudo conectar con ${model.name}. Comprueba que el servidor está activo.`);
  }
  if (!res.ok) throw turnFailure(`${model.name} respondió con un error (${res.status}).`);

  let data = null;
  try {
    data = await res.json();
  } catch {
    data = null;
  }
  const text = extractReply(data);
  try {
    console.log('[Ardil] JSON del backend:', data, '→ campo leído:', replyField(data));
  } catch { /* diagnostics only */ }
  if (!text) throw turnFailure(`${model.name} devolvió una respuesta vacía.`);

  const sources = extractApiSources(data);
  let searched = searchFlag(data);
  if (searched === null) searched = wantsSearch(newest);
  return { text, sources: searched ? sources : [], searched };
}

/** The value the reply is read from, and the name of its field (for the console line). */
function replySource(data) {
  if (typeof data === 'string') return { value: data, field: '(texto plano)' };
  if (!data || typeof data !== 'object') return { value: undefined, field: null };
  for (const k of REPLY_FIELDS) if (data[k] != null) return { value: data[k], field: k };
  const first = data.choices != null ? data.choices[0] : undefined;
  if (first == null || typeof first !== 'object') return { value: undefined, field: null };
  if (first.message != null) {
    return { value: typeof first.message === 'object' ? first.message.content : undefined, field: 'choices[0].message.content' };
  }
  return { value: first.text, field: 'choices[0].text' };
}

/** The reply text of a parsed response, trimmed; empty when there is none. */
function extractReply(data) {
  const { value } = replySource(data);
  let text = '';
  if (typeof value === 'string') text = value;
  else if (value && typeof value === 'object' && typeof value.content === 'string') text = value.content;
  return text.trim();
}

function replyField(data) {
  return replySource(data).field;
}
