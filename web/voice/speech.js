// Speech output: replies read aloud chunk by chunk with the browser's speech synthesis, pause as a cancel
// that remembers the chunk, the read-aloud bar, the listen buttons under replies, auto-read and its toggle,
// and the hand-over of each new reply to reading or to the voice conversation.
/* global $, icon, toast, hasTTS, renderMd, replyText, messages, voiceCfg, saveVoiceCfg, voice, isImageMsg,
   vcSyncControls, vcShowReply, vcSetState, vcResume, URL_RE */
/* exported tts, ttsReason, unlockTTS, htmlToSpeech, ttsTextOf, ttsChunks, pickVoice, ttsPlay, ttsStop, ttsHalt,
   ttsPause, ttsResume, ttsTogglePause, ttsUI, syncAutoReadUI, setAutoRead, voiceAfterReply, inVoiceFamily */

const TTS_CHUNK_MAX = 200;
const TTS_CUT_AT = 190; // a long sentence is cut at or before this position
const TTS_COMMA_MIN = 80; // a comma earlier than this makes too short a piece; a space is tried instead
const TTS_SPACE_MIN = 40; // a space earlier than this too; then the cut is hard
const TTS_MERGE_BELOW = 40; // chunks shorter than this take the next piece
const TTS_START_MS = 40; // lets the engine's cancel complete before the first chunk
const TTS_RESUME_MS = 60;
const TTS_NO_SUPPORT = 'Tu navegador no admite la lectura en voz alta.';
const TTS_BLOCKED = 'El navegador bloqueó el audio. Pulsa «Escuchar» o el micrófono e inténtalo de nuevo.';
const SENTENCE_RE = /(?:[^.!?…:;]|\.(?=\d)|:(?=\d))+[.!?…:;]*\s*/g;
const VOICE_NAME_RE = /natural|neural|google|online|premium|enhanced/i;
const SPEECH_BREAK_TAGS = 'p,li,h1,h2,h3,h4,h5,h6,blockquote,th,td,tr';

const tts = { q: [], i: 0, active: false, paused: false, cur: null, msgId: null, onDone: null, unlocked: false, tok: 0 };

function ttsReason() {
  return hasTTS ? '' : TTS_NO_SUPPORT;
}

// iOS lets a page speak only after a first speak() inside a user gesture: every click that may lead to
// speech calls this first.
function unlockTTS() {
  if (!hasTTS || tts.unlocked) return;
  try {
    const u = new SpeechSynthesisUtterance(' ');
    u.volume = 0;
    speechSynthesis.speak(u);
    tts.unlocked = true;
  } catch (err) {
    console.warn('[voz]', err);
  }
}

/** The text a listener should hear for rendered Markdown: code blocks named, addresses said as "enlace". */
function htmlToSpeech(html) {
  const tpl = document.createElement('template'); // inert: nothing in it loads or runs
  tpl.innerHTML = String(html ?? '');
  const root = tpl.content;
  for (const pre of root.querySelectorAll('pre')) pre.replaceWith(' Aquí hay un bloque de código.\n');
  for (const el of root.querySelectorAll(SPEECH_BREAK_TAGS)) el.append('\n');
  return root.textContent
    .replace(URL_RE, 'enlace')
    .replace(/[ \t]+/g, ' ')
    .replace(/\s*\n\s*/g, '\n')
    .trim();
}

function ttsTextOf(m) {
  return htmlToSpeech(renderMd(replyText(m)));
}

/** Pieces of at most 200 characters: cut after a comma, else after a space, else hard at 191. */
function splitLong(sentence) {
  const pieces = [];
  let rest = sentence.trim();
  while (rest.length > TTS_CHUNK_MAX) {
    let cut = rest.lastIndexOf(',', TTS_CUT_AT);
    if (cut < TTS_COMMA_MIN) cut = rest.lastIndexOf(' ', TTS_CUT_AT);
    if (cut < TTS_SPACE_MIN) cut = TTS_CUT_AT;
    const piece = rest.slice(0, cut + 1).trim();
    if (piece) pieces.push(piece);
    rest = rest.slice(cut + 1).trim();
  }
  if (rest) pieces.push(rest);
  return pieces;
}

/** Sentence-sized chunks (1 to 200 characters), short ones merged, so no engine breaks off a long reply. */
function ttsChunks(text) {
  const pieces = [];
  for (const line of String(text ?? '').split('\n')) {
    for (const m of line.match(SENTENCE_RE) || []) pieces.push(...splitLong(m));
  }
  const chunks = [];
  for (const p of pieces) {
    const prev = chunks[chunks.length - 1];
    if (prev !== undefined && prev.length < TTS_MERGE_BELOW && prev.length + 1 + p.length <= TTS_CHUNK_MAX) {
      chunks[chunks.length - 1] = prev + ' ' + p;
    } else {
      chunks.push(p);
    }
  }
  return chunks;
}

function voiceLangOf(v) {
  return String(v.lang || '').replace('_', '-').toLowerCase();
}

/** A voice of the chosen language's family ("es-ES" also takes Mexican or US Spanish voices). */
function inVoiceFamily(v) {
  return voiceLangOf(v).startsWith(voiceCfg.lang.slice(0, 2).toLowerCase());
}

/** The voice for the next chunk: the saved one of the same family, else the best of the language. */
function pickVoice() {
  if (!hasTTS) return null;
  let voices = [];
  try { voices = speechSynthesis.getVoices() || []; } catch { voices = []; }
  if (!voices.length) return null;
  const lang = voiceCfg.lang.toLowerCase();
  const cands = voices.filter(inVoiceFamily);
  if (voiceCfg.voice) {
    const saved = cands.find((v) => v.voiceURI === voiceCfg.voice);
    if (saved) return saved;
  }
  const exact = cands.filter((v) => voiceLangOf(v) === lang);
  const pool = exact.length ? exact : cands;
  return pool.find((v) => VOICE_NAME_RE.test(v.name || '')) || pool[0] || null;
}

function cancelEngine() {
  try { speechSynthesis.cancel(); } catch { /* nothing was speaking */ }
}

/** Back to idle; a new generation, so that no delayed start or old utterance acts any more. */
function ttsIdle() {
  tts.tok += 1;
  tts.cur = null;
  tts.msgId = null;
  tts.active = false;
  tts.paused = false;
  tts.onDone = null;
}

function ttsHalt() {
  ttsIdle();
  tts.q = [];
  if (hasTTS) cancelEngine();
}

/** The queue stays in place until the next reading replaces it. */
function ttsFinish(ok) {
  const done = tts.onDone;
  ttsIdle();
  ttsUI();
  if (done) done(ok);
}

function speakCurrent() {
  if (tts.i >= tts.q.length) { ttsFinish(true); return; }
  const u = new SpeechSynthesisUtterance(tts.q[tts.i]);
  u.lang = voiceCfg.lang;
  u.rate = voiceCfg.rate;
  const v = pickVoice();
  if (v) u.voice = v;
  u.onend = () => {
    if (tts.cur !== u) return;
    tts.i += 1;
    speakCurrent();
  };
  u.onerror = (e) => {
    if (tts.cur !== u) return;
    const code = e && e.error;
    if (code === 'interrupted' || code === 'canceled') return;
    if (code === 'not-allowed') {
      toast(TTS_BLOCKED);
      ttsFinish(false);
      return;
    }
    tts.i += 1; // an engine that fails one chunk may still read the rest
    speakCurrent();
  };
  tts.cur = u;
  try {
    speechSynthesis.speak(u);
  } catch (err) {
    console.warn('[voz]', err);
    ttsFinish(false);
  }
}

/** Speaks the current chunk `ms` later, unless another halt, pause or reading came in between. */
function speakLater(ms) {
  const tok = tts.tok;
  setTimeout(() => {
    if (tok === tts.tok && tts.active && !tts.paused) speakCurrent();
  }, ms);
}

function ttsPlay(text, opts = {}) {
  if (!hasTTS) return false;
  ttsHalt();
  const q = ttsChunks(text);
  if (!q.length) { ttsUI(); return false; }
  tts.q = q;
  tts.i = 0;
  tts.active = true;
  tts.paused = false;
  tts.msgId = opts.msgId ?? null;
  tts.onDone = opts.onDone ?? null;
  ttsUI();
  speakLater(TTS_START_MS);
  return true;
}

function ttsStop() {
  const done = tts.onDone;
  const was = tts.active;
  ttsHalt();
  ttsUI();
  if (was && done) done(false);
}

function ttsPause() {
  if (!tts.active || tts.paused) return;
  tts.paused = true;
  tts.cur = null; // the cancelled utterance's callbacks are ignored
  tts.tok += 1;
  cancelEngine();
  ttsUI();
}

function ttsResume() {
  if (!tts.active || !tts.paused) return;
  tts.paused = false;
  ttsUI();
  tts.tok += 1;
  speakLater(TTS_RESUME_MS);
}

function ttsTogglePause() {
  if (tts.paused) ttsResume();
  else ttsPause();
}

function voiceModeOn() {
  return voice.active;
}

function ttsUI() {
  const bar = $('#tts-bar');
  if (bar) {
    bar.hidden = !(tts.active && !voiceModeOn());
    bar.classList.toggle('paused', tts.paused);
    $('#tts-label').textContent = tts.paused ? 'En pausa' : 'Leyendo respuesta…';
    const p = $('#tts-pause');
    p.innerHTML = icon(tts.paused ? 'play' : 'pause');
    p.setAttribute('aria-label', tts.paused ? 'Reanudar lectura' : 'Pausar lectura');
    $('#tts-stop').innerHTML = icon('stop');
  }
  vcSyncControls();
}

function syncAutoReadUI() {
  const b = $('#tts-toggle');
  if (b) {
    b.setAttribute('aria-pressed', voiceCfg.auto ? 'true' : 'false');
    b.dataset.off = hasTTS ? '' : '1';
    b.title = voiceCfg.auto ? 'Lectura automática activada (toca para desactivar)' : 'Leer respuestas en voz alta';
    b.innerHTML = icon(voiceCfg.auto ? 'volume' : 'volumeoff');
  }
  const sw = document.getElementById('vs-auto');
  if (sw) sw.checked = voiceCfg.auto;
}

function setAutoRead(on) {
  if (on && !hasTTS) {
    toast(ttsReason());
    on = false;
  }
  voiceCfg.auto = Boolean(on);
  saveVoiceCfg();
  syncAutoReadUI();
  if (voiceCfg.auto) unlockTTS();
  else if (tts.active && !voiceModeOn()) ttsStop();
}

/** A new reply, stored and drawn: read aloud in the voice conversation, or when auto-read is on. */
function voiceAfterReply(m) {
  if (!m || isImageMsg(m)) return;
  const inVoice = voiceModeOn();
  if (!inVoice && !(voiceCfg.auto && hasTTS)) return;
  const text = ttsTextOf(m);
  if (inVoice) {
    vcShowReply(text);
    vcSetState('speaking');
  }
  const started = ttsPlay(text, { msgId: m.id, onDone: inVoice ? vcResume : null });
  if (!started && inVoice) vcResume();
}

function listenTo(index) {
  const m = messages[index];
  if (!m) return;
  if (!hasTTS) { toast(ttsReason()); return; }
  unlockTTS();
  if (tts.active && tts.msgId === m.id) ttsStop(); // a second tap stops, paused or not
  else ttsPlay(ttsTextOf(m), { msgId: m.id });
}

$('#messages').addEventListener('click', (e) => {
  const b = e.target.closest('[data-speak]');
  if (!b || !e.currentTarget.contains(b)) return;
  listenTo(Number(b.dataset.speak));
});
$('#tts-pause').addEventListener('click', ttsTogglePause);
$('#tts-stop').addEventListener('click', ttsStop);
$('#tts-toggle').addEventListener('click', () => {
  if (!hasTTS) { toast(ttsReason()); return; }
  setAutoRead(!voiceCfg.auto);
});
