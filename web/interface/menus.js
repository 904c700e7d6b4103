// The top bar's model selector and the chat view's Escape key, which closes whatever floats over the chat
// (the pop-over closes itself; the sources panel, the settings dialog and the voice view when open).
/* global CONFIG, modelId:writable, store, frameActions, openPopover, popEntry, setModelLabel, callPart, closeSettings,
   srcMsgId, closeSources, voice -- defined elsewhere when present; tested with typeof */

function openModelMenu(anchor) {
  const html = CONFIG.MODELS.map((m) => popEntry(m.id, m.name, {
    sub: m.endpoint ? m.description : 'Próximamente',
    disabled: !m.endpoint,
    end: m.id === modelId ? 'check' : undefined,
  })).join('');
  openPopover(anchor, html, (id) => {
    if (!CONFIG.MODELS.some((m) => m.id === id && m.endpoint)) return;
    modelId = id;
    store.set('ardil.model', id);
    setModelLabel();
  });
}

frameActions['model-btn'] = (el, e) => {
  e.stopPropagation(); // the opening click is not an outside click
  openModelMenu(el);
};

document.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape') return;
  if (srcMsgId != null) closeSources();
  const settings = document.getElementById('set-overlay');
  if (settings && !settings.hidden) closeSettings();
  if (typeof voice !== 'undefined' && voice && voice.active) callPart('closeVoiceMode');
});
