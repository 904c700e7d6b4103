// The "Voz" pane of the settings dialog: what this browser supports, the language, auto-read, the reading
// voice and speed, sending at the end of a dictation, and a sample to hear. Its markup is written into the
// dialog's `pane-voice` the first time it is filled; each opening of the dialog fills it from `voiceCfg`.
/* global $, esc, attr, toast, hasTTS, SR, voiceCfg, saveVoiceCfg, VOICE_LANGS, voiceSample, setAutoRead,
   unlockTTS, ttsPlay, ttsReason, vcSyncLang */
/* exported fillVoiceSettings, fillVoiceSelect, voicePaneHtml */

const VOICE_PANE_HTML = `
<h2 class="vs-title">Voz</h2>
<p class="vs-lead">Habla con Ardil IA y escucha sus respuestas con las funciones de voz de tu navegador.</p>
<section class="vs-section" aria-labelledby="vs-status-title">
  <h3 id="vs-status-title" class="vs-sub">Compatibilidad de este navegador</h3>
  <ul id="vs-status" class="vs-status"></ul>
</section>
<div class="vs-row"><div class="vs-text"><span class="vs-label">Idioma</span><span class="vs-help">Para dictar y para leer en voz alta.</span></div>
  <select id="vs-lang" class="vs-select" aria-label="Idioma de voz"></select></div>
<div class="vs-row"><div class="vs-text"><span class="vs-label">Leer respuestas automáticamente</span><span class="vs-help">Ardil IA dirá en voz alta cada respuesta nueva.</span></div>
  <label class="switch"><input type="checkbox" id="vs-auto" aria-label="Leer respuestas automáticamente"><span class="track"></span></label></div>
<div class="vs-row"><div class="vs-text"><span class="vs-label">Voz</span><span class="vs-help">Las voces disponibles dependen de tu dispositivo.</span></div>
  <select id="vs-voice" class="vs-select" aria-label="Voz de lectura"></select></div>
<div class="vs-row"><div class="vs-text"><span class="vs-label">Velocidad</span><span id="vs-rate-val" class="vs-help">1.0×</span></div>
  <input type="range" id="vs-rate" class="vs-range" min="0.7" max="1.5" step="0.1" value="1" aria-label="Velocidad de lectura"></div>
<div class="vs-row"><div class="vs-text"><span class="vs-label">Enviar al terminar de dictar</span><span class="vs-help">Con el micrófono del cuadro de texto.</span></div>
  <label class="switch"><input type="checkbox" id="vs-autosend" aria-label="Enviar al terminar de dictar"><span class="track"></span></label></div>
<div class="vs-row"><div class="vs-text"><span class="vs-label">Probar voz</span><span class="vs-help">Escucha cómo suena la lectura.</span></div>
  <button type="button" id="vs-test" class="btn-sm">Probar</button></div>
<p class="vs-note">El audio del micrófono lo procesa el servicio de voz de tu navegador (por ejemplo, Google en Chrome o Apple en Safari). Ardil IA solo recibe el texto reconocido y no guarda el audio.</p>`;

function voicePaneHtml() {
  return VOICE_PANE_HTML;
}

function showRate() {
  const el = document.getElementById('vs-rate-val');
  if (el) el.textContent = voiceCfg.rate.toFixed(1) + '×';
}

function voiceLangFamily(v) {
  return String(v.lang || '').replace('_', '-').toLowerCase().startsWith(voiceCfg.lang.slice(0, 2).toLowerCase());
}

function fillVoiceSelect() {
  const sel = document.getElementById('vs-voice');
  if (!sel) return;
  if (!hasTTS) {
    sel.innerHTML = '<option value="">No disponible</option>';
    sel.disabled = true;
    return;
  }
  let voices = [];
  try { voices = speechSynthesis.getVoices() || []; } catch { voices = []; }
  const listed = voices.filter(voiceLangFamily);
  sel.innerHTML = '<option value="">Automática (recomendada)</option>'
    + listed.map((v) => `<option value="${attr(v.voiceURI)}">${esc(v.name)} (${esc(v.lang)})</option>`).join('');
  sel.value = listed.some((v) => v.voiceURI === voiceCfg.voice) ? voiceCfg.voice : '';
  sel.disabled = false;
}

function statusRow(name, ok) {
  return `<li class="${ok ? 'ok' : 'no'}"><span class="vs-dot" aria-hidden="true"></span><span>${esc(name)}</span>`
    + `<span class="vs-verdict">${ok ? 'Disponible' : 'No disponible'}</span></li>`;
}

function mountVoicePane(pane) {
  pane.innerHTML = VOICE_PANE_HTML;
  pane.addEventListener('change', (e) => {
    const id = e.target.id;
    if (id === 'vs-lang') {
      voiceCfg.lang = e.target.value;
      voiceCfg.voice = '';
      saveVoiceCfg();
      fillVoiceSelect();
      vcSyncLang();
    } else if (id === 'vs-voice') {
      voiceCfg.voice = e.target.value;
      saveVoiceCfg();
    } else if (id === 'vs-auto') {
      setAutoRead(e.target.checked);
    } else if (id === 'vs-autosend') {
      voiceCfg.autosend = e.target.checked;
      saveVoiceCfg();
    }
  });
  pane.addEventListener('input', (e) => {
    if (e.target.id !== 'vs-rate') return;
    voiceCfg.rate = Number(e.target.value);
    showRate();
    saveVoiceCfg();
  });
  pane.addEventListener('click', (e) => {
    if (!e.target.closest('#vs-test')) return;
    if (!hasTTS) { toast(ttsReason()); return; }
    unlockTTS();
    ttsPlay(voiceSample());
  });
}

/** Fills the pane from `voiceCfg` (writing its markup into `pane-voice` the first time). */
function fillVoiceSettings() {
  const pane = document.getElementById('pane-voice');
  if (!pane) return;
  if (!document.getElementById('vs-lang')) mountVoicePane(pane);
  const lang = $('#vs-lang');
  lang.innerHTML = VOICE_LANGS.map(([code, label]) => `<option value="${attr(code)}">${esc(label)}</option>`).join('');
  lang.value = voiceCfg.lang;
  lang.disabled = false;
  $('#vs-auto').checked = voiceCfg.auto;
  $('#vs-autosend').checked = voiceCfg.autosend;
  $('#vs-rate').value = String(voiceCfg.rate);
  showRate();
  $('#vs-auto').disabled = !hasTTS;
  $('#vs-rate').disabled = !hasTTS;
  $('#vs-test').disabled = !hasTTS;
  $('#vs-autosend').disabled = !SR;
  fillVoiceSelect();
  $('#vs-status').innerHTML = statusRow('Conexión segura (HTTPS)', window.isSecureContext)
    + statusRow('Reconocimiento de voz (micrófono)', Boolean(SR))
    + statusRow('Lectura en voz alta', hasTTS);
}

if (hasTTS && typeof speechSynthesis.addEventListener === 'function') {
  speechSynthesis.addEventListener('voiceschanged', fillVoiceSelect);
}
