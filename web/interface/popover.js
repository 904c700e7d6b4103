// The one shared pop-over menu: placed next to its opener, closed by a choice, an outside click, Escape,
// a resize, or another menu opening. Every menu of the page (model, user, attach, chat options) uses it.
/* global $, esc, attr, icon */
/* exported openPopover, closePopover, popEntry */

const POPOVER_MARGIN = 8; // closest distance to the window's edges
const POPOVER_GAP = 6; // distance from the anchor

let popoverClose = null;

function closePopover() {
  const el = document.getElementById('popover');
  if (!el) return;
  el.remove();
  const cb = popoverClose;
  popoverClose = null;
  if (cb) cb();
}

/**
 * Shows a menu of `html` entries (buttons with data-act) next to `anchor`; `onPick(act)` runs after it has
 * closed. Openers stop their click from reaching the page, or the outside-click rule would close it at once.
 */
function openPopover(anchor, html, onPick, onClose, above) {
  closePopover();
  const pop = document.createElement('div');
  pop.className = 'popover';
  pop.id = 'popover';
  pop.setAttribute('role', 'menu');
  pop.innerHTML = html;
  document.body.appendChild(pop);

  const r = anchor.getBoundingClientRect();
  const w = pop.offsetWidth;
  const h = pop.offsetHeight;
  const left = Math.min(Math.max(POPOVER_MARGIN, r.left), window.innerWidth - POPOVER_MARGIN - w);
  let top = above ? r.top - POPOVER_GAP - h : r.bottom + POPOVER_GAP;
  if (top + h > window.innerHeight - POPOVER_MARGIN) top = Math.max(POPOVER_MARGIN, r.top - POPOVER_GAP - h);
  pop.style.left = left + 'px';
  pop.style.top = top + 'px';

  pop.addEventListener('click', (e) => {
    e.stopPropagation();
    const b = e.target.closest('[data-act]');
    if (!b || !pop.contains(b) || b.disabled) return;
    closePopover();
    onPick(b.dataset.act);
  });
  popoverClose = onClose || null;
}

/** One menu entry: icon, label, an optional small second line, an optional trailing icon. */
function popEntry(act, label, opts = {}) {
  const cls = opts.danger ? ' class="danger"' : '';
  const dis = opts.disabled ? ' disabled' : '';
  const sub = opts.sub ? `<span class="pop-sub">${esc(opts.sub)}</span>` : '';
  return `<button type="button" role="menuitem" data-act="${attr(act)}"${cls}${dis}>`
    + (opts.icon ? icon(opts.icon) : '')
    + `<span class="pop-text"><span>${esc(label)}</span>${sub}</span>`
    + (opts.end ? icon(opts.end) : '')
    + '</button>';
}

document.addEventListener('click', (e) => {
  const pop = document.getElementById('popover');
  if (pop && !pop.contains(e.target)) closePopover();
});
document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape') closePopover();
});
window.addEventListener('resize', () => closePopover());
