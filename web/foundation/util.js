// Small utilities every part of the page uses: element lookup, the guarded local-storage accessor, the
// HTML escapers, the toast, the speech capabilities of the browser, and the model chosen at load.
/* global CONFIG, modelId:writable */
/* exported $, store, esc, attr, toast, SR, hasTTS */

const TOAST_MS = 4000;

function $(sel, rootEl) {
  return (rootEl || document).querySelector(sel);
}

// Local storage may throw (private modes, quota, storage forbidden): then nothing is remembered.
const store = {
  get(key) {
    try { return localStorage.getItem(key); } catch { return null; }
  },
  set(key, value) {
    try { localStorage.setItem(key, String(value)); } catch { /* nothing is remembered */ }
  },
};

/** Element content: "&" first, so that no entity is escaped twice. Quotes stay. */
function esc(v) {
  return String(v ?? '').replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

/** Double-quoted attribute values. */
function attr(v) {
  return esc(v).replace(/"/g, '&quot;');
}

let toastTimer = null;
function toast(text) {
  const el = $('#toast');
  if (!el) return;
  clearTimeout(toastTimer);
  el.textContent = text;
  el.hidden = false;
  toastTimer = setTimeout(() => { el.hidden = true; }, TOAST_MS);
}

const SR = window.SpeechRecognition || window.webkitSpeechRecognition || null;
const hasTTS = 'speechSynthesis' in window && typeof window.SpeechSynthesisUtterance === 'function';

// The model at load: the stored one when it names a model that has an endpoint, else the default.
// The stored key is left as it is; only a choice in the model menu rewrites it.
modelId = store.get('ardil.model') || CONFIG.DEFAULT_MODEL;
if (!CONFIG.MODELS.some((m) => m.id === modelId && m.endpoint)) modelId = CONFIG.DEFAULT_MODEL;
