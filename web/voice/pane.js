// The "Voz" pane of the settings dialog: what this browser supports, the language, auto-read, the reading
// voice and speed, sending at the end of a dictation, and a sample to hear. Each opening of the dialog
// fills it from `voiceCfg`; every change is applied and stored at once.
/* global $, esc, attr, toast, hasTTS, SR, voiceCfg, saveVoiceCfg, VOICE_LANGS, voiceSample, setAutoRead,
   unlockTTS, ttsPlay, ttsReason, vcSyncLang, inVoiceFamily */
/* exported fillVoiceSettings, fillVoiceSelect */

function showRate() {
  $('#vs-rate-val').textContent = voiceCfg.rate.toFixed(1) + '×';
}

function fillVoiceSelect() {
  const sel = $('#vs-voice');
  if (!hasTTS) {
    sel.innerHTML = '<option value="">No disponible</option>';
    sel.disabled = true;
    return;
  }
  let voices = [];
  try { voices = speechSynthesis.getVoices() || []; } catch { voices = []; }
  const listed = voices.filter(inVoiceFamily);
  sel.innerHTML = '<option value="">Automática (recomendada)</option>'
    + listed.map((v) => `<option value="${attr(v.voiceURI)}">${esc(v.name)} (${esc(v.lang)})</option>`).join('');
  sel.value = listed.some((v) => v.voiceURI === voiceCfg.voice) ? voiceCfg.voice : '';
  sel.disabled = false;
}

function statusRow(name, ok) {
  return `<li class="${ok ? 'ok' : 'no'}"><span class="vs-dot" aria-hidden="true"></span><span>${esc(name)}</span>`
    + `<span class="vs-verdict">${ok ? 'Disponible' : 'No disponible'}</span></li>`;
}

function bindVoicePane(pane) {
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

function fillVoiceSettings() {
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

bindVoicePane($('#pane-voice'));
if (hasTTS && typeof speechSynthesis.addEventListener === 'function') {
  speechSynthesis.addEventListener('voiceschanged', fillVoiceSelect);
}
