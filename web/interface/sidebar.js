// The sidebar's own controls: the search box and both "Nuevo chat" buttons (collapsing and the drawer
// are the frame's). They join the frame's click table, so the app view keeps one click handler.
/* global $, frameActions, newChat, renderList, closeSidebarMobile */

function toggleSearch() {
  const box = $('#search-box');
  const field = $('#search-input');
  box.hidden = !box.hidden;
  if (!box.hidden) {
    field.focus();
    return;
  }
  field.value = '';
  renderList();
}

Object.assign(frameActions, {
  'btn-search': toggleSearch,
  'btn-new': () => {
    newChat();
    closeSidebarMobile();
  },
  'btn-new2': () => newChat(),
});

$('#search-input').addEventListener('input', renderList);
