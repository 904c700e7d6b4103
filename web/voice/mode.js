// The voice conversation: a full-screen view that listens, sends what it heard as an ordinary chat turn,
// reads the reply aloud and listens again until the user leaves. Every asynchronous step is guarded: a
// listening attempt by its number (`vcSeq`), recognizer events by `voice.rec`, the watchdog by its recognizer.
/* global $, icon, toast, getModel, sending, lastFailed, sendMessage, closePopover, closeSidebarMobile,
   isNarrow, voiceCfg, tts, ttsReason, ttsStop, ttsHalt, ttsUI, ttsTogglePause, unlockTTS, sttReason,
   srErrorMessage, dictAbort, heardOf, newRecognizer */
/* exported voice, openVoiceMode, closeVoiceMode, vcSetState, vcSyncControls, vcShowReply, vcResume, vcSyncLang */

const VC_PAUSE_MS = 250; // Chrome needs a pause after an abort and a cancel before it listens again
const VC_WATCHDOG_MS = 5000;
const VC_RELISTEN_MS = 300;
const VC_SILENT_MAX = 3;

const VC_TEXT = {
  idle: 'Toca el círculo para hablar',
  listening: 'Te escucho…',
  thinking: 'Pensando…',
  speaking: 'Hablando… toca para interrumpir',
};
const VC_ERROR_DEFAULT = 'Ha ocurrido un error. Toca el círculo para reintentar.';
const VC_ICON = { idle: 'mic', listening: 'mic', speaking: 'wave', error: 'alert' };
const VC_ORB_LABEL = {
  idle: 'Toca para hablar',
  listening: 'Terminar de hablar',
  thinking: 'Pensando',
  speaking: 'Interrumpir y hablar',
  error: 'Toca para hablar',
};
const VC_PREPARING = 'Activando micrófono…';
const VC_SILENT_TEXT = 'No te he oído. Toca el círculo para hablar';
const VC_START_FAILED = 'No se pudo activar el reconocimiento de voz. Toca el círculo para reintentar.';
const VC_NEVER_STARTED = 'El navegador no pudo iniciar el reconocimiento de voz. Revisa el permiso del micrófono (icono del candado) y toca el círculo para reintentar.';
const VC_PERMISSION_AGAIN = ' Si ya lo habías activado, toca el círculo para reintentar.';
const VC_MIC_BUSY = 'El micrófono está siendo usado por otra aplicación o pestaña. Ciérrala y toca el círculo para reintentar.';
const VC_MIC_FAILED = 'No se pudo acceder al micrófono. Toca el círculo para reintentar.';

const voice = {
  active: false, state: 'idle', rec: null, heard: '', err: null, silent: 0,
  manualStop: false, micOk: false, started: false, wd: 0,
};
let vcSeq = 0;

const vcWait = (ms) => new Promise((r) => setTimeout(r, ms));

function vcSetState(state, msg) {
  voice.state = state;
  const orb = $('#vc-orb');
  orb.dataset.state = state;
  $('#vc-state').textContent = state === 'error' ? (msg || VC_ERROR_DEFAULT) : VC_TEXT[state];
  orb.setAttribute('aria-label', VC_ORB_LABEL[state]);
  $('#vc-core').innerHTML = state === 'thinking' ? '<span class="vc-spin" aria-hidden="true"></span>' : icon(VC_ICON[state]);
  vcSyncControls();
}

function vcSyncControls() {
  const on = voice.active && tts.active;
  const pause = $('#vc-pause');
  pause.disabled = !on;
  $('#vc-stop').disabled = !on;
  pause.innerHTML = icon(tts.paused ? 'play' : 'pause');
  pause.setAttribute('aria-label', tts.paused ? 'Reanudar lectura' : 'Pausar lectura');
  $('#vc-stop').innerHTML = icon('stop');
  if (voice.active && voice.state === 'speaking') $('#vc-state').textContent = tts.paused ? 'En pausa' : VC_TEXT.speaking;
}

function vcShowReply(text) {
  const box = $('#vc-reply');
  box.textContent = text;
  box.hidden = false;
  box.scrollTop = 0;
}

function vcSyncLang() {
  $('#vc-lang').textContent = voiceCfg.lang.slice(0, 2).toUpperCase();
}

function vcResume() {
  if (!voice.active) return;
  $('#vc-user').textContent = '';
  vcListen();
}

/** Forgets the current recognizer first, so that its late end never counts as a turn, then aborts it. */
function vcDropRec() {
  const rec = voice.rec;
  voice.rec = null;
  if (rec) { try { rec.abort(); } catch { /* already ended */ } }
}

function vcFail(msg) {
  vcDropRec();
  vcSetState('error', msg);
}

/** '' when the microphone may be used; else why not. Asked for explicitly only until it is granted once. */
async function vcEnsureMic() {
  if (voice.micOk) return '';
  const md = navigator.mediaDevices;
  if (!md || typeof md.getUserMedia !== 'function') return '';
  try {
    const stream = await md.getUserMedia({ audio: true });
    for (const t of stream.getTracks()) t.stop();
    voice.micOk = true;
    return '';
  } catch (err) {
    const name = err && err.name;
    if (name === 'NotAllowedError' || name === 'SecurityError') return srErrorMessage('not-allowed');
    if (name === 'NotFoundError' || name === 'OverconstrainedError') return srErrorMessage('audio-capture');
    if (name === 'NotReadableError') return VC_MIC_BUSY;
    return VC_MIC_FAILED;
  }
}

async function vcListen() {
  if (!voice.active) return;
  vcSeq += 1;
  const seq = vcSeq;
  const stale = () => !voice.active || seq !== vcSeq;
  if (tts.active) ttsHalt();
  try { speechSynthesis.cancel(); } catch { /* no engine */ }
  vcDropRec();
  vcSetState('idle');
  $('#vc-state').textContent = VC_PREPARING;
  const problem = await vcEnsureMic();
  if (stale()) return;
  if (problem) { vcFail(problem); return; }
  await vcWait(VC_PAUSE_MS);
  if (stale()) return;

  const rec = newRecognizer();
  voice.rec = rec;
  voice.heard = '';
  voice.err = null;
  voice.manualStop = false;
  voice.started = false;
  const alive = () => {
    voice.started = true;
    if (voice.state !== 'listening') vcSetState('listening');
  };
  rec.onstart = () => { if (voice.rec === rec) alive(); };
  rec.onaudiostart = () => { if (voice.rec === rec) alive(); };
  rec.onresult = (e) => {
    if (voice.rec !== rec) return;
    voice.started = true;
    voice.heard = heardOf(e, ' ');
    $('#vc-user').textContent = voice.heard;
  };
  rec.onerror = (e) => { if (voice.rec === rec) voice.err = e.error; };
  rec.onend = () => {
    if (voice.rec !== rec) return;
    clearTimeout(voice.wd);
    voice.rec = null;
    vcAfterListen();
  };
  try {
    rec.start();
  } catch (err) {
    console.warn('[voz]', err);
    voice.rec = null;
    vcFail(VC_START_FAILED);
    return;
  }
  clearTimeout(voice.wd);
  voice.wd = setTimeout(() => {
    if (voice.rec === rec && !voice.started) vcFail(VC_NEVER_STARTED);
  }, VC_WATCHDOG_MS);
}

function vcAfterListen() {
  if (!voice.active) return;
  const text = voice.heard.trim();
  const err = voice.err;
  const permission = err === 'not-allowed' || err === 'service-not-allowed';
  if (text && !permission) {
    voice.silent = 0;
    vcSubmit(text);
    return;
  }
  if (err && err !== 'no-speech' && err !== 'aborted') {
    vcFail(srErrorMessage(err) + (permission ? VC_PERMISSION_AGAIN : ''));
    return;
  }
  if (voice.manualStop || err === 'aborted') { vcSetState('idle'); return; }
  voice.silent += 1;
  if (voice.silent >= VC_SILENT_MAX) {
    voice.silent = 0;
    vcSetState('idle');
    $('#vc-state').textContent = VC_SILENT_TEXT;
    return;
  }
  setTimeout(() => { if (voice.active && !voice.rec) vcListen(); }, VC_RELISTEN_MS);
}

async function vcSubmit(text) {
  vcSetState('thinking');
  $('#vc-user').textContent = `“${text}”`;
  if (sending) { vcSetState('idle'); return; }
  await sendMessage(text);
  if (!voice.active) return;
  if (voice.state !== 'thinking') return;
  if (typeof lastFailed === 'string') vcFail(lastFailed);
  else vcSetState('idle');
}

function openVoiceMode() {
  const reason = sttReason() || ttsReason();
  if (reason) { toast(reason); return; }
  const model = getModel();
  if (!model.endpoint) { toast(`${model.name} aún no está disponible.`); return; }
  if (voice.active) return;
  closePopover();
  if (isNarrow()) closeSidebarMobile();
  dictAbort();
  ttsStop();
  voice.active = true;
  voice.silent = 0;
  $('#voice-view').hidden = false;
  $('#vc-user').textContent = '';
  $('#vc-reply').hidden = true;
  vcSyncLang();
  unlockTTS();
  ttsUI();
  vcListen();
  $('#vc-end').focus({ preventScroll: true });
}

function closeVoiceMode() {
  if (!voice.active && $('#voice-view').hidden) return;
  voice.active = false;
  vcSeq += 1;
  clearTimeout(voice.wd);
  vcDropRec();
  ttsStop(); // its completion callback finds the mode closed
  $('#voice-view').hidden = true;
  voice.state = 'idle';
  $('#vc-orb').dataset.state = 'idle';
  ttsUI();
  const opener = $('#voice-open');
  if (opener && !$('#app-view').hidden) opener.focus({ preventScroll: true });
}

function vcOrbTap() {
  if (!voice.active) return;
  unlockTTS();
  if (voice.state === 'listening') {
    voice.manualStop = true;
    if (voice.rec) { try { voice.rec.stop(); } catch { /* ends by itself */ } }
  } else if (voice.state === 'speaking') {
    ttsStop();
  } else if (voice.state === 'idle' || voice.state === 'error') {
    voice.silent = 0;
    vcListen();
  }
}

const vcActions = {
  'vc-orb': vcOrbTap,
  'vc-pause': ttsTogglePause,
  'vc-stop': ttsStop,
  'vc-close': closeVoiceMode,
  'vc-end': closeVoiceMode,
};

$('#voice-view').addEventListener('click', (e) => {
  const b = e.target.closest('button[id]');
  if (!b || !e.currentTarget.contains(b) || !vcActions[b.id]) return;
  vcActions[b.id]();
});
// The view is modal: Tab and Shift+Tab go round its own controls.
$('#voice-view').addEventListener('keydown', (e) => {
  if (e.key !== 'Tab') return;
  const items = [...e.currentTarget.querySelectorAll('button, [tabindex="0"]')].filter((el) => !el.disabled && !el.closest('[hidden]'));
  if (!items.length) return;
  const first = items[0];
  const last = items[items.length - 1];
  if (e.shiftKey && document.activeElement === first) { e.preventDefault(); last.focus(); }
  else if (!e.shiftKey && document.activeElement === last) { e.preventDefault(); first.focus(); }
});
$('#voice-open').addEventListener('click', openVoiceMode);
