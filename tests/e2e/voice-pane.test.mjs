// The "Voz" pane of the settings dialog in Chromium with the speech services scripted: filled from the stored settings,
// every change applied and stored at once, voices that arrive late, the sample sentence, the controls a
// browser without speech synthesis or recognition cannot use, and the pane's accessibility.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, shot } from './support/browser.mjs';
import { startChatStack, freshChatPage } from './support/fake-chat.mjs';
import { withSpeech, waitSpoken, VOICES } from './support/speech.mjs';
import { expectAccessible } from './support/axe.mjs';

/** Opens the settings dialog on its "Voz" tab, the way the user does: user menu, "Ajustes", "Voz". */
async function showVoicePane(page) {
  await page.click('#user-btn');
  await page.click('.popover [data-act="settings"]');
  await page.click('#tab-set-voice');
  await page.locator('#pane-voice').waitFor();
}

const stored = async (page) => JSON.parse(await page.evaluate(() => localStorage.getItem('ardil.voice')));
const options = (page, sel) => page.$$eval(`${sel} option`, (os) => os.map((o) => [o.value, o.textContent]));

describe('voice settings pane', () => {
  const ctx = useBrowser(startChatStack);

  it('is filled from the stored settings and stores every change at once', async () => {
    const { page } = await freshChatPage(ctx, withSpeech({}, { storage: { 'ardil.voice': JSON.stringify({ rate: 1.23, voice: 'paulina' }) } }));
    await showVoicePane(page);
    assert.equal(await page.locator('#vs-lang option').count(), 10);
    assert.deepEqual((await options(page, '#vs-lang'))[2], ['ca-ES', 'Català']);
    assert.equal(await page.inputValue('#vs-lang'), 'es-ES');
    assert.equal(await page.textContent('#vs-rate-val'), '1.2×');
    assert.deepEqual(await options(page, '#vs-voice'), [
      ['', 'Automática (recomendada)'], ['monica', 'Monica (es-ES)'], ['google-es', 'Google español (es-ES)'], ['paulina', 'Paulina (es_MX)'],
    ]);
    assert.equal(await page.inputValue('#vs-voice'), 'paulina');
    assert.deepEqual(await page.$$eval('#vs-status li', (ls) => ls.map((l) => l.textContent)), [
      'Conexión segura (HTTPS)Disponible', 'Reconocimiento de voz (micrófono)Disponible', 'Lectura en voz altaDisponible',
    ]);
    await expectAccessible(page, 'voice pane', { include: '#set-overlay' });
    await shot(page, 'voice-pane');

    await page.selectOption('#vs-voice', 'monica');
    assert.equal((await stored(page)).voice, 'monica');
    await page.$eval('#vs-rate', (r) => { r.value = '1.4'; r.dispatchEvent(new Event('input', { bubbles: true })); });
    assert.equal(await page.textContent('#vs-rate-val'), '1.4×');
    assert.equal((await stored(page)).rate, 1.4);
    await page.check('#vs-autosend');
    assert.equal((await stored(page)).autosend, true);
    await page.check('#vs-auto');
    assert.equal((await stored(page)).auto, true);
    assert.equal(await page.getAttribute('#tts-toggle', 'aria-pressed'), 'true');

    // A new language: back to the automatic voice, its family's voices listed, the badge updated.
    await page.selectOption('#vs-lang', 'pt-BR');
    assert.deepEqual(await stored(page), { lang: 'pt-BR', auto: true, autosend: true, voice: '', rate: 1.4 });
    assert.deepEqual(await options(page, '#vs-voice'), [['', 'Automática (recomendada)'], ['joana', 'Joana (pt-PT)']]);
    assert.equal(await page.textContent('#vc-lang'), 'PT');

    // "Probar" reads the language's sample; the reading uses the chosen rate.
    await page.click('#vs-test');
    assert.deepEqual(await waitSpoken(page, 1), ['Olá, eu sou a Ardil IA. É assim que as minhas respostas vão soar.']);
    const said = await page.evaluate(() => window.__speech.log.filter((l) => l[0] === 'speak' && l[1].trim()).pop()[2]);
    assert.deepEqual(said, { lang: 'pt-BR', rate: 1.4, voice: 'joana', volume: 1 });

    // The top-bar toggle switched off stops the sample and clears the pane's switch.
    await page.click('#set-close');
    await page.click('#tts-toggle');
    assert.equal(await page.isChecked('#vs-auto'), false);
    assert.equal(await page.evaluate(() => tts.active), false);
    await page.context().close();
  });

  it('keeps a saved voice the engine does not list yet, and selects it once the engine announces it', async () => {
    const { page } = await freshChatPage(ctx, withSpeech({ voices: [] }, { storage: { 'ardil.voice': JSON.stringify({ voice: 'google-es' }) } }));
    await showVoicePane(page);
    assert.deepEqual(await options(page, '#vs-voice'), [['', 'Automática (recomendada)']]);
    assert.equal(await page.inputValue('#vs-voice'), '');
    await page.evaluate((v) => window.__speech.setVoices(v), VOICES);
    await page.waitForFunction(() => document.querySelectorAll('#vs-voice option').length === 4);
    assert.equal(await page.inputValue('#vs-voice'), 'google-es');
    assert.deepEqual(await stored(page), { voice: 'google-es' }); // nothing was rewritten
    await page.context().close();
  });

  it('disables what this browser cannot do and says which is missing', async () => {
    const { page } = await freshChatPage(ctx, withSpeech({ tts: false, sr: false }));
    await showVoicePane(page);
    for (const id of ['#vs-auto', '#vs-rate', '#vs-test', '#vs-autosend', '#vs-voice']) assert.ok(await page.isDisabled(id), id);
    assert.ok(await page.isEnabled('#vs-lang'));
    assert.deepEqual(await options(page, '#vs-voice'), [['', 'No disponible']]);
    assert.deepEqual(await page.$$eval('#vs-status li.no', (ls) => ls.map((l) => l.textContent)), [
      'Reconocimiento de voz (micrófono)No disponible', 'Lectura en voz altaNo disponible',
    ]);
    await expectAccessible(page, 'voice pane without speech', { include: '#set-overlay', variants: false });
    await page.context().close();
  });
});
