// The top bar's model selector and the chat view's Escape key, which closes whatever floats over the chat
// (the pop-over closes itself; the sources panel, the settings dialog and the voice view when open).
/* global CONFIG, modelId:writable, store, frameActions, openPopover, popEntry, setModelLabel, closeSettings,
   srcMsgId, closeSources, voice, closeVoiceMode -- defined in the chat, settings and voice files */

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
  if (voice.active) closeVoiceMode();
});
