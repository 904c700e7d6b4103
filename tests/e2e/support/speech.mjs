// Scriptable stand-ins for the browser's speech services, put in place at the window boundary before any
// page script runs: speechSynthesis and SpeechSynthesisUtterance, SpeechRecognition (and its webkit name)
// and navigator.mediaDevices.getUserMedia. They emit the event sequences Chromium does (start/audiostart,
// results with interim and final parts, error then end, "interrupted" on cancel, "aborted" then end on
// abort); the test drives them through `window.__speech` and reads what the page asked of them there.
import { newPage } from './browser.mjs';

/**
 * Options: tts (false: no speech synthesis), sr (false: no recognizer), gum (false: no media devices),
 * voices (the engine's list), autoEnd (utterances end by themselves), autoStart (recognizers report their
 * start by themselves; default true), mic (a getUserMedia error name to refuse with).
 */
function installFakes(opts) {
  const s = {
    log: [], // what the page asked: ['speak', text, {lang, rate, voice, volume}], ['cancel'], ['rec.start', lang]…
    spoken: [], // every utterance handed to the engine
    current: null, // the utterance being spoken
    recs: [], // every recognizer started
    rec: null, // the recognizer started last
    autoEnd: Boolean(opts.autoEnd),
    autoStart: opts.autoStart !== false,
    startThrows: false,
    mic: opts.mic ?? null,
    gumCalls: 0,
    voices: opts.voices ?? [],
  };
  window.__speech = s;
  const later = (fn) => setTimeout(fn, 0);

  function fire(target, type, props = {}) {
    const e = new Event(type);
    for (const [k, v] of Object.entries(props)) Object.defineProperty(e, k, { value: v });
    const h = target['on' + type];
    if (typeof h === 'function') h.call(target, e);
    target.dispatchEvent(e);
  }

  if (opts.tts === false) {
    delete window.speechSynthesis;
    delete Window.prototype.speechSynthesis;
    delete window.SpeechSynthesisUtterance;
  } else {
    class FakeUtterance extends EventTarget {
      constructor(text) {
        super();
        this.text = String(text ?? '');
        this.lang = '';
        this.rate = 1;
        this.pitch = 1;
        this.volume = 1;
        this.voice = null;
      }
    }
    const synth = new EventTarget();
    const queue = [];
    const next = () => {
      if (s.current || !queue.length) return;
      const u = queue.shift();
      s.current = u;
      later(() => {
        if (s.current !== u) return;
        fire(u, 'start');
        const silent = u.text.trim() === '' || u.volume === 0;
        if (s.autoEnd || silent) later(() => s.endUtterance(u));
      });
    };
    s.endUtterance = (u = s.current) => {
      if (!u || s.current !== u) return false;
      s.current = null;
      fire(u, 'end');
      next();
      return true;
    };
    s.failUtterance = (code, u = s.current) => {
      if (!u || s.current !== u) return false;
      s.current = null;
      fire(u, 'error', { error: code });
      next();
      return true;
    };
    s.speakThrows = false;
    synth.speak = (u) => {
      if (s.speakThrows) throw new Error('speak refused');
      s.spoken.push(u);
      s.log.push(['speak', u.text, { lang: u.lang, rate: u.rate, voice: u.voice ? u.voice.voiceURI : null, volume: u.volume }]);
      queue.push(u);
      next();
    };
    synth.cancel = () => {
      s.log.push(['cancel']);
      const cur = s.current;
      const waiting = queue.splice(0);
      s.current = null;
      later(() => {
        if (cur) fire(cur, 'error', { error: 'interrupted' });
        for (const u of waiting) fire(u, 'error', { error: 'canceled' });
      });
    };
    synth.pause = () => s.log.push(['pause']);
    synth.resume = () => s.log.push(['resume']);
    synth.getVoices = () => s.voices.slice();
    Object.defineProperty(synth, 'speaking', { get: () => Boolean(s.current) });
    s.setVoices = (list) => {
      s.voices = list;
      fire(synth, 'voiceschanged');
    };
    Object.defineProperty(window, 'speechSynthesis', { value: synth, configurable: true });
    Object.defineProperty(window, 'SpeechSynthesisUtterance', { value: FakeUtterance, configurable: true, writable: true });
  }

  if (opts.sr === false) {
    delete window.SpeechRecognition;
    delete window.webkitSpeechRecognition;
  } else {
    class FakeRecognition extends EventTarget {
      constructor() {
        super();
        this.lang = '';
        this.interimResults = false;
        this.continuous = false;
        this.maxAlternatives = 1;
        this.ended = false;
      }
      start() {
        if (s.startThrows) throw new DOMException('recognition has already started', 'InvalidStateError');
        s.recs.push(this);
        s.rec = this;
        s.log.push(['rec.start', this.lang, this.interimResults, this.continuous, this.maxAlternatives]);
        if (s.autoStart) {
          later(() => { if (!this.ended) { fire(this, 'start'); fire(this, 'audiostart'); } });
        }
      }
      stop() {
        s.log.push(['rec.stop']);
        later(() => this.finish());
      }
      abort() {
        s.log.push(['rec.abort']);
        later(() => { if (!this.ended) { fire(this, 'error', { error: 'aborted' }); this.finish(); } });
      }
      finish() {
        if (this.ended) return;
        this.ended = true;
        fire(this, 'end');
      }
    }
    /** Results as [[transcript, isFinal], …] — the whole list so far, as Chromium sends it. */
    s.result = (parts, rec = s.rec) => {
      const results = parts.map(([t, fin]) => Object.assign([{ transcript: t, confidence: 0.9 }], { isFinal: Boolean(fin) }));
      fire(rec, 'result', { results, resultIndex: 0 });
    };
    s.recError = (code, rec = s.rec) => fire(rec, 'error', { error: code });
    s.recEnd = (rec = s.rec) => rec.finish();
    s.recStart = (rec = s.rec) => { fire(rec, 'start'); fire(rec, 'audiostart'); };
    window.SpeechRecognition = FakeRecognition;
    window.webkitSpeechRecognition = FakeRecognition;
  }

  if (opts.gum === false) {
    if (navigator.mediaDevices) Object.defineProperty(navigator, 'mediaDevices', { value: undefined, configurable: true });
  } else {
    const md = navigator.mediaDevices || {};
    md.getUserMedia = async (c) => {
      s.gumCalls += 1;
      s.log.push(['gum', Boolean(c && c.audio)]);
      if (s.mic) throw new DOMException('refused', s.mic);
      const track = { stopped: false, stop() { this.stopped = true; s.log.push(['track.stop']); } };
      return { getTracks: () => [track] };
    };
    if (!navigator.mediaDevices) Object.defineProperty(navigator, 'mediaDevices', { value: md, configurable: true });
  }
}

export const VOICES = [
  { name: 'Monica', lang: 'es-ES', voiceURI: 'monica', localService: true, default: false },
  { name: 'Google español', lang: 'es-ES', voiceURI: 'google-es', localService: false, default: false },
  { name: 'Paulina', lang: 'es_MX', voiceURI: 'paulina', localService: true, default: false },
  { name: 'Samantha', lang: 'en-US', voiceURI: 'samantha', localService: true, default: true },
  { name: 'Joana', lang: 'pt-PT', voiceURI: 'joana', localService: true, default: false },
];

/** Adds the fakes to a context (before its pages load). */
export async function addSpeechFakes(context, opts = {}) {
  await context.addInitScript(installFakes, { voices: VOICES, ...opts });
}

/** newPage options that put the speech fakes (`speech` options) in place; the browser speaks Spanish. */
export function withSpeech(speech = {}, opts = {}) {
  return { locale: 'es-ES', ...opts, setup: (context) => addSpeechFakes(context, speech) };
}

/** A fresh page (newPage options) with the speech fakes (`speech` options) in place. */
export function speechPage(browser, opts = {}, speech = {}) {
  return newPage(browser, withSpeech(speech, opts));
}

/** The texts handed to the engine so far, the silent unlocking utterance left out. */
export function spokenTexts(page) {
  return page.evaluate(() => window.__speech.spoken.filter((u) => u.text.trim()).map((u) => u.text));
}

/** Waits until the engine has been handed `n` audible utterances; resolves to their texts. */
export async function waitSpoken(page, n) {
  await page.waitForFunction((k) => window.__speech.spoken.filter((u) => u.text.trim()).length >= k, n);
  return spokenTexts(page);
}
