// Image creation: the composer's image mode, a request to the image service bound to the conversation it
// was made in, the picture decoded into an object URL that lives only while its reply is on screen, image
// replies with and without their picture, and downloading a picture as PNG.
/* global $, CONFIG, sb, user, getModel, toast, esc, attr, icon, conversations:writable, currentId, messages,
   imageMode:writable, imgPending:writable, retryImagePrompt:writable, lastFailed:writable, dict, renderList,
   renderMessages, scrollDown, MSG_FIELDS, turnFailure, jsonHeaders, postWithin */
/* exported isImageMsg, setImageMode, requestImage, callImageBackend, imageMsgHtml, downloadImage,
   releaseImages */

const IMAGE_FAILED = 'No se pudo generar la imagen. Vuelve a intentarlo.';
const IMAGE_NONE = 'El generador no devolvió ninguna imagen. Vuelve a intentarlo.';
const IMAGE_SLUG_MAX = 40;
const IMAGE_CONVERTED_URL_MS = 10000; // a converted download's temporary address outlives the click
const IMAGE_EXTENSIONS = { 'image/jpeg': 'jpg', 'image/webp': 'webp', 'image/gif': 'gif', 'image/svg+xml': 'svg' };

// Image replies whose picture is held as an object URL; released once the reply leaves the open list.
const shownImages = new Set();

function isImageMsg(m) {
  return Boolean(m && m.metadata && m.metadata.type === 'image');
}

function setImageMode(on) {
  imageMode = Boolean(on);
  $('#img-toggle').setAttribute('aria-pressed', imageMode ? 'true' : 'false');
  if (dict.state !== 'listening') $('#input').placeholder = imageMode ? 'Describe la imagen que quieres crear' : 'Pregunta a Ardil IA';
  $('#send').setAttribute('aria-label', imageMode ? 'Generar imagen' : 'Enviar mensaje');
}

/** The bytes of a data URL as a Blob of its own type (else `fallback`, else PNG); throws when malformed. */
function dataUrlBlob(url, fallback) {
  const comma = url.indexOf(',');
  if (comma < 0) throw new Error('data URL sin datos');
  const head = url.slice(5, comma).split(';');
  const type = head[0].trim().toLowerCase() || fallback || 'image/png';
  const payload = url.slice(comma + 1);
  let bytes;
  if (head.slice(1).some((p) => p.trim().toLowerCase() === 'base64')) {
    const bin = atob(payload.replace(/\s+/g, ''));
    bytes = new Uint8Array(bin.length);
    for (let k = 0; k < bin.length; k += 1) bytes[k] = bin.charCodeAt(k);
  } else {
    bytes = new TextEncoder().encode(decodeURIComponent(payload));
  }
  return new Blob([bytes], { type });
}

/**
 * One request to the image service: { src (object URL), mime, model }, or an error that carries its
 * Spanish `userMessage` (a picture that cannot be decoded carries none).
 */
async function callImageBackend(prompt) {
  // The image service spends credit: the token goes with every request that has one.
  const headers = await jsonHeaders(true);
  let res;
  try {
    res = await postWithin(CONFIG.IMAGE_ENDPOINT, headers, JSON.stringify({ prompt }), CONFIG.IMAGE_TIMEOUT_MS);
  } catch (err) {
    throw turnFailure(err.timedOut
      ? 'La imagen tardó demasiado en generarse. Vuelve a intentarlo.'
      : 'No se pudo conectar con el generador de imágenes. Comprueba tu conexión.');
  }
  let data = null;
  try {
    data = await res.json();
  } catch {
    data = null;
  }
  if (!res.ok) {
    const said = data && typeof data.error === 'string' && data.error.trim() ? data.error : '';
    throw turnFailure(said || `El generador de imágenes respondió con un error (${res.status}).`);
  }
  if (!data || typeof data !== 'object' || typeof data.image !== 'string' || !data.image.startsWith('data:image/')) {
    throw turnFailure(IMAGE_NONE);
  }
  const blob = dataUrlBlob(data.image, typeof data.mime === 'string' ? data.mime : '');
  return { src: URL.createObjectURL(blob), mime: blob.type, model: typeof data.model === 'string' ? data.model : null };
}

/** Releases the pictures of replies no longer in the open conversation's list. */
function releaseImages() {
  for (const m of shownImages) {
    if (messages.includes(m)) continue;
    URL.revokeObjectURL(m._img.src);
    shownImages.delete(m);
  }
}

async function saveImageReply(row) {
  try {
    const { data, error } = await sb.from('messages').insert(row).select(MSG_FIELDS).single();
    if (error) throw error;
    return data || null;
  } catch (err) {
    console.warn('[imagen]', err);
    return null;
  }
}

/** Asks for a picture of `prompt` and adds the reply to the conversation open when it was asked. */
async function requestImage(prompt) {
  const model = getModel();
  const convId = currentId;
  const me = user;
  imgPending = true;
  retryImagePrompt = null;
  renderMessages(true);
  scrollDown();
  const started = performance.now();
  let picture = null;
  try {
    picture = await callImageBackend(prompt);
    if (user !== me) return;
    const metadata = {
      type: 'image', prompt, image_model: picture.model ?? null,
      latency_ms: Math.round(performance.now() - started), searched: false,
    };
    const content = `He generado una imagen a partir de tu descripción: «${prompt}»`;
    let row = await saveImageReply({ conversation_id: convId, user_id: me.id, role: 'assistant', content, model: model.id, metadata });
    if (user !== me) return;
    if (!row) {
      const now = Date.now();
      row = { id: 'local-' + now, role: 'assistant', content, model: model.id, created_at: new Date(now).toISOString(), metadata };
      toast('La imagen se generó, pero no se pudo guardar en el historial.');
    }
    // Another chat may be open by now: the reply is stored in its own, and the picture is not shown here.
    if (currentId === convId) {
      row._img = { src: picture.src, mime: picture.mime };
      shownImages.add(row);
      messages.push(row);
      picture = null;
    }
    const conv = conversations.find((c) => c.id === convId);
    if (conv) {
      conv.updated_at = row.created_at;
      conversations = [conv, ...conversations.filter((c) => c !== conv)];
    }
    renderList();
  } catch (err) {
    if (user !== me) return;
    if (!err || !err.userMessage) console.warn('[imagen]', err);
    retryImagePrompt = prompt;
    lastFailed = (err && err.userMessage) || IMAGE_FAILED;
  } finally {
    if (picture) URL.revokeObjectURL(picture.src);
    imgPending = false;
    if (user === me) {
      renderMessages();
      scrollDown();
    }
  }
}

function imageMsgHtml(m, i) {
  const md = m.metadata || {};
  const prompt = typeof md.prompt === 'string' ? md.prompt : '';
  const line = prompt ? `<p class="img-prompt"><strong>Prompt:</strong> ${esc(prompt)}</p>` : '';
  const regen = prompt
    ? `<button type="button" class="img-act" data-regen="${i}" aria-label="Generar otra imagen con esta descripción" title="Generar otra">${icon('refresh')}<span>Generar otra</span></button>`
    : '';
  if (m._img) {
    return '<div class="msg assistant img-msg">'
      + `<div class="img-frame"><img src="${attr(m._img.src)}" alt="${attr(prompt || 'Imagen generada')}"></div>`
      + line
      + '<div class="msg-actions">'
      + `<button type="button" class="icon-btn" data-dl="${i}" aria-label="Descargar imagen" title="Descargar">${icon('download')}</button>`
      + regen
      + '</div></div>';
  }
  return '<div class="msg assistant img-msg">'
    + '<div class="img-lost">Las imágenes no se guardan en el historial. Puedes generarla de nuevo con esta descripción.</div>'
    + line
    + (regen ? `<div class="msg-actions">${regen}</div>` : '')
    + '</div>';
}

/** The file name part of a description: plain lower-case letters and digits joined by "-", at most 40. */
function imageSlug(prompt) {
  const slug = String(prompt || 'imagen')
    .toLowerCase()
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, IMAGE_SLUG_MAX);
  return slug || 'imagen';
}

/** The picture at `src` redrawn as PNG; throws when it has no size of its own or the export is empty. */
async function pngOf(src) {
  const img = new Image();
  img.src = src;
  await img.decode();
  if (!img.naturalWidth || !img.naturalHeight) throw new Error('imagen sin tamaño propio');
  const canvas = document.createElement('canvas');
  canvas.width = img.naturalWidth;
  canvas.height = img.naturalHeight;
  canvas.getContext('2d').drawImage(img, 0, 0);
  const blob = await new Promise((resolve) => { canvas.toBlob(resolve, 'image/png'); });
  if (!blob || !blob.size) throw new Error('exportación PNG vacía');
  return blob;
}

async function downloadImage(m) {
  if (!m || !m._img) return;
  const { src, mime } = m._img;
  let href = src;
  let ext = 'png';
  let converted = null;
  if (mime !== 'image/png') {
    try {
      converted = URL.createObjectURL(await pngOf(src));
      href = converted;
    } catch (err) {
      console.warn('[imagen]', err);
      ext = IMAGE_EXTENSIONS[mime] || 'png';
      toast('No se pudo convertir a PNG; se descarga en su formato original.');
    }
  }
  const a = document.createElement('a');
  a.href = href;
  a.download = `ardil-ai-${imageSlug(m.metadata && m.metadata.prompt)}.${ext}`;
  document.body.appendChild(a);
  a.click();
  a.remove();
  if (converted) setTimeout(() => URL.revokeObjectURL(converted), IMAGE_CONVERTED_URL_MS);
}

$('#img-toggle').hidden = !CONFIG.IMAGE_ENABLED;
$('#img-toggle').addEventListener('click', () => {
  setImageMode(!imageMode);
  $('#input').focus();
});
