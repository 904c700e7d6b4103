// The settings dialog: opening and closing (Escape, the backdrop, focus given back), the tabs, the message
// lines of every pane, the General pane (autocorrection, theme and accent with the browser's bar colour)
// and the Datos pane (export of every chat to a JSON file, deletion of every chat in batches).
/* global $, sb, user, profile, store, conversations:writable, closePopover, fillAccount, newChat, syncPasskeyUI, loadPasskeys, autoFixOn,
   fillVoiceSettings */
/* exported openSettings, closeSettings, showSetTab, setMsg, applyTheme, refreshAppearance, fetchAll */

const FETCH_PAGE = 1000;
const DELETE_BATCH = 100;
const EXPORT_URL_LIFETIME_MS = 2000;

let setLastFocus = null;

function setMsg(el, text, kind = 'error') {
  if (!text) { el.hidden = true; el.textContent = ''; return; }
  el.className = 'notice set-msg ' + kind;
  el.textContent = text;
  el.hidden = false;
}

function showSetTab(name) {
  for (const t of document.querySelectorAll('.set-tab')) t.setAttribute('aria-selected', String(t.dataset.tab === name));
  for (const p of document.querySelectorAll('.set-pane')) p.hidden = p.id !== 'pane-' + name;
  $('.set-body').scrollTop = 0;
}

function openSettings(tab = 'general') {
  if (!user) return;
  closePopover();
  setLastFocus = document.activeElement;
  fillAccount();
  refreshAppearance();
  fillVoiceSettings();
  for (const m of document.querySelectorAll('.set-msg')) setMsg(m, '');
  for (const id of ['pw-current', 'pw-new', 'pw-new2']) document.getElementById(id).value = '';
  $('#set-overlay').hidden = false;
  showSetTab(tab);
  syncPasskeyUI();
  loadPasskeys();
  $('#set-close').focus({ preventScroll: true });
}

function closeSettings() {
  $('#set-overlay').hidden = true;
  const back = setLastFocus;
  setLastFocus = null;
  if (back && back.isConnected && typeof back.focus === 'function' && back !== document.body) {
    back.focus({ preventScroll: true });
  }
}

//= == General =====================================================================================

const DARK_SCHEME = window.matchMedia('(prefers-color-scheme: dark)');

// Read as stored, like the early script in the head: a value no control offers shows as light and blue.
function storedTheme() {
  return store.get('ardil.theme') || 'system';
}

function storedAccent() {
  return store.get('ardil.accent') || 'blue';
}

function applyTheme() {
  const theme = storedTheme();
  const dark = theme === 'dark' || (theme === 'system' && DARK_SCHEME.matches);
  const root = document.documentElement;
  root.setAttribute('data-theme', dark ? 'dark' : 'light');
  root.setAttribute('data-accent', storedAccent());
  const meta = document.querySelector('meta[name="theme-color"]');
  if (meta) meta.setAttribute('content', getComputedStyle(root).getPropertyValue('--bg').trim() || '#ffffff');
}

function refreshAppearance() {
  const theme = storedTheme();
  const accent = storedAccent();
  for (const b of document.querySelectorAll('#theme-seg [data-theme]')) b.setAttribute('aria-pressed', String(b.dataset.theme === theme));
  for (const b of document.querySelectorAll('#accent-row [data-accent]')) b.setAttribute('aria-pressed', String(b.dataset.accent === accent));
}

//= == Datos =======================================================================================

/** Every row of a table, read in pages of FETCH_PAGE; the first error aborts the whole read. */
async function fetchAll(table, columns, order, onPage) {
  const rows = [];
  for (let from = 0; ; from += FETCH_PAGE) {
    let q = sb.from(table).select(columns);
    for (const col of order) q = q.order(col, { ascending: true });
    const { data, error } = await q.range(from, from + FETCH_PAGE - 1);
    if (error) throw error;
    if (!data) break;
    for (const r of data) rows.push(r);
    if (onPage) onPage(rows.length);
    if (data.length < FETCH_PAGE) break;
  }
  return rows;
}

/** The file's record: conversations by last activity, each with its messages in the order they were sent. */
function exportRecord(convs, msgs, now) {
  const byConv = new Map(convs.map((c) => [c.id, []]));
  for (const m of msgs) {
    const list = byConv.get(m.conversation_id);
    if (list) list.push({ role: m.role, content: m.content, model: m.model, created_at: m.created_at });
  }
  return {
    exported_at: now.toISOString(),
    account: {
      name: (profile && profile.display_name) || null,
      email: (user && user.email) || null,
    },
    conversations: convs.map((c) => ({ title: c.title, model: c.model, updated_at: c.updated_at, messages: byConv.get(c.id) })),
  };
}

function downloadJson(text, name) {
  const url = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), EXPORT_URL_LIFETIME_MS);
}

async function exportChats() {
  const btn = $('#btn-export');
  const msg = $('#msg-data');
  btn.disabled = true;
  setMsg(msg, '');
  try {
    const convs = await fetchAll('conversations', '*', ['updated_at', 'id']);
    const msgs = await fetchAll('messages', 'conversation_id,role,content,model,created_at', ['created_at', 'id'],
      (n) => setMsg(msg, `Leyendo tus mensajes… ${n}`, 'warn'));
    const now = new Date();
    const text = JSON.stringify(exportRecord(convs, msgs, now), null, 2);
    downloadJson(text, `ardil-chats-${now.toISOString().slice(0, 10)}.json`);
    setMsg(msg, `Exportados ${convs.length} chats.`, 'ok');
  } catch (err) {
    console.warn('[datos] exportar:', err);
    setMsg(msg, 'No se pudieron exportar tus chats.');
  } finally {
    btn.disabled = false;
  }
}

async function deleteAllChats() {
  if (!window.confirm('¿Eliminar TODOS tus chats? Esta acción no se puede deshacer.')) return;
  const btn = $('#btn-delete-all');
  const msg = $('#msg-data');
  btn.disabled = true;
  setMsg(msg, '');
  try {
    const ids = (await fetchAll('conversations', 'id', ['id'])).map((r) => r.id);
    for (let i = 0; i < ids.length; i += DELETE_BATCH) {
      setMsg(msg, `Eliminando chats… ${i} de ${ids.length}`, 'warn');
      const { error } = await sb.from('conversations').delete().in('id', ids.slice(i, i + DELETE_BATCH));
      if (error) throw error;
    }
    conversations = [];
    newChat();
    setMsg(msg, ids.length ? 'Se eliminaron todos tus chats.' : 'No tenías chats que eliminar.', 'ok');
  } catch (err) {
    console.warn('[datos] eliminar:', err);
    setMsg(msg, 'No se pudieron eliminar todos los chats.');
  } finally {
    btn.disabled = false;
    // The new chat behind the dialog takes the focus; while the dialog is open it belongs here.
    if (!$('#set-overlay').hidden && !$('#set-overlay').contains(document.activeElement)) btn.focus({ preventScroll: true });
  }
}

//= == Wiring ======================================================================================

const overlay = $('#set-overlay');
// A press that starts inside the dialog and ends on the backdrop is not a click on the backdrop.
overlay.addEventListener('mousedown', (e) => {
  if (e.target !== overlay) return;
  e.preventDefault(); // the press would otherwise take the focus given back to the page
  closeSettings();
});
overlay.addEventListener('click', (e) => {
  const tab = e.target.closest('.set-tab');
  if (tab) { showSetTab(tab.dataset.tab); return; }
  const theme = e.target.closest('#theme-seg [data-theme]');
  if (theme) {
    store.set('ardil.theme', theme.dataset.theme);
    applyTheme();
    refreshAppearance();
    return;
  }
  const swatch = e.target.closest('#accent-row [data-accent]');
  if (swatch) {
    store.set('ardil.accent', swatch.dataset.accent);
    applyTheme();
    refreshAppearance();
    return;
  }
  const b = e.target.closest('button[id]');
  if (b && !b.disabled && setActions[b.id]) setActions[b.id]();
});
const setActions = {
  'set-close': closeSettings,
  'btn-export': exportChats,
  'btn-delete-all': deleteAllChats,
};

$('#set-autofix').checked = autoFixOn();
$('#set-autofix').addEventListener('change', (e) => store.set('ardil.autofix', e.target.checked ? '1' : '0'));

if (typeof DARK_SCHEME.addEventListener === 'function') DARK_SCHEME.addEventListener('change', applyTheme);
applyTheme();
