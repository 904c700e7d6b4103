// Dictation in Chromium with a scripted recognizer in place of the browser's: what is heard is written
// after what was typed, sent at once with the setting on, the button's states, the error toasts (and the
// quieter "nothing heard" one), Enter while dictating, and a browser without a recognizer.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser } from './support/browser.mjs';
import { startChatStack, freshChatPage, waitReplies, toastText } from './support/fake-chat.mjs';
import { withSpeech } from './support/speech.mjs';

const micState = (page) => page.getAttribute('#mic-btn', 'data-state');
const recStarts = (page) => page.evaluate(() => window.__speech.log.filter((l) => l[0] === 'rec.start'));
async function startMic(page) {
  await page.click('#mic-btn');
  await page.waitForFunction(() => document.querySelector('#mic-btn').dataset.state === 'listening');
}

describe('dictation', () => {
  const ctx = useBrowser(startChatStack);

  it('writes what is heard after what was typed and leaves it to edit', async () => {
    const { page, fake } = await freshChatPage(ctx, withSpeech());
    assert.equal(await micState(page), 'idle');
    assert.equal(await page.getAttribute('#mic-btn', 'aria-label'), 'Dictar mensaje por voz');
    await page.fill('#input', '  Hola  ');
    await startMic(page);
    assert.deepEqual(await recStarts(page), [['rec.start', 'es-ES', true, false, 1]]);
    assert.equal(await page.getAttribute('#mic-btn', 'aria-pressed'), 'true');
    assert.equal(await page.getAttribute('#mic-btn', 'aria-label'), 'Detener dictado');
    assert.equal(await page.getAttribute('#input', 'placeholder'), 'Escuchando… habla ahora');

    await page.evaluate(() => window.__speech.result([['qué', false]]));
    assert.equal(await page.inputValue('#input'), 'Hola qué');
    await page.evaluate(() => window.__speech.result([['qué ', true], [' tal', false]]));
    assert.equal(await page.inputValue('#input'), 'Hola qué tal');
    assert.equal(await page.isDisabled('#send'), false);
    await page.evaluate(() => window.__speech.recEnd());
    await page.waitForFunction(() => document.activeElement === document.querySelector('#input'));
    assert.equal(await micState(page), 'idle');
    assert.equal(await page.getAttribute('#input', 'placeholder'), 'Pregunta a Ardil IA');
    assert.equal(await page.inputValue('#input'), 'Hola qué tal');
    assert.equal(fake.requests.length, 0);

    // An empty composer holds only what was heard.
    await page.fill('#input', '');
    await startMic(page);
    await page.evaluate(() => { window.__speech.result([['buenos días', true]]); window.__speech.recEnd(); });
    await page.waitForFunction(() => document.querySelector('#mic-btn').dataset.state === 'idle');
    assert.equal(await page.inputValue('#input'), 'buenos días');
    await page.context().close();
  });

  it('sends at once when the setting asks for it', async () => {
    const { page, fake } = await freshChatPage(ctx, withSpeech({}, { storage: { 'ardil.voice': JSON.stringify({ autosend: true }) } }));
    await page.fill('#input', 'Dime');
    await startMic(page);
    const req = fake.nextRequest();
    await page.evaluate(() => { window.__speech.result([['la hora', true]]); window.__speech.recEnd(); });
    assert.match((await req).body.message, /^Dime la hora\.?$/); // as prepared for sending
    await waitReplies(page, 1);
    assert.equal(await page.inputValue('#input'), '');
    await page.context().close();
  });

  it('says when nothing was heard, and names each recognizer error', async () => {
    const { page } = await freshChatPage(ctx, withSpeech());
    await page.fill('#input', 'ya escrito');
    await startMic(page);
    await page.evaluate(() => { window.__speech.recError('no-speech'); window.__speech.recEnd(); });
    assert.equal(await toastText(page), 'No te he oído. Pulsa el micrófono y vuelve a intentarlo.');
    assert.equal(await micState(page), 'idle');
    assert.equal(await page.inputValue('#input'), 'ya escrito');

    const cases = [
      ['not-allowed', 'Permiso de micrófono denegado. Actívalo para localhost en los ajustes del navegador y vuelve a intentarlo.'],
      ['audio-capture', 'No se detecta ningún micrófono. Conecta uno o revisa los permisos.'],
      ['network', 'El reconocimiento de voz necesita conexión a internet.'],
      ['language-not-supported', 'Tu navegador no admite el reconocimiento de voz en este idioma. Cámbialo en Ajustes → Voz.'],
      ['service-not-allowed', 'El navegador no permite el reconocimiento de voz. En iPhone activa Dictado y Siri en Ajustes; en otros dispositivos revisa los permisos del micrófono.'],
      ['bad-grammar', 'Error de reconocimiento de voz (bad-grammar).'],
    ];
    for (const [code, text] of cases) {
      await startMic(page);
      await page.evaluate((c) => { window.__speech.result([['algo', false]]); window.__speech.recError(c); window.__speech.recEnd(); }, code);
      await page.waitForFunction((t) => document.querySelector('#toast').textContent === t, text);
      assert.equal(await micState(page), 'error', code);
      assert.equal(await page.getAttribute('#mic-btn', 'aria-label'), 'Error de micrófono. Toca para reintentar');
    }
    // What was heard before the error stays; the error state gives way by itself.
    assert.equal(await page.inputValue('#input'), 'ya escrito' + ' algo'.repeat(cases.length));
    await page.waitForFunction(() => document.querySelector('#mic-btn').dataset.state === 'idle', null, { timeout: 8000 });
    await page.context().close();
  });

  it('a tap while listening delivers what was heard; taps while processing do nothing', async () => {
    const { page } = await freshChatPage(ctx, withSpeech());
    await startMic(page);
    await page.evaluate(() => window.__speech.result([['hola', false]]));
    // The fake ends one tick after stop(); hold that back to see "processing".
    await page.evaluate(() => { const r = window.__speech.rec; r.stop = () => window.__speech.log.push(['rec.stop']); });
    await page.click('#mic-btn');
    assert.equal(await micState(page), 'processing');
    assert.equal(await page.getAttribute('#mic-btn', 'aria-label'), 'Procesando voz');
    await page.click('#mic-btn');
    assert.equal((await recStarts(page)).length, 1);
    assert.equal(await page.evaluate(() => window.__speech.log.filter((l) => l[0] === 'rec.stop').length), 1);
    await page.evaluate(() => { window.__speech.result([['hola mundo', true]]); window.__speech.recEnd(); });
    await page.waitForFunction(() => document.querySelector('#mic-btn').dataset.state === 'idle');
    assert.equal(await page.inputValue('#input'), 'hola mundo');
    await page.context().close();
  });

  it('Enter while dictating sends the text and ends the dictation quietly', async () => {
    const { page, fake } = await freshChatPage(ctx, withSpeech());
    await startMic(page);
    await page.evaluate(() => window.__speech.result([['envía esto', false]]));
    const req = fake.nextRequest();
    await page.press('#input', 'Enter');
    assert.match((await req).body.message, /^envía esto$/i); // as prepared for sending (autocorrection may capitalise)
    assert.equal(await micState(page), 'idle');
    assert.ok(await page.evaluate(() => window.__speech.log.some((l) => l[0] === 'rec.abort')));
    await waitReplies(page, 1);
    assert.ok(await page.isHidden('#toast'));
    await page.context().close();
  });

  it('a recognizer that cannot start, and a browser without one', async () => {
    const { page } = await freshChatPage(ctx, withSpeech());
    await page.evaluate(() => { window.__speech.startThrows = true; });
    await page.click('#mic-btn');
    assert.equal(await toastText(page), 'No se pudo iniciar el micrófono.');
    assert.equal(await micState(page), 'error');
    // A tap in "error" starts again at once.
    await page.evaluate(() => { window.__speech.startThrows = false; });
    await startMic(page);
    await page.context().close();

    const off = await freshChatPage(ctx, withSpeech({ sr: false }));
    assert.equal(await micState(off.page), 'off');
    await off.page.click('#mic-btn');
    assert.equal(await toastText(off.page), 'Tu navegador no admite el reconocimiento de voz. Usa Chrome o Edge (Android y ordenador) o Safari (iPhone y iPad).');
    assert.equal(await micState(off.page), 'off');
    await off.page.context().close();
  });
});
