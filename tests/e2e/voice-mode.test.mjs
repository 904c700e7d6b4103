// The voice conversation in Chromium against ardil-server and the fake chat service, with the browser's
// speech services and microphone scripted: the loop listen → send → speak → listen, pause and interrupt,
// three silent turns, the start watchdog, permission refusals from the microphone check and from the
// recognizer, a failing turn, a turn dropped on closing, Escape, browsers that cannot, and accessibility.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, shot } from './support/browser.mjs';
import { startChatStack, freshChatPage, waitReplies, toastText, send } from './support/fake-chat.mjs';
import { withSpeech, spokenTexts, waitSpoken } from './support/speech.mjs';
import { expectAccessible } from './support/axe.mjs';

const state = (page) => page.textContent('#vc-state');
const orb = (page) => page.getAttribute('#vc-orb', 'data-state');
const recCount = (page) => page.evaluate(() => window.__speech.recs.length);
const waitOrb = (page, s, timeout) => page.waitForFunction((x) => document.querySelector('#vc-orb').dataset.state === x, s, { timeout });
const waitRecs = (page, n) => page.waitForFunction((k) => window.__speech.recs.length >= k, n);

async function openListening(page) {
  await page.click('#voice-open');
  await page.locator('#voice-view').waitFor();
  await waitOrb(page, 'listening');
}

describe('voice conversation', () => {
  const ctx = useBrowser(startChatStack);

  it('listens, sends, speaks the reply and listens again', async () => {
    const { page, fake, db } = await freshChatPage(ctx, withSpeech());
    assert.equal(await page.getAttribute('#voice-open', 'data-off'), '');
    await page.click('#voice-open');
    await page.locator('#voice-view').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'vc-end');
    assert.equal(await page.textContent('#vc-lang'), 'ES');
    assert.ok(await page.isHidden('#vc-reply'));
    await waitOrb(page, 'listening');
    assert.equal(await state(page), 'Te escucho…');
    assert.equal(await page.getAttribute('#vc-orb', 'aria-label'), 'Terminar de hablar');
    const log = await page.evaluate(() => window.__speech.log.map((l) => l[0]));
    assert.deepEqual(log.filter((x) => x === 'gum' || x === 'track.stop' || x === 'rec.start'), ['gum', 'track.stop', 'rec.start']);
    assert.ok(await page.isDisabled('#vc-pause'));
    await expectAccessible(page, 'voice view');
    await shot(page, 'voice-view-listening');

    fake.respond({ json: { reply: 'Son las **diez** en punto. Que tengas un buen día, y hasta luego.' } });
    const req = fake.nextRequest();
    await page.evaluate(() => window.__speech.result([['qué hora', false]]));
    assert.equal(await page.textContent('#vc-user'), 'qué hora');
    await page.evaluate(() => { window.__speech.result([['qué hora', true], ['es', true]]); window.__speech.recEnd(); });
    assert.match((await req).body.message, /^qué hora es$/i); // as prepared for sending (autocorrection may capitalise)
    assert.equal(await page.textContent('#vc-user'), '“qué hora es”');

    await waitOrb(page, 'speaking');
    const reply = 'Son las diez en punto. Que tengas un buen día, y hasta luego.';
    assert.deepEqual(await waitSpoken(page, 1), [reply]);
    assert.equal(await page.textContent('#vc-reply'), reply);
    assert.equal(await state(page), 'Hablando… toca para interrumpir');
    assert.equal(await page.getAttribute('#vc-orb', 'aria-label'), 'Interrumpir y hablar');
    assert.ok(await page.isHidden('#tts-bar'));
    assert.equal(await page.isEnabled('#vc-pause'), true);
    await shot(page, 'voice-view-speaking');

    await page.click('#vc-pause');
    assert.equal(await state(page), 'En pausa');
    assert.equal(await page.getAttribute('#vc-pause', 'aria-label'), 'Reanudar lectura');
    await page.click('#vc-pause');
    assert.deepEqual(await waitSpoken(page, 2), [reply, reply]);
    assert.equal(await state(page), 'Hablando… toca para interrumpir');

    // Read to the end: listening again, the user line emptied, the reply kept; the microphone is not asked again.
    await page.evaluate(() => window.__speech.endUtterance());
    await waitRecs(page, 2);
    await waitOrb(page, 'listening');
    assert.equal(await page.textContent('#vc-user'), '');
    assert.equal(await page.textContent('#vc-reply'), reply);
    assert.equal(await page.evaluate(() => window.__speech.gumCalls), 1);

    // The turn went through the chat like a typed one, with no mark of having been spoken.
    await waitReplies(page, 1);
    const msgs = await db.from('messages').select('role,content,metadata').order('created_at');
    assert.deepEqual(msgs.data.map((m) => [m.role, m.content]), [['user', 'qué hora es'], ['assistant', 'Son las **diez** en punto. Que tengas un buen día, y hasta luego.']]);
    assert.equal(msgs.data[0].metadata, null);

    // A tap while speaking interrupts and listens; a tap while listening with nothing heard goes idle.
    fake.respond({ json: { reply: 'Otra respuesta bastante larga para poder interrumpirla a tiempo.' } });
    await page.evaluate(() => { window.__speech.result([['otra', true]]); window.__speech.recEnd(); });
    await waitOrb(page, 'speaking');
    await waitSpoken(page, 3);
    await page.click('#vc-orb');
    await waitRecs(page, 3);
    await waitOrb(page, 'listening');
    await page.click('#vc-orb');
    await waitOrb(page, 'idle');
    assert.equal(await state(page), 'Toca el círculo para hablar');
    assert.equal(await recCount(page), 3);

    // Focus stays inside the modal view.
    await page.focus('#vc-end');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'vc-close');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'vc-end');

    await page.keyboard.press('Escape');
    await page.locator('#voice-view').waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'voice-open');
    assert.deepEqual(page.errors.filter((e) => !/Failed to load resource/.test(e)), []);
    await page.context().close();
  });

  it('gives up after three silent turns, and a tap listens again', async () => {
    const { page } = await freshChatPage(ctx, withSpeech());
    await openListening(page);
    for (let n = 1; n <= 3; n += 1) {
      await waitRecs(page, n);
      await waitOrb(page, 'listening');
      await page.evaluate(() => { window.__speech.recError('no-speech'); window.__speech.recEnd(); });
    }
    await page.waitForFunction(() => document.querySelector('#vc-state').textContent === 'No te he oído. Toca el círculo para hablar');
    assert.equal(await orb(page), 'idle');
    assert.equal(await recCount(page), 3);
    await page.click('#vc-orb');
    await waitRecs(page, 4);
    await waitOrb(page, 'listening');
    // The count was reset: two more silent turns listen again by themselves.
    for (let n = 4; n <= 5; n += 1) {
      await page.evaluate(() => { window.__speech.recError('no-speech'); window.__speech.recEnd(); });
      await waitRecs(page, n + 1);
      await waitOrb(page, 'listening');
    }
    await page.context().close();
  });

  it('fails with the watchdog sentence when the recognizer never starts', async () => {
    const { page } = await freshChatPage(ctx, withSpeech({ autoStart: false }));
    await page.click('#voice-open');
    await waitRecs(page, 1);
    assert.equal(await state(page), 'Activando micrófono…');
    await waitOrb(page, 'error', 9000);
    assert.equal(await state(page), 'El navegador no pudo iniciar el reconocimiento de voz. Revisa el permiso del micrófono (icono del candado) y toca el círculo para reintentar.');
    assert.ok(await page.evaluate(() => window.__speech.log.some((l) => l[0] === 'rec.abort')));
    await page.context().close();
  });

  it('explains refused microphones, with the added sentence only for the recognizer', async () => {
    const { page } = await freshChatPage(ctx, withSpeech({ mic: 'NotAllowedError' }));
    const denied = 'Permiso de micrófono denegado. Actívalo para localhost en los ajustes del navegador y vuelve a intentarlo.';
    await page.click('#voice-open');
    await waitOrb(page, 'error');
    assert.equal(await state(page), denied);
    assert.equal(await recCount(page), 0);
    const cases = [
      ['SecurityError', denied],
      ['NotFoundError', 'No se detecta ningún micrófono. Conecta uno o revisa los permisos.'],
      ['OverconstrainedError', 'No se detecta ningún micrófono. Conecta uno o revisa los permisos.'],
      ['NotReadableError', 'El micrófono está siendo usado por otra aplicación o pestaña. Ciérrala y toca el círculo para reintentar.'],
      ['AbortError', 'No se pudo acceder al micrófono. Toca el círculo para reintentar.'],
    ];
    for (const [name, text] of cases) {
      await page.evaluate((n) => { window.__speech.mic = n; }, name);
      await page.click('#vc-orb');
      await page.waitForFunction((t) => document.querySelector('#vc-state').textContent === t && document.querySelector('#vc-orb').dataset.state === 'error', text);
    }
    assert.equal(await recCount(page), 0);

    await page.evaluate(() => { window.__speech.mic = null; });
    await page.click('#vc-orb');
    await waitOrb(page, 'listening');
    await page.evaluate(() => { window.__speech.result([['hola', false]]); window.__speech.recError('not-allowed'); window.__speech.recEnd(); });
    await waitOrb(page, 'error');
    assert.equal(await state(page), denied + ' Si ya lo habías activado, toca el círculo para reintentar.');
    await page.click('#vc-orb');
    await waitOrb(page, 'listening');
    await page.evaluate(() => { window.__speech.recError('network'); window.__speech.recEnd(); });
    await waitOrb(page, 'error');
    assert.equal(await state(page), 'El reconocimiento de voz necesita conexión a internet.');
    await page.context().close();
  });

  it('shows a failed turn, drops a turn heard while another is in flight, and keeps a reply that comes after closing', async () => {
    const { page, fake } = await freshChatPage(ctx, withSpeech());
    fake.respond({ status: 500, json: { error: 'roto' } });
    await openListening(page);
    await page.evaluate(() => { window.__speech.result([['falla', true]]); window.__speech.recEnd(); });
    await waitOrb(page, 'error');
    assert.equal(await state(page), 'Ardil 1.5 respondió con un error (500).');
    await page.click('#vc-end');
    await page.locator('#voice-view').waitFor({ state: 'hidden' });

    // A typed turn in flight: a spoken one is dropped.
    fake.respond({ json: { reply: 'Tarde pero llega.' }, delay: 1500 });
    await send(page, 'escrito');
    await openListening(page);
    await page.evaluate(() => { window.__speech.result([['hablado', true]]); window.__speech.recEnd(); });
    await waitOrb(page, 'idle');
    assert.equal(await page.textContent('#vc-user'), '“hablado”');
    // The typed turn's reply, arriving while the view is open, is spoken there; then it listens again.
    await waitReplies(page, 1);
    await waitOrb(page, 'speaking');
    assert.deepEqual(await waitSpoken(page, 1), ['Tarde pero llega.']);
    assert.equal(fake.requests.length, 2);
    await page.evaluate(() => window.__speech.endUtterance());
    await waitOrb(page, 'listening');

    // Closing while a spoken turn waits: the reply is stored and shown, but not read (auto-read is off).
    fake.respond({ json: { reply: 'Llega después de cerrar.' }, delay: 1500 });
    const req = fake.nextRequest();
    await page.evaluate(() => { window.__speech.result([['y ahora', true]]); window.__speech.recEnd(); });
    await req;
    await waitOrb(page, 'thinking');
    await page.keyboard.press('Escape');
    await page.locator('#voice-view').waitFor({ state: 'hidden' });
    await waitReplies(page, 2);
    assert.equal(await page.textContent('#messages .msg.assistant:last-child .content'), 'Llega después de cerrar.');
    assert.deepEqual(await spokenTexts(page), ['Tarde pero llega.']);
    assert.equal(await page.evaluate(() => voice.rec), null);
    await page.context().close();
  });

  it('does not open where it cannot work', async () => {
    const cases = [
      [{ sr: false }, 'Tu navegador no admite el reconocimiento de voz. Usa Chrome o Edge (Android y ordenador) o Safari (iPhone y iPad).'],
      [{ tts: false }, 'Tu navegador no admite la lectura en voz alta.'],
    ];
    for (const [speech, text] of cases) {
      const { page } = await freshChatPage(ctx, withSpeech(speech));
      assert.equal(await page.getAttribute('#voice-open', 'data-off'), '1');
      await page.click('#voice-open');
      assert.equal(await toastText(page), text);
      assert.ok(await page.isHidden('#voice-view'));
      await page.context().close();
    }
    const { page } = await freshChatPage(ctx, withSpeech());
    await page.evaluate(() => { modelId = 'sarn-ai'; });
    await page.click('#voice-open');
    assert.equal(await toastText(page), 'Sarn AI aún no está disponible.');
    assert.ok(await page.isHidden('#voice-view'));
    await page.context().close();
  });
});
