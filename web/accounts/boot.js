// Boot and the session gate: creating the client, following its session events, entering the chat view
// with the user's profile, the signed-out reset, the sign-in card's panels, the configuration warning and
// signing out.
/* global $, CONFIG, configured, sb:writable, user:writable, profile:writable, conversations:writable,
   messages:writable, currentId:writable, pending:writable, syncPasskeyUI, toast, setAuthMode, showNotice,
   stopResendCooldown, syncPhoneButton, showLanding, hideLanding, setModelLabel, closePopover,
   closeSidebarMobile, closeSources, authMode, supabase, loadConversations, newChat, closeVoiceMode, ttsStop,
   dictAbort */
/* exported init, gateSession, needsName, enterApp, loadProfile, showAuth, applyConfigWarning, logout,
   showPanel, namePending, cancelName */

let namePending = null; // the session waiting in the name step
let clientMissing = false; // neither copy of the client library loaded
let bootSignedOut = false; // the landing view was shown at boot, before the client had read its storage

// What the client library stores and takes up: its session under "sb-<project>-auth-token" (with a PKCE
// verifier beside it), and a session or an error coming back in the address from Google or an e-mail link.
const STORED_SESSION_RE = /^sb-.+-auth-token/;
const RETURNED_SESSION_RE = /[?#&](access_token|refresh_token|code|error|error_description)=/;

const CONFIG_WARNING = 'Falta configurar Supabase: abre index.html y rellena SUPABASE_URL y SUPABASE_ANON_KEY en el bloque CONFIG.';
const CLIENT_MISSING = 'No se pudo cargar el cliente de Supabase. Revisa tu conexión y recarga la página.';

const PANEL_PARTS = ['auth-form', 'oauth-block', 'auth-tabs', 'auth-home', 'phone-form', 'otp-form', 'name-form'];
const PANELS = {
  main: { show: ['auth-form', 'oauth-block', 'auth-tabs', 'auth-home'] },
  phone: {
    show: ['phone-form', 'auth-home'],
    title: 'Inicia sesión o regístrate con tu teléfono',
    sub: 'Te enviaremos un código de verificación por WhatsApp.',
    focus: 'phone-number',
  },
  otp: { show: ['otp-form', 'auth-home'] },
  name: {
    show: ['name-form'],
    title: '¿Cómo te llamas?',
    sub: 'Así aparecerá tu nombre en Ardil IA.',
    focus: 'phone-name',
  },
};

function showPanel(name) {
  const p = PANELS[name];
  for (const id of PANEL_PARTS) document.getElementById(id).hidden = !p.show.includes(id);
  if (name !== 'otp') stopResendCooldown();
  if (name === 'main') {
    $('#auth-sub').textContent = 'Tus chats se guardan en tu cuenta.';
    setAuthMode(authMode);
  } else {
    showNotice();
  }
  if (p.title) {
    $('#auth-title').textContent = p.title;
    $('#auth-sub').textContent = p.sub;
  }
  if (p.focus) document.getElementById(p.focus).focus();
}

function applyConfigWarning() {
  if (configured && !clientMissing) return;
  showNotice(configured ? CLIENT_MISSING : CONFIG_WARNING, configured ? 'error' : 'warn');
  for (const id of ['auth-submit', 'btn-google', 'btn-phone']) document.getElementById(id).disabled = true;
}

/** A name from the metadata, trimmed; empty when there is none. */
function metaName(u) {
  const md = (u && u.user_metadata) || {};
  return [md.display_name, md.full_name, md.name].map((v) => String(v ?? '').trim()).find(Boolean) || '';
}

function needsName(u) {
  return Boolean(u && u.phone) && !u.email && !metaName(u);
}

function gateSession(session) {
  if (needsName(session.user)) {
    if (namePending) return;
    namePending = session;
    $('#app-view').hidden = true;
    hideLanding();
    $('#auth-view').hidden = false;
    $('#phone-name').value = '';
    showPanel('name');
    return;
  }
  enterApp(session);
}

async function enterApp(session) {
  const u = session.user;
  user = u;
  hideLanding();
  $('#auth-view').hidden = true;
  $('#app-view').hidden = false;
  setModelLabel();
  await loadProfile();
  if (user !== u) return; // signed out or another user meanwhile
  await loadConversations();
  if (user !== u) return;
  newChat();
}

function shownPhone(phone) {
  return phone ? '+' + String(phone).replace(/^\+/, '') : '';
}

async function loadProfile() {
  const u = user;
  if (!u) return;
  const fallback = metaName(u) || (u.email || '').split('@')[0] || 'Usuario';
  let row = null;
  try {
    const read = await sb.from('profiles').select('*').eq('id', u.id).maybeSingle();
    if (!read.error && !read.data) {
      const made = await sb.from('profiles')
        .upsert({ id: u.id, email: u.email, display_name: fallback })
        .select()
        .single();
      if (!made.error) row = made.data;
    } else if (!read.error) {
      row = read.data;
    }
  } catch (err) {
    console.warn('[perfil]', err);
  }
  if (user !== u) return;
  profile = row || { id: u.id, email: u.email ?? null, display_name: fallback };
  const shown = String(profile.display_name || '').trim() || fallback;
  $('#user-name').textContent = shown;
  $('#user-email').textContent = u.email || shownPhone(u.phone);
  $('#user-avatar').textContent = ([...shown][0] || 'U').toUpperCase();
}

function resetUserBlock() {
  $('#user-name').textContent = 'Usuario';
  $('#user-email').textContent = '';
  $('#user-avatar').textContent = 'U';
}

function showAuth() {
  const overlay = document.getElementById('set-overlay');
  if (overlay) overlay.hidden = true;
  closePopover();
  closeSources();
  closeVoiceMode();
  ttsStop();
  dictAbort();
  user = null;
  profile = null;
  namePending = null;
  conversations = [];
  messages = [];
  currentId = null;
  $('#app-view').hidden = true;
  closeSidebarMobile();
  resetUserBlock();
  $('#auth-password').value = '';
  $('#btn-google').disabled = false;
  syncPhoneButton();
  syncPasskeyUI();
  pending = null;
  showPanel('main');
  applyConfigWarning();
  showLanding();
}

async function logout() {
  closePopover();
  if (!sb) return;
  try {
    const { error } = await sb.auth.signOut();
    if (error) throw error;
    // The "SIGNED_OUT" event brings back the landing view.
  } catch (err) {
    console.warn('[sesión]', err);
    toast('No se pudo cerrar la sesión.');
  }
}

async function cancelName() {
  if (!sb) return;
  namePending = null;
  await logout();
}

/** Whether the client may find a session at boot; when unsure, it may. */
function sessionMayExist() {
  if (RETURNED_SESSION_RE.test(location.search) || RETURNED_SESSION_RE.test(location.hash)) return true;
  try {
    for (let i = 0; i < localStorage.length; i += 1) {
      if (STORED_SESSION_RE.test(localStorage.key(i) || '')) return true;
    }
    return false;
  } catch {
    return true;
  }
}

async function init() {
  setAuthMode('login');
  if (!configured) { showAuth(); return; }
  if (typeof supabase === 'undefined' || typeof supabase.createClient !== 'function') {
    clientMissing = true;
    showAuth();
    return;
  }
  // Nothing to restore: the landing view need not wait for the client to start and read its storage. The
  // client's own answer ("INITIAL_SESSION" and getSession without a session) then changes nothing, so a
  // visitor who has already moved on to the sign-in card stays there.
  if (!sessionMayExist()) {
    showAuth();
    bootSignedOut = true;
  }
  sb = supabase.createClient(CONFIG.SUPABASE_URL, CONFIG.SUPABASE_ANON_KEY, {
    auth: {
      persistSession: true,
      autoRefreshToken: true,
      detectSessionInUrl: true,
      experimental: { passkey: true },
    },
  });
  syncPasskeyUI();
  // No client call inside the callback: the client holds a lock while it reports the event.
  sb.auth.onAuthStateChange((event, session) => {
    setTimeout(() => {
      if (event === 'SIGNED_OUT' || !session) {
        if (!(bootSignedOut && event === 'INITIAL_SESSION')) showAuth();
      } else if ((event === 'SIGNED_IN' || event === 'INITIAL_SESSION') && (!user || user.id !== session.user.id)) gateSession(session);
    }, 0);
  });
  let session = null;
  try {
    const { data } = await sb.auth.getSession();
    session = data && data.session;
  } catch (err) {
    console.warn('[sesión]', err);
  }
  if (!session) {
    if (!bootSignedOut) showAuth();
  } else if (!user) {
    gateSession(session);
  }
}
