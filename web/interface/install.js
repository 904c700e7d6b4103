// The installable app: registering the service worker, the device tests, the two-step install card that
// phones are offered a few seconds after start, its quiet periods in "ardil.pwa", and the browser's own
// install-prompt events.
/* global $, store, esc, icon, toast */
/* exported pwaShouldShow, pwaStep1, pwaStep2, pwaCard, hidePwa, dismissPwa, isStandalone */

const PWA_KEY = 'ardil.pwa';
const PWA_INSTALLED = 'installed';
const PWA_DELAY_MS = 4000;
const PWA_QUIET_DAYS = 7;
const DAY_MS = 86400000;

const isIOS = /iPhone|iPad|iPod/i.test(navigator.userAgent)
  || (navigator.platform === 'MacIntel' && navigator.maxTouchPoints > 1); // an iPad asking for desktop pages
const isAndroid = /Android/i.test(navigator.userAgent);
// "?pwa" offers the card on any device, installed or dismissed, so that it can be tried on a computer.
const forcePwa = new URLSearchParams(location.search).has('pwa');

let deferredInstall = null; // the browser's postponed install prompt

function isStandalone() {
  return window.matchMedia('(display-mode: standalone)').matches || navigator.standalone === true;
}

function pwaShouldShow() {
  if (forcePwa) return true;
  if ((!isIOS && !isAndroid) || isStandalone()) return false;
  const kept = store.get(PWA_KEY);
  if (kept === PWA_INSTALLED) return false;
  // A value that is not a number counts as none: the comparison below is then false.
  return !(kept !== null && Date.now() - Number(kept) < PWA_QUIET_DAYS * DAY_MS);
}

function pwaButton(action, label, primary) {
  return `<button type="button" class="btn-sm${primary ? ' primary' : ''}" data-a="${action}">${label}</button>`;
}

/** The numbered steps; each item is markup made of this file's fixed texts. */
function pwaSteps(items) {
  return `<ol class="pwa-steps">${items.map((h) => `<li><span>${h}</span></li>`).join('')}</ol>`;
}

function pwaCard(title, text, extra, buttons) {
  const el = $('#pwa');
  // A step that replaces the one holding the focus hands it on, so a keyboard is not dropped on the page.
  const hadFocus = el.contains(document.activeElement);
  el.innerHTML = '<div class="pwa-top"><img src="logo.png" alt="">'
    + `<div><b id="pwa-title" class="pwa-title">${esc(title)}</b><p class="pwa-text">${esc(text)}</p></div></div>`
    + `${extra}<div class="pwa-actions">${buttons}</div>`;
  el.hidden = false;
  if (hadFocus) el.querySelector('.pwa-actions .primary')?.focus();
}

function hidePwa() {
  const el = $('#pwa');
  el.hidden = true;
  el.innerHTML = '';
}

/** Hides the card for `days` days: the stored start of the seven-day quiet period is moved back. */
function dismissPwa(days) {
  store.set(PWA_KEY, Date.now() - (PWA_QUIET_DAYS - days) * DAY_MS);
  hidePwa();
}

function pwaStep1() {
  pwaCard('Instala Ardil IA',
    '¿Quieres usar Ardil IA como una app en tu móvil? Se abre más rápido y a pantalla completa.',
    '', pwaButton('no', 'Ahora no') + pwaButton('yes', 'Sí, quiero', true));
}

function pwaStep2() {
  if (deferredInstall) {
    pwaCard('¿Añadir a la pantalla de inicio?', 'Se creará un icono de Ardil IA junto a tus otras apps.',
      '', pwaButton('cancel', 'Cancelar') + pwaButton('add', 'Añadir', true));
    return;
  }
  const steps = isIOS
    ? pwaSteps([
      `Toca el botón <b>Compartir</b> ${icon('share')} de la barra del navegador.`,
      'Desliza y toca <b>«Añadir a pantalla de inicio»</b>.',
      'Toca <b>«Añadir»</b> arriba a la derecha.',
    ])
    : pwaSteps([
      'Abre el menú <b>⋮</b> del navegador.',
      'Toca <b>«Instalar aplicación»</b> o <b>«Añadir a la pantalla de inicio»</b>.',
      'Confirma con <b>«Instalar»</b>.',
    ]);
  pwaCard('Añadir a la pantalla de inicio', isIOS ? 'En iPhone se hace desde el menú de Safari:' : 'Desde tu navegador:',
    steps, pwaButton('ok', 'Entendido', true));
}

async function pwaAdd(button) {
  const prompt = deferredInstall;
  if (!prompt) return;
  // The browser's prompt can be shown once; a second tap while it is open must not fall to the manual steps.
  button.disabled = true;
  try {
    await prompt.prompt();
    const choice = await prompt.userChoice;
    deferredInstall = null;
    if (choice?.outcome === 'accepted') hidePwa(); // "appinstalled" records the installation
    else dismissPwa(3);
  } catch {
    deferredInstall = null;
    pwaStep2();
  }
}

const PWA_ACTIONS = {
  no: () => dismissPwa(7),
  yes: () => pwaStep2(),
  cancel: () => dismissPwa(3),
  ok: () => dismissPwa(0),
  add: (b) => pwaAdd(b),
};

$('#pwa').addEventListener('click', (e) => {
  const b = e.target.closest('[data-a]');
  if (!b || !e.currentTarget.contains(b)) return;
  PWA_ACTIONS[b.dataset.a]?.(b);
});

window.addEventListener('beforeinstallprompt', (e) => {
  e.preventDefault(); // the card asks instead of the browser's own banner
  deferredInstall = e;
});

window.addEventListener('appinstalled', () => {
  store.set(PWA_KEY, PWA_INSTALLED);
  deferredInstall = null;
  hidePwa();
  toast('¡Ardil IA instalada!');
});

// Service workers need a secure origin; elsewhere (plain http, the desktop window's own scheme) the page
// simply has no offline start. A refused registration is not the user's concern.
if ('serviceWorker' in navigator && (location.protocol === 'https:' || location.hostname === 'localhost')) {
  window.addEventListener('load', () => {
    try {
      navigator.serviceWorker.register('sw.js').catch(() => {});
    } catch { /* no worker */ }
  });
}

setTimeout(() => { if (pwaShouldShow()) pwaStep1(); }, PWA_DELAY_MS);
