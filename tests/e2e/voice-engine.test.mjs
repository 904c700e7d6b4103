// One check with a real speech engine instead of the scripted stand-ins: Chromium driven against Debian's
// speech-dispatcher with espeak-ng lists Spanish voices, and the "Probar" sample of the voice settings is
// spoken with the Spanish voice pickVoice chose, its end event arriving. Test machines have no sound card,
// so the dispatcher (spawned by Chromium from a home of this test's own) plays into ALSA's null device;
// the synthesis itself is real. Where the service cannot start, the test says so and is skipped.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM } from './support/browser.mjs';
import { startStack } from './support/stack.mjs';
import { signInThroughPage, createUser } from './support/accounts.mjs';
import { freshEmail } from './support/stack.mjs';

const DISPATCHER = '/usr/bin/speech-dispatcher';
const VOICES_WAIT_MS = 30000;
const SPEAK_WAIT_MS = 30000;

// The dispatcher's own settings for this run: ALSA output (into the null device below), espeak-ng, and an
// early exit once the browser has gone.
const SPEECHD_CONF = 'AudioOutputMethod "alsa"\nAddModule "espeak-ng" "sd_espeak-ng" "espeak-ng.conf"\nDefaultModule espeak-ng\nTimeout 3\n';
const ASOUNDRC = 'pcm.!default { type null }\n';

/** Records each utterance the page hands to the real engine, with the voice it carries and its end. */
function recordUtterances() {
  window.__said = [];
  const speak = speechSynthesis.speak.bind(speechSynthesis);
  speechSynthesis.speak = (u) => {
    const rec = { text: u.text, voice: u.voice ? u.voice.voiceURI : null, lang: u.voice ? u.voice.lang : null, ended: false, error: null };
    window.__said.push(rec);
    u.addEventListener('end', () => { rec.ended = true; });
    u.addEventListener('error', (e) => { rec.error = e.error; });
    speak(u);
  };
}

describe('reading aloud with a real speech engine', () => {
  let home;
  let stack;
  let browser;
  let unavailable = '';

  before(async () => {
    if (!existsSync(DISPATCHER)) { unavailable = 'speech-dispatcher is not installed'; return; }
    home = mkdtempSync(path.join(tmpdir(), 'ardil-speechd-'));
    mkdirSync(path.join(home, '.config', 'speech-dispatcher'), { recursive: true });
    writeFileSync(path.join(home, '.config', 'speech-dispatcher', 'speechd.conf'), SPEECHD_CONF);
    writeFileSync(path.join(home, '.asoundrc'), ASOUNDRC);
    stack = await startStack();
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      args: ['--no-sandbox', '--disable-gpu', '--enable-speech-dispatcher',
        '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1'],
      env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), XDG_RUNTIME_DIR: home },
    });
  });
  after(async () => {
    await browser?.close();
    await stack?.stop();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  it('lists Spanish voices and speaks the sample with the one pickVoice chose', async (t) => {
    if (unavailable) { t.skip(unavailable); return; }
    const email = freshEmail('engine');
    await createUser(stack, { email, name: 'Eva' });
    const context = await browser.newContext({ locale: 'es-ES', serviceWorkers: 'block' });
    await context.addInitScript(recordUtterances);
    const page = await context.newPage();
    await signInThroughPage(page, stack, email);

    // The engine announces its voices once the dispatcher has answered; a silent utterance wakes it.
    const spanish = await page.evaluate(async (ms) => {
      const es = () => speechSynthesis.getVoices().filter((v) => /^es([-_]|$)/i.test(v.lang));
      speechSynthesis.speak(Object.assign(new SpeechSynthesisUtterance(' '), { volume: 0 }));
      const until = Date.now() + ms;
      while (!es().length && Date.now() < until) await new Promise((r) => setTimeout(r, 250));
      return es().map((v) => v.lang);
    }, VOICES_WAIT_MS);
    if (!spanish.length) {
      t.skip('the speech service did not start or lists no Spanish voice on this machine');
      await context.close();
      return;
    }

    await page.evaluate(() => openSettings('voice'));
    await page.locator('#pane-voice').waitFor();
    assert.ok(await page.locator('#vs-voice option').count() > 1, 'the pane lists the engine\'s Spanish voices');
    const chosen = await page.evaluate(() => pickVoice() && pickVoice().voiceURI);
    assert.ok(chosen, 'pickVoice chose a voice');
    await page.click('#vs-test');
    await page.waitForFunction(() => window.__said.some((s) => s.text.trim() && (s.ended || s.error)), null, { timeout: SPEAK_WAIT_MS });
    const said = await page.evaluate(() => window.__said.filter((s) => s.text.trim()));
    assert.equal(said.length, 1);
    assert.equal(said[0].text, 'Hola, soy Ardil IA. Así sonará la lectura de mis respuestas.');
    assert.equal(said[0].voice, chosen);
    assert.match(said[0].lang, /^es/i);
    assert.equal(said[0].error, null);
    assert.equal(said[0].ended, true);
    await page.waitForFunction(() => !tts.active);
    await context.close();
  });
});
