// The user's conversations: loading and drawing the sidebar list with its search filter, the empty new
// chat and its greeting, opening a stored chat, the automatic title, and each chat's menu with rename and
// delete.
/* global $, esc, attr, icon, toast, sb, profile, conversations:writable, currentId:writable,
   messages:writable, loadingConv:writable, lastFailed:writable, renderMessages, scrollDown, openPopover,
   popEntry, closeSidebarMobile, callPart */
/* exported loadConversations, renderList, setGreeting, newChat, openConversation, makeTitle, openChatMenu,
   startRename, deleteConversation, CONV_FIELDS, MSG_FIELDS */

const CONV_FIELDS = 'id,title,model,updated_at';
const MSG_FIELDS = 'id,role,content,model,created_at,metadata';
const CONV_LIST_MAX = 200;
const TITLE_MAX = 48;
const RENAME_MAX = 120;

// The chat whose options menu is open: redraws of the list keep its row marked.
let menuChatId = null;

async function loadConversations() {
  let res;
  try {
    res = await sb.from('conversations').select(CONV_FIELDS).order('updated_at', { ascending: false }).limit(CONV_LIST_MAX);
  } catch (err) {
    res = { error: err };
  }
  if (res.error) {
    console.warn('[chats]', res.error);
    toast('No se pudieron cargar tus chats.');
    return;
  }
  conversations = res.data || [];
  renderList();
}

function chatFilter() {
  const box = $('#search-input');
  return box ? box.value.trim().toLowerCase() : '';
}

function renderList() {
  const list = $('#chat-list');
  if (!list) return;
  const f = chatFilter();
  const shown = f ? conversations.filter((c) => String(c.title ?? '').toLowerCase().includes(f)) : conversations;
  if (!shown.length) {
    list.innerHTML = `<div class="list-empty">${f ? 'Ningún chat coincide.' : 'Aún no tienes chats.'}</div>`;
    return;
  }
  list.innerHTML = shown.map((c) => {
    const cls = 'chat-item' + (c.id === currentId ? ' active' : '') + (c.id === menuChatId ? ' menu-open' : '');
    return `<div class="${cls}" data-id="${attr(c.id)}">`
      + `<button type="button" class="chat-open" title="${attr(c.title)}">${esc(c.title)}</button>`
      + `<button type="button" class="chat-more" aria-label="Opciones del chat" aria-haspopup="menu">${icon('dots')}</button>`
      + '</div>';
  }).join('');
}

function setGreeting() {
  const name = String((profile && profile.display_name) || '').trim().split(/\s+/)[0] || '';
  $('#empty-title').textContent = name ? `Hola, ${name}. ¿Qué creamos hoy?` : '¿Qué creamos hoy?';
}

function newChat() {
  callPart('ttsStop');
  setGreeting();
  currentId = null;
  messages = [];
  lastFailed = false;
  renderList();
  renderMessages();
  const input = $('#input');
  if (input) input.focus({ preventScroll: true });
}

async function openConversation(id) {
  if (id === currentId || loadingConv) return;
  loadingConv = true;
  let res;
  try {
    res = await sb.from('messages').select(MSG_FIELDS).eq('conversation_id', id).order('created_at', { ascending: true });
  } catch (err) {
    res = { error: err };
  }
  loadingConv = false;
  if (res.error) {
    console.warn('[chats]', res.error);
    toast('No se pudo abrir el chat.');
    return;
  }
  callPart('ttsStop');
  currentId = id;
  messages = res.data || [];
  lastFailed = false;
  renderList();
  renderMessages();
  scrollDown(true);
}

/** The title of a new chat from its first message: one line, at most 48 code units and "…". */
function makeTitle(text) {
  const t = String(text ?? '').replace(/\s+/g, ' ').trim();
  return t.length > TITLE_MAX ? t.slice(0, TITLE_MAX).trimEnd() + '…' : t;
}

function itemConversation(item) {
  return conversations.find((c) => c.id === item.dataset.id);
}

/** The list's row of chat `id` as drawn now (rows are replaced by every redraw), or null. */
function chatRow(id) {
  return [...$('#chat-list').querySelectorAll('.chat-item')].find((el) => el.dataset.id === id) || null;
}

function openChatMenu(item, anchor) {
  const html = popEntry('rename', 'Cambiar nombre', { icon: 'pencil' })
    + popEntry('delete', 'Eliminar', { icon: 'trash', danger: true });
  const id = item.dataset.id;
  // Opening closes any menu first, whose close runs before this one is marked (also the same chat's).
  openPopover(anchor, html, (act) => {
    const row = chatRow(id);
    if (act === 'delete') deleteConversation(id);
    else if (act === 'rename' && row) startRename(row);
  }, () => {
    menuChatId = null;
    chatRow(id)?.classList.remove('menu-open');
  });
  menuChatId = id;
  item.classList.add('menu-open');
}

function startRename(item) {
  const conv = itemConversation(item);
  if (!conv) return;
  const input = document.createElement('input');
  input.type = 'text';
  input.className = 'rename-input';
  input.value = conv.title;
  input.maxLength = RENAME_MAX;
  input.setAttribute('aria-label', 'Nombre del chat');
  item.replaceChildren(input);
  input.focus();
  input.select();

  // Enter, Escape and the loss of focus may each ask to end the edit (Enter is followed by a blur when
  // the list is redrawn); only the first request counts.
  let ended = false;
  const end = async (save) => {
    if (ended) return;
    ended = true;
    const title = input.value.trim();
    if (save && title && title !== conv.title) {
      let res;
      try {
        res = await sb.from('conversations').update({ title }).eq('id', conv.id);
      } catch (err) {
        res = { error: err };
      }
      if (res.error) {
        console.warn('[chats]', res.error);
        toast('No se pudo cambiar el nombre.');
      } else {
        conv.title = title;
      }
    }
    renderList();
  };
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') { e.preventDefault(); end(true); }
    else if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); end(false); }
  });
  input.addEventListener('blur', () => end(true));
}

async function deleteConversation(id) {
  const conv = conversations.find((c) => c.id === id);
  const title = conv ? conv.title : '';
  if (!window.confirm(`¿Eliminar el chat "${title}"? Esta acción no se puede deshacer.`)) return;
  let res;
  try {
    res = await sb.from('conversations').delete().eq('id', id);
  } catch (err) {
    res = { error: err };
  }
  if (res.error) {
    console.warn('[chats]', res.error);
    toast('No se pudo eliminar el chat.');
    return;
  }
  conversations = conversations.filter((c) => c.id !== id);
  if (id === currentId) newChat();
  else renderList();
}

$('#chat-list').addEventListener('click', (e) => {
  const item = e.target.closest('.chat-item');
  if (!item || !e.currentTarget.contains(item)) return;
  const more = e.target.closest('.chat-more');
  if (more && item.contains(more)) {
    e.stopPropagation(); // not an outside click for the menu it opens
    openChatMenu(item, more);
    return;
  }
  if (e.target.closest('.chat-open')) {
    openConversation(item.dataset.id);
    closeSidebarMobile();
  }
});
