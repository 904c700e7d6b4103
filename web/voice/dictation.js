// Dictation: the composer's microphone button, one recognition written live after what was typed, sent at
// once when the setting asks for it; also why recognition may be unavailable and the Spanish sentence for
// each recognition error, which the voice conversation shares.
/* global $, icon, toast, SR, imageMode, autosize, voiceCfg, voice, ttsStop, unlockTTS */
/* exported dict, MIC_LABEL, setMic, startDictation, dictAbort, sttReason, srErrorMessage, newRecognizer, heardOf */

const DICT_ERROR_MS = 3500;
const DICT_START_FAILED = 'No se pudo iniciar el micrófono.';
const DICT_NOTHING_HEARD = 'No te he oído. Pulsa el micrófono y vuelve a intentarlo.';

const MIC_LABEL = {
  idle: 'Dictar mensaje por voz',
  off: 'Dictar mensaje por voz',
  listening: 'Detener dictado',
  processing: 'Procesando voz',
  error: 'Error de micrófono. Toca para reintentar',
};
const MIC_ICON = { idle: 'mic', off: 'mic', listening: 'stop', error: 'alert' };

const dict = { rec: null, state: 'idle', base: '', heard: '', err: null };

function sttReason() {
  if (!window.isSecureContext) return 'El micrófono solo funciona en una conexión segura (HTTPS).';
  if (SR) return '';
  if (/firefox/i.test(navigator.userAgent)) return 'Firefox no admite el reconocimiento de voz. Usa Chrome, Edge o Safari.';
  return 'Tu navegador no admite el reconocimiento de voz. Usa Chrome o Edge (Android y ordenador) o Safari (iPhone y iPad).';
}

function srErrorMessage(code) {
  const host = location.hostname || 'este sitio';
  switch (code) {
    case 'not-allowed': return `Permiso de micrófono denegado. Actívalo para ${host} en los ajustes del navegador y vuelve a intentarlo.`;
    case 'service-not-allowed': return 'El navegador no permite el reconocimiento de voz. En iPhone activa Dictado y Siri en Ajustes; en otros dispositivos revisa los permisos del micrófono.';
    case 'audio-capture': return 'No se detecta ningún micrófono. Conecta uno o revisa los permisos.';
    case 'network': return 'El reconocimiento de voz necesita conexión a internet.';
    case 'language-not-supported': return 'Tu navegador no admite el reconocimiento de voz en este idioma. Cámbialo en Ajustes → Voz.';
    case 'no-speech': return 'No te he oído.';
    default: return `Error de reconocimiento de voz (${code}).`;
  }
}

/** A recognizer for one utterance in the chosen language, reporting what it hears as it goes. */
function newRecognizer() {
  const rec = new SR();
  rec.lang = voiceCfg.lang;
  rec.interimResults = true;
  rec.continuous = false; // it ends by itself after a pause
  rec.maxAlternatives = 1;
  return rec;
}

/** Everything an event's results hold so far (final and interim), white space collapsed. */
function heardOf(e, sep) {
  const parts = [];
  for (let i = 0; i < e.results.length; i += 1) parts.push(e.results[i][0] ? e.results[i][0].transcript : '');
  return parts.join(sep).replace(/\s+/g, ' ').trim();
}

function setMic(state) {
  dict.state = state;
  const b = $('#mic-btn');
  b.dataset.state = state;
  b.innerHTML = state === 'processing' ? '<span class="mic-spin" aria-hidden="true"></span>' : icon(MIC_ICON[state]);
  b.setAttribute('aria-label', MIC_LABEL[state]);
  b.title = MIC_LABEL[state];
  b.setAttribute('aria-pressed', state === 'listening' ? 'true' : 'false');
  let ph = 'Pregunta a Ardil IA';
  if (state === 'listening') ph = 'Escuchando… habla ahora';
  else if (imageMode) ph = 'Describe la imagen que quieres crear';
  $('#input').placeholder = ph;
}

function micErrorFor(ms) {
  setMic('error');
  setTimeout(() => { if (dict.state === 'error') setMic('idle'); }, ms);
}

function dictEnded() {
  dict.rec = null;
  if (dict.err && dict.err !== 'aborted' && dict.err !== 'no-speech') {
    micErrorFor(DICT_ERROR_MS);
    toast(srErrorMessage(dict.err));
    return;
  }
  setMic('idle');
  if (!dict.heard) { toast(DICT_NOTHING_HEARD); return; }
  if (voiceCfg.autosend) $('#composer').requestSubmit();
  else $('#input').focus();
}

function startDictation() {
  ttsStop();
  unlockTTS();
  const input = $('#input');
  const rec = newRecognizer();
  dict.rec = rec;
  dict.base = input.value.trim();
  dict.heard = '';
  dict.err = null;
  rec.onstart = () => { if (dict.rec === rec) setMic('listening'); };
  rec.onresult = (e) => {
    if (dict.rec !== rec) return;
    dict.heard = heardOf(e, '');
    input.value = dict.base ? dict.base + ' ' + dict.heard : dict.heard;
    autosize();
  };
  rec.onerror = (e) => { if (dict.rec === rec) dict.err = e.error; };
  rec.onend = () => { if (dict.rec === rec) dictEnded(); };
  try {
    rec.start();
  } catch (err) {
    console.warn('[dictado]', err);
    dict.rec = null;
    micErrorFor(DICT_ERROR_MS);
    toast(DICT_START_FAILED);
    return;
  }
  setMic('listening');
}

function dictAbort() {
  const rec = dict.rec;
  if (!rec) return;
  dict.rec = null; // its late events are ignored from here on
  try { rec.abort(); } catch { /* already ended */ }
  setMic('idle');
}

$('#mic-btn').addEventListener('click', () => {
  const reason = sttReason();
  if (reason) { toast(reason); return; }
  if (voice.active || dict.state === 'processing') return;
  if (dict.state === 'listening' && dict.rec) {
    setMic('processing');
    try { dict.rec.stop(); } catch { dictAbort(); }
    return;
  }
  startDictation();
});
