// The voice settings: the languages offered, the sample sentence per language, and `voiceCfg`, read once at
// load from local storage ("ardil.voice"), each field falling back to its default by itself.
/* global store */
/* exported VOICE_LANGS, VOICE_SAMPLES, voiceCfg, defaultVoiceLang, saveVoiceCfg, voiceSample */

const VOICE_LANGS = [
  ['es-ES', 'Español (España)'],
  ['es-MX', 'Español (México)'],
  ['ca-ES', 'Català'],
  ['en-US', 'English (US)'],
  ['en-GB', 'English (UK)'],
  ['fr-FR', 'Français'],
  ['de-DE', 'Deutsch'],
  ['it-IT', 'Italiano'],
  ['pt-PT', 'Português (Portugal)'],
  ['pt-BR', 'Português (Brasil)'],
];

const VOICE_SAMPLES = {
  es: 'Hola, soy Ardil IA. Así sonará la lectura de mis respuestas.',
  ca: 'Hola, sóc Ardil IA. Així sonarà la lectura de les meves respostes.',
  en: "Hi, I'm Ardil IA. This is how my answers will sound.",
  fr: 'Bonjour, je suis Ardil IA. Voici comment mes réponses seront lues.',
  de: 'Hallo, ich bin Ardil IA. So klingen meine Antworten.',
  it: 'Ciao, sono Ardil IA. Ecco come suoneranno le mie risposte.',
  pt: 'Olá, eu sou a Ardil IA. É assim que as minhas respostas vão soar.',
};

const VOICE_RATE_MIN = 0.7;
const VOICE_RATE_MAX = 1.5;

/** The offered code nearest to the browser's language: exact, then same family, then "es-ES". */
function defaultVoiceLang() {
  const nav = String(navigator.language || 'es-ES').toLowerCase();
  const exact = VOICE_LANGS.find(([code]) => code.toLowerCase() === nav);
  if (exact) return exact[0];
  const family = VOICE_LANGS.find(([code]) => code.slice(0, 2).toLowerCase() === nav.slice(0, 2));
  return family ? family[0] : 'es-ES';
}

function loadVoiceCfg() {
  let saved = {};
  try {
    saved = JSON.parse(store.get('ardil.voice') || '{}') || {};
  } catch {
    saved = {};
  }
  if (typeof saved !== 'object') saved = {};
  const lang = VOICE_LANGS.some(([code]) => code === saved.lang) ? saved.lang : defaultVoiceLang();
  let rate = Number(saved.rate);
  if (!rate || Number.isNaN(rate)) rate = 1;
  rate = Math.min(VOICE_RATE_MAX, Math.max(VOICE_RATE_MIN, rate));
  return {
    lang,
    auto: Boolean(saved.auto),
    autosend: Boolean(saved.autosend),
    voice: typeof saved.voice === 'string' ? saved.voice : '',
    rate,
  };
}

const voiceCfg = loadVoiceCfg();

function saveVoiceCfg() {
  store.set('ardil.voice', JSON.stringify({
    lang: voiceCfg.lang, auto: voiceCfg.auto, autosend: voiceCfg.autosend, voice: voiceCfg.voice, rate: voiceCfg.rate,
  }));
}

/** The sample sentence of the chosen language's family ("es" when the family has none). */
function voiceSample() {
  return VOICE_SAMPLES[voiceCfg.lang.slice(0, 2).toLowerCase()] || VOICE_SAMPLES.es;
}
