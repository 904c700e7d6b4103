// Passkeys: signing in with one from the sign-in card, and the account pane's list of the account's passkeys
// with create, rename and delete. The client library runs the WebAuthn ceremonies and talks to the service;
// this file decides when they can run, draws the list, and turns every failure into one Spanish sentence.
/* global $, sb, user, esc, attr, setMsg, showNotice, authError */
/* exported passkeyReady, passkeyReason, passkeyError, syncPasskeyUI, loadPasskeys, pkMsg, pkDate, passkeySignIn */

// The service counts the limit of a name in UTF-8 bytes, so a cut by characters alone is not enough.
const PK_NAME_MAX_CHARS = 120;
const PK_NAME_MAX_BYTES = 120;
const PK_DEFAULT_NAME = 'Clave de acceso';
const PK_LEAD = 'Crea una clave de acceso para entrar más rápido: inicia sesión con tu huella, tu cara, el PIN del dispositivo o una llave de seguridad, sin escribir contraseña.';
const PK_ADDED = 'Clave de acceso añadida. Ya puedes usarla para iniciar sesión.';
const PK_RENAME_PROMPT = 'Nombre de la clave de acceso:';
const PK_DELETE_CONFIRM = '¿Eliminar esta clave de acceso? Ya no podrás iniciar sesión con ella.';

// [codes, message fragments, sentence (or a function of the page's host)]; the first match wins.
const PASSKEY_ERRORS = [
  [['notallowederror'], ['cancel', 'not allowed', 'timed out'], 'Operación cancelada o sin respuesta del dispositivo.'],
  [['passkey_disabled'], [], 'Las claves de acceso no están activadas en Supabase (Authentication → Passkeys).'],
  [['webauthn_credential_not_found'], [], 'Esta clave de acceso no está registrada en ninguna cuenta. Inicia sesión de otra forma y añádela en Ajustes → Cuenta.'],
  [['webauthn_credential_exists', 'invalidstateerror'], [], 'Este dispositivo ya tiene una clave de acceso registrada en tu cuenta.'],
  [['too_many_passkeys'], [], 'Has alcanzado el máximo de claves de acceso. Elimina alguna para añadir otra.'],
  [['webauthn_challenge_expired', 'webauthn_challenge_not_found'], [], 'La solicitud caducó. Inténtalo de nuevo.'],
  [['webauthn_verification_failed'], [], (host) => `No se pudo verificar la clave. Comprueba que el ID de la parte confiable en Supabase coincide con el dominio (${host}).`],
  [['email_not_confirmed', 'phone_not_confirmed'], [], 'Confirma tu correo o teléfono antes de iniciar sesión.'],
  [['user_banned'], [], 'Esta cuenta está suspendida.'],
  [['securityerror'], [], (host) => `El dominio (${host}) no coincide con el ID de la parte confiable configurado en Supabase.`],
];

let pkAdding = false;
let pkListSeq = 0; // only the newest listing may fill the list

function passkeyReady() {
  return Boolean(sb && window.PublicKeyCredential && window.isSecureContext && sb.auth
    && typeof sb.auth.signInWithPasskey === 'function' && typeof sb.auth.registerPasskey === 'function');
}

function passkeyReason() {
  if (!window.isSecureContext) return 'Las claves de acceso solo funcionan en una conexión segura (HTTPS).';
  if (!window.PublicKeyCredential) return 'Tu navegador o dispositivo no admite claves de acceso.';
  if (!sb || !sb.auth || typeof sb.auth.registerPasskey !== 'function' || typeof sb.auth.signInWithPasskey !== 'function') {
    return 'No se pudo cargar el módulo de claves de acceso. Recarga la página.';
  }
  return '';
}

/**
 * The codes an error answers to, lower-cased. The client library wraps the browser's refusals
 * (NotAllowedError, InvalidStateError, SecurityError) in an error whose `code` is its own ("ERROR_…") and
 * whose `name` is still the browser's, so the name counts beside the code.
 */
function passkeyCodes(err) {
  return [err && err.code, err && err.name].filter(Boolean).map((c) => String(c).toLowerCase());
}

function passkeyError(err) {
  const codes = passkeyCodes(err);
  const m = String((err && err.message) || '').toLowerCase();
  for (const [known, fragments, sentence] of PASSKEY_ERRORS) {
    if (known.some((c) => codes.includes(c)) || fragments.some((f) => m.includes(f))) {
      return typeof sentence === 'function' ? sentence(location.hostname) : sentence;
    }
  }
  return authError(err);
}

function pkMsg(text, kind = 'error') {
  setMsg($('#msg-pk'), text, kind);
}

/** Day, short month and year in the browser's own locale; empty for a missing or unreadable date. */
function pkDate(value) {
  if (value === null || value === undefined || value === '') return '';
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return '';
  try {
    return d.toLocaleDateString(undefined, { day: 'numeric', month: 'short', year: 'numeric' });
  } catch {
    return '';
  }
}

/** A typed name as it is sent: trimmed, then its first 120 characters that also fit in 120 UTF-8 bytes. */
function pkCleanName(text) {
  const chars = Array.from(String(text).trim()).slice(0, PK_NAME_MAX_CHARS);
  const enc = new TextEncoder();
  let bytes = 0;
  let n = 0;
  while (n < chars.length && bytes + enc.encode(chars[n]).length <= PK_NAME_MAX_BYTES) bytes += enc.encode(chars[n++]).length;
  return chars.slice(0, n).join('');
}

function syncPasskeyUI() {
  const ready = passkeyReady();
  $('#btn-passkey').hidden = !ready;
  $('#sec-passkeys').hidden = !user;
  $('#pk-add').disabled = !ready || pkAdding;
  $('#pk-lead').textContent = ready ? PK_LEAD : passkeyReason();
  // One account's passkeys are never left in the page for the next one.
  if (!user) {
    pkListSeq += 1;
    $('#pk-list').innerHTML = '';
  }
}

/** The list answer as an array: the array itself, or the `passkeys` member of an object; else nothing. */
function pkItems(data) {
  const list = Array.isArray(data) ? data : (data && Array.isArray(data.passkeys) ? data.passkeys : []);
  return list.filter((p) => p && typeof p === 'object');
}

function pkItemHtml(p, i) {
  const name = typeof p.friendly_name === 'string' ? p.friendly_name : '';
  const nameId = `pk-name-${i}`;
  const used = p.last_used_at ? ` · usada el ${pkDate(p.last_used_at)}` : '';
  return `<li class="pk-item" data-id="${attr(p.id)}">`
    + `<div class="pk-info"><strong class="pk-name" id="${nameId}">${esc(name || PK_DEFAULT_NAME)}</strong>`
    + `<small class="pk-when">Añadida el ${esc(pkDate(p.created_at))}${esc(used)}</small></div>`
    + '<div class="pk-actions">'
    + `<button type="button" class="btn-sm" data-pk="rename" data-name="${attr(name)}" aria-describedby="${nameId}">Renombrar</button>`
    + `<button type="button" class="btn-sm danger" data-pk="delete" aria-describedby="${nameId}">Eliminar</button>`
    + '</div></li>';
}

async function loadPasskeys() {
  if (!passkeyReady() || !sb.auth.passkey || typeof sb.auth.passkey.list !== 'function') return;
  const seq = ++pkListSeq;
  const list = $('#pk-list');
  let html = '';
  let failure = null;
  try {
    const { data, error } = await sb.auth.passkey.list();
    if (error) throw error;
    html = pkItems(data).map(pkItemHtml).join('');
  } catch (err) {
    failure = err;
  }
  if (seq !== pkListSeq) return; // signed out, or a newer listing runs
  list.innerHTML = html;
  if (failure) pkMsg(passkeyError(failure));
}

async function passkeySignIn() {
  if (!passkeyReady()) return;
  const btn = $('#btn-passkey');
  btn.disabled = true;
  showNotice();
  try {
    const { error } = await sb.auth.signInWithPasskey();
    if (error) throw error;
    // The service's "SIGNED_IN" event opens the gate (boot.js).
  } catch (err) {
    showNotice(passkeyError(err));
  } finally {
    btn.disabled = false;
  }
}

async function addPasskey() {
  if (!passkeyReady() || pkAdding) return;
  const btn = $('#pk-add');
  pkAdding = true;
  btn.disabled = true;
  pkMsg('');
  try {
    const { error } = await sb.auth.registerPasskey();
    if (error) throw error;
    pkMsg(PK_ADDED, 'ok');
    await loadPasskeys();
  } catch (err) {
    pkMsg(passkeyError(err));
  } finally {
    pkAdding = false;
    btn.disabled = !passkeyReady();
  }
}

// Each answers the service call to make for the passkey `id`, or null when the user stopped.
const pkActions = {
  rename(id, btn) {
    const answer = window.prompt(PK_RENAME_PROMPT, btn.dataset.name || '');
    if (answer === null) return null;
    const name = pkCleanName(answer);
    if (!name) return null;
    return () => sb.auth.passkey.update({ passkeyId: id, friendlyName: name });
  },
  delete(id) {
    if (!window.confirm(PK_DELETE_CONFIRM)) return null;
    return () => sb.auth.passkey.delete({ passkeyId: id });
  },
};

async function changePasskey(action, id, btn) {
  pkMsg('');
  if (!passkeyReady() || !sb.auth.passkey) return;
  const call = pkActions[action](id, btn);
  if (!call) return;
  btn.disabled = true;
  try {
    const { error } = await call();
    if (error) throw error;
    await loadPasskeys();
  } catch (err) {
    pkMsg(passkeyError(err));
  } finally {
    btn.disabled = false;
  }
}

const pkList = $('#pk-list');
pkList.addEventListener('click', (e) => {
  const b = e.target.closest('button[data-pk]');
  if (!b || !pkList.contains(b) || b.disabled || !Object.hasOwn(pkActions, b.dataset.pk)) return;
  const item = b.closest('.pk-item');
  if (item) changePasskey(b.dataset.pk, item.dataset.id, b);
});
$('#pk-add').addEventListener('click', addPasskey);
