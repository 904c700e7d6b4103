// The chat view's frame: the model button's label, the user button's menu, and collapsing the sidebar
// (pushed aside on wide screens, a drawer over the chat at 800 pixels and below).
/* global $, getModel, openPopover, popEntry, logout, openSettings */
/* exported setModelLabel, closeSidebarMobile, isNarrow */

const NARROW = window.matchMedia('(max-width: 800px)');

function isNarrow() {
  return NARROW.matches;
}

function setModelLabel() {
  $('#model-name').textContent = getModel().name;
}

function closeSidebarMobile() {
  document.body.classList.remove('sidebar-open');
}

function openUserMenu(anchor) {
  const html = popEntry('settings', 'Ajustes', { icon: 'settings' })
    + popEntry('logout', 'Cerrar sesión', { icon: 'logout', danger: true });
  openPopover(anchor, html, (act) => {
    if (act === 'settings') openSettings('general');
    else if (act === 'logout') logout();
  }, null, true);
}

// Clicks in the frame, by the id of the element clicked (or the nearest one above it that has an action).
const frameActions = {
  'btn-collapse': () => {
    if (isNarrow()) closeSidebarMobile();
    else document.body.classList.add('sidebar-collapsed');
  },
  'btn-open': () => {
    if (isNarrow()) document.body.classList.add('sidebar-open');
    else document.body.classList.remove('sidebar-collapsed');
  },
  overlay: closeSidebarMobile,
  'user-btn': (el, e) => {
    e.stopPropagation();
    openUserMenu(el);
  },
};

$('#app-view').addEventListener('click', (e) => {
  for (let el = e.target; el && el !== e.currentTarget; el = el.parentElement) {
    const act = frameActions[el.id];
    if (act) { act(el, e); return; }
  }
});
