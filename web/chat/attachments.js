// Attachments: reading the files the user adds (attach menu, paste, drop on the chat) one after another
// into prepared attachments of three kinds, the pending chips in the composer, the inline form in which
// text files travel inside the message, and the attachment list above a sent user message.
/* global $, CONFIG, esc, attr, icon, toast, openPopover, popEntry, frameActions, setImageMode, updateSend,
   pendingFiles:writable, readingFiles:writable, attPreviews */
/* exported TEXT_EXT, fmtSize, readDataUrl, addFiles, renderChips, attHtml, attachText, restoreFiles */

const TEXT_EXT = /\.(txt|md|markdown|csv|tsv|json|jsonl|xml|html?|css|js|mjs|ts|tsx|jsx|py|java|c|h|cpp|cs|go|rs|php|rb|sh|sql|yml|yaml|toml|ini|log|swift|kt)$/i;
const TEXT_CUT_NOTE = '\n…[archivo recortado]';
const BINARY_PROBE_BYTES = 8000; // a NUL byte this early means the file is not text

function fmtSize(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${Math.round(n / 1024)} KB`;
  return `${(n / 1048576).toFixed(1)} MB`;
}

function fileKind(name, type) {
  if (type.startsWith('image/')) return 'image';
  if (type.startsWith('text/') || type === 'application/json' || TEXT_EXT.test(name)) return 'text';
  return 'file';
}

/** A file's whole contents as a base64 data URL; fails when the browser cannot read it. */
function readDataUrl(file) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error || new Error('read failed'));
    r.readAsDataURL(file);
  });
}

function readFailure(text) {
  const e = new Error(text);
  e.userMessage = text;
  return e;
}

async function readText(file) {
  const head = new Uint8Array(await file.slice(0, BINARY_PROBE_BYTES).arrayBuffer());
  if (head.includes(0)) throw readFailure(`"${file.name}" no es un archivo de texto.`);
  const text = await file.text();
  return text.length > CONFIG.FILE_TEXT_MAX_CHARS ? text.slice(0, CONFIG.FILE_TEXT_MAX_CHARS) + TEXT_CUT_NOTE : text;
}

async function prepareFile(file) {
  const type = file.type || 'application/octet-stream';
  const kind = fileKind(file.name, type);
  const att = { name: file.name, type, size: file.size, kind };
  if (kind === 'text') att.text = await readText(file);
  else att.dataUrl = await readDataUrl(file);
  if (kind === 'image') att.previewUrl = URL.createObjectURL(file);
  return att;
}

function maxFilesToast() {
  toast(`Máximo ${CONFIG.FILE_MAX} archivos por mensaje.`);
}

/**
 * Checks, reads and adds files to the pending ones, one after another, then redraws the chips. A file
 * being read holds its place, so that batches read side by side never add more than FILE_MAX together.
 */
async function addFiles(list) {
  const files = Array.from(list || []);
  for (const file of files) {
    if (pendingFiles.length + readingFiles >= CONFIG.FILE_MAX) { maxFilesToast(); break; }
    if (!file.size) { toast(`"${file.name}" está vacío.`); continue; }
    if (file.size > CONFIG.FILE_MAX_BYTES) { toast(`"${file.name}" pesa más de ${fmtSize(CONFIG.FILE_MAX_BYTES)}.`); continue; }
    readingFiles += 1;
    try {
      const att = await prepareFile(file);
      // A failed send may have put files back meanwhile.
      if (pendingFiles.length >= CONFIG.FILE_MAX) {
        if (att.previewUrl) URL.revokeObjectURL(att.previewUrl);
        maxFilesToast();
      } else {
        pendingFiles.push(att);
      }
    } catch (err) {
      if (!err || !err.userMessage) console.warn('[adjuntos]', err);
      toast((err && err.userMessage) || `No se pudo leer "${file.name}".`);
    } finally {
      readingFiles -= 1;
    }
  }
  renderChips();
}

/**
 * The files of a turn whose message could not be saved go back in front of those added since, never more
 * than FILE_MAX in all; the ones that no longer fit are dropped with the maximum toast.
 */
function restoreFiles(files) {
  if (!files.length) return;
  const all = files.concat(pendingFiles);
  pendingFiles = all.slice(0, CONFIG.FILE_MAX);
  const dropped = all.slice(CONFIG.FILE_MAX);
  for (const f of dropped) if (f.previewUrl) URL.revokeObjectURL(f.previewUrl);
  if (dropped.length) maxFilesToast();
  renderChips();
}

function sizeLine(name, size) {
  return `<span class="att-meta"><b class="att-name" title="${attr(name)}">${esc(name)}</b>`
    + `<small class="att-size">${fmtSize(Number(size) || 0)}</small></span>`;
}

function renderChips() {
  const row = $('#attach-row');
  row.innerHTML = pendingFiles.map((f, i) => '<div class="att-chip">'
    + `<span class="att-thumb">${f.previewUrl ? `<img src="${attr(f.previewUrl)}" alt="">` : icon('file')}</span>`
    + sizeLine(f.name, f.size)
    + `<button type="button" class="att-x" data-rm="${i}" aria-label="${attr('Quitar ' + f.name)}" title="Quitar">${icon('x')}</button>`
    + '</div>').join('');
  row.hidden = !pendingFiles.length;
  updateSend();
}

/** The inline form of text attachments: stored as `attach_text` and sent inside the message. */
function attachText(files) {
  return files.filter((f) => f.kind === 'text')
    .map((f) => `Archivo "${f.name}":\n\`\`\`\n${f.text ?? ''}\n\`\`\``)
    .join('\n\n');
}

/** The attachment list above a sent user message: pictures while their previews live, chips otherwise. */
function attHtml(m) {
  const list = m.metadata && Array.isArray(m.metadata.attachments) ? m.metadata.attachments : [];
  if (!list.length) return '';
  const previews = attPreviews.get(m.id) || [];
  const items = list.map((a, k) => {
    const name = String(a.name ?? '');
    const url = previews[k] && previews[k].url;
    if (a.kind === 'image' && url) return `<img class="att-img" src="${attr(url)}" alt="${attr(name)}">`;
    return `<div class="att-chip static"><span class="att-thumb">${icon(a.kind === 'image' ? 'image' : 'file')}</span>`
      + sizeLine(name, a.size) + '</div>';
  });
  return `<div class="att-list">${items.join('')}</div>`;
}

function openAttachMenu(anchor) {
  const html = popEntry('img', 'Subir imagen', { icon: 'image' })
    + popEntry('file', 'Subir archivo', { icon: 'file' })
    + popEntry('create', 'Crear imagen', { icon: 'image', disabled: !CONFIG.IMAGE_ENABLED, sub: CONFIG.IMAGE_ENABLED ? '' : 'Próximamente' });
  openPopover(anchor, html, (act) => {
    if (act === 'img') $('#file-img').click();
    else if (act === 'file') $('#file-any').click();
    else if (act === 'create' && CONFIG.IMAGE_ENABLED) {
      setImageMode(true);
      $('#input').focus();
    }
  }, null, true);
}

frameActions['attach-btn'] = (el, e) => {
  e.stopPropagation(); // the opening click is not an outside click
  openAttachMenu(el);
};

for (const id of ['#file-img', '#file-any']) {
  $(id).addEventListener('change', (e) => {
    const files = Array.from(e.target.files || []);
    e.target.value = ''; // the same file may be chosen again
    addFiles(files);
  });
}

$('#attach-row').addEventListener('click', (e) => {
  const b = e.target.closest('[data-rm]');
  if (!b || !e.currentTarget.contains(b)) return;
  const [gone] = pendingFiles.splice(Number(b.dataset.rm), 1);
  if (gone && gone.previewUrl) URL.revokeObjectURL(gone.previewUrl);
  renderChips();
  $('#input').focus();
});

$('#input').addEventListener('paste', (e) => {
  const files = Array.from((e.clipboardData && e.clipboardData.files) || []);
  if (!files.length) return;
  e.preventDefault();
  addFiles(files);
});

function carriesFiles(e) {
  return Boolean(e.dataTransfer) && Array.from(e.dataTransfer.types || []).includes('Files');
}

$('#main').addEventListener('dragover', (e) => {
  if (!carriesFiles(e)) return;
  e.preventDefault();
  e.dataTransfer.dropEffect = 'copy';
});
$('#main').addEventListener('drop', (e) => {
  const files = Array.from((e.dataTransfer && e.dataTransfer.files) || []);
  if (!files.length) return;
  e.preventDefault();
  addFiles(files);
});
