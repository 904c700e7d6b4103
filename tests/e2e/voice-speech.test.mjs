// Speech output in Chromium with the browser's speech services replaced at the window boundary: chunking
// and speech text as tables, the choice of voice, the stored voice settings read field by field, the
// listen button with pause, resume and stop, auto-read on and off, blocked audio, a browser without
// speech synthesis, the read-aloud bar's accessibility, and a boot that leaves the engine asleep.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, newPage, shot } from './support/browser.mjs';
import { startChatStack, freshChatPage, seedChat, send, waitReplies, toastText } from './support/fake-chat.mjs';
import { withSpeech, speechPage, spokenTexts, waitSpoken } from './support/speech.mjs';
import { expectAccessible } from './support/axe.mjs';

const LONG_A = 'La primera frase de esta respuesta es bastante larga para que no se una con la siguiente.';
const LONG_B = 'La segunda frase también tiene longitud suficiente para quedarse sola en su trozo.';

describe('speech output', () => {
  const ctx = useBrowser(startChatStack);

  it('the boot asks nothing of the engine: no cancel before anything was spoken', async () => {
    const page = await speechPage(ctx.browser);
    await page.goto(ctx.env.stack.url);
    await page.locator('#landing-view').waitFor({ state: 'visible' });
    await page.evaluate(() => new Promise((resolve) => sb.auth.onAuthStateChange(() => setTimeout(resolve, 0))));
    await page.evaluate(() => showAuth());
    assert.deepEqual(await page.evaluate(() => window.__speech.log), []);
    await page.context().close();
  });

  it('cuts text into chunks of at most 200 characters', async () => {
    const page = await speechPage(ctx.browser);
    await page.goto(ctx.env.stack.url);
    const commas = 'xxx, '.repeat(59) + 'xxxx';
    const cases = [
      { name: 'short sentences merged', text: 'Hola. ¿Qué tal? Bien.', want: ['Hola. ¿Qué tal? Bien.'] },
      { name: 'decimals and clock times', text: 'Son las 10:30 de la mañana. Y 2.000 personas.', want: ['Son las 10:30 de la mañana. Y 2.000 personas.'] },
      { name: 'three dots alone', text: '...', want: [] },
      { name: 'three dots then a word', text: '...hola', want: ['hola'] },
      { name: '450 characters without spaces', text: 'a'.repeat(450), lengths: [191, 191, 68] },
      { name: 'comma at 188', text: commas, lengths: [189, 109], firstEnds: ',' },
      { name: 'short lines merged', text: 'Primera línea\nSegunda línea', want: ['Primera línea Segunda línea'] },
      { name: 'long sentences stay apart', text: `${LONG_A} ${LONG_B}`, want: [LONG_A, LONG_B] },
      { name: 'a short piece joins the chunk before it', text: `Vale. ${LONG_A}\n¡Sí!`, want: [`Vale. ${LONG_A}`, '¡Sí!'] },
      { name: 'empty', text: '  \n\n ', want: [] },
    ];
    for (const c of cases) {
      const got = await page.evaluate((t) => ttsChunks(t), c.text);
      if (c.want) assert.deepEqual(got, c.want, c.name);
      if (c.lengths) assert.deepEqual(got.map((x) => x.length), c.lengths, c.name);
      if (c.firstEnds) assert.ok(got[0].endsWith(c.firstEnds), c.name);
      assert.ok(got.every((x) => x.length >= 1 && x.length <= 200), c.name);
    }
    await page.context().close();
  });

  it('reads rendered Markdown as speech text', async () => {
    const page = await speechPage(ctx.browser);
    await page.goto(ctx.env.stack.url);
    const cases = [
      ['only a code block', '```js\nlet a = 1;\n```', 'Aquí hay un bloque de código.'],
      ['an address in the text', 'Mira https://example.com/a?b=1, es útil.', 'Mira enlace, es útil.'],
      ['paragraphs and list items on lines of their own', 'Uno\n\nDos\n\n- tres\n- cuatro', 'Uno\nDos\ntres\ncuatro'],
      ['a link says its text', 'Lee [la guía](https://example.com/guia) hoy.', 'Lee la guía hoy.'],
      ['markup in the text is not run', 'a <img src=x onerror="window.__hit=1"> b', 'a <img src=x onerror="window.__hit=1"> b'],
    ];
    for (const [name, md, want] of cases) {
      assert.equal(await page.evaluate((t) => htmlToSpeech(renderMd(t)), md), want, name);
    }
    assert.equal(await page.evaluate(() => window.__hit), undefined);
    await page.context().close();
  });

  it('picks a voice of the chosen language', async () => {
    const page = await speechPage(ctx.browser);
    await page.goto(ctx.env.stack.url);
    const cases = [
      { lang: 'es-ES', voice: '', want: 'google-es' }, // a "Google" name wins in the exact pool
      { lang: 'es-ES', voice: 'paulina', want: 'paulina' }, // a saved voice of the same family
      { lang: 'es-MX', voice: '', want: 'paulina' }, // "es_MX" counts as "es-MX"
      { lang: 'es-ES', voice: 'samantha', want: 'google-es' }, // another family is passed over
      { lang: 'pt-BR', voice: '', want: 'joana' }, // no exact match: the whole family
      { lang: 'de-DE', voice: '', want: null },
    ];
    for (const c of cases) {
      const got = await page.evaluate(({ lang, voice }) => {
        voiceCfg.lang = lang;
        voiceCfg.voice = voice;
        const v = pickVoice();
        return { uri: v ? v.voiceURI : null, kept: voiceCfg.voice };
      }, c);
      assert.equal(got.uri, c.want, `${c.lang} / ${c.voice || 'automática'}`);
      assert.equal(got.kept, c.voice, 'the saved voice is never cleared');
    }
    assert.equal(await page.evaluate(() => { window.__speech.voices = []; return pickVoice(); }), null);
    await page.context().close();
  });

  it('reads the stored voice settings field by field', async () => {
    const cases = [
      { locale: 'ca', stored: null, want: { lang: 'ca-ES', auto: false, autosend: false, voice: '', rate: 1 } },
      { locale: 'fr-CA', stored: null, want: { lang: 'fr-FR' } },
      { locale: 'ja', stored: null, want: { lang: 'es-ES' } },
      { locale: 'en-AU', stored: null, want: { lang: 'en-US' } },
      { locale: 'es-AR', stored: { lang: 'es-es' }, want: { lang: 'es-ES' } },
      { locale: 'de-DE', stored: { lang: 'es-AR' }, want: { lang: 'de-DE' } },
      { locale: 'es-ES', stored: { lang: 'pt-BR', rate: 2 }, want: { lang: 'pt-BR', rate: 1.5 } },
      { locale: 'es-ES', stored: { rate: 0.5 }, want: { rate: 0.7 } },
      { locale: 'es-ES', stored: { rate: 0 }, want: { rate: 1 } },
      { locale: 'es-ES', stored: { rate: 'rápido' }, want: { rate: 1 } },
      { locale: 'es-ES', stored: { rate: 1.23 }, want: { rate: 1.23 } },
      { locale: 'es-ES', stored: { auto: 1, autosend: 'sí', voice: 5 }, want: { auto: true, autosend: true, voice: '' } },
      { locale: 'es-ES', stored: 'esto no es JSON', want: { lang: 'es-ES', auto: false, autosend: false, voice: '', rate: 1 } },
    ];
    for (const c of cases) {
      const storage = c.stored === null ? undefined
        : { 'ardil.voice': typeof c.stored === 'string' ? c.stored : JSON.stringify(c.stored) };
      const page = await newPage(ctx.browser, { locale: c.locale, storage });
      await page.goto(ctx.env.stack.url);
      const got = await page.evaluate(() => ({ ...voiceCfg }));
      for (const [k, v] of Object.entries(c.want)) assert.deepEqual(got[k], v, `${c.locale} ${JSON.stringify(c.stored)}: ${k}`);
      await page.context().close();
    }
  });

  it('listens, pauses, resumes the same chunk, and stops on a second tap', async () => {
    const { page, db } = await freshChatPage(ctx, withSpeech());
    await seedChat(db, 'Para escuchar', [
      { role: 'user', content: 'Cuéntame algo' },
      { role: 'assistant', content: `${LONG_A} ${LONG_B}` },
      { role: 'user', content: 'Otra' },
      { role: 'assistant', content: 'Otra respuesta, esta vez sin más.' },
    ]);
    await page.reload();
    await page.click('#chat-list .chat-open');
    await waitReplies(page, 2);
    assert.equal(await page.getAttribute('[data-speak="1"]', 'aria-label'), 'Escuchar respuesta');
    assert.ok(await page.isHidden('#tts-bar'));

    await page.click('[data-speak="1"]');
    assert.deepEqual(await waitSpoken(page, 1), [LONG_A]);
    const speakLog = await page.evaluate(() => window.__speech.log.find((l) => l[0] === 'speak' && l[1].trim()));
    assert.deepEqual(speakLog[2], { lang: 'es-ES', rate: 1, voice: 'google-es', volume: 1 });
    assert.ok(await page.isVisible('#tts-bar'));
    assert.equal(await page.textContent('#tts-label'), 'Leyendo respuesta…');
    assert.equal(await page.getAttribute('#tts-pause', 'aria-label'), 'Pausar lectura');
    await expectAccessible(page, 'read-aloud bar');
    await shot(page, 'voice-tts-bar');

    await page.click('#tts-pause');
    assert.equal(await page.textContent('#tts-label'), 'En pausa');
    assert.equal(await page.getAttribute('#tts-pause', 'aria-label'), 'Reanudar lectura');
    assert.match(await page.getAttribute('#tts-bar', 'class'), /paused/);
    // The cancel's "interrupted" must not move the reading on.
    await page.waitForFunction(() => !window.__speech.current);
    assert.deepEqual(await spokenTexts(page), [LONG_A]);

    await page.click('#tts-pause');
    assert.deepEqual(await waitSpoken(page, 2), [LONG_A, LONG_A]);
    assert.equal(await page.textContent('#tts-label'), 'Leyendo respuesta…');
    await page.evaluate(() => window.__speech.endUtterance());
    assert.deepEqual(await waitSpoken(page, 3), [LONG_A, LONG_A, LONG_B]);

    // Another message's button switches to it; its own button, tapped again while paused, stops it.
    await page.click('[data-speak="3"]');
    assert.deepEqual((await waitSpoken(page, 4)).slice(3), ['Otra respuesta, esta vez sin más.']);
    await page.click('#tts-pause');
    await page.click('[data-speak="3"]');
    await page.locator('#tts-bar').waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => tts.active), false);
    assert.equal((await spokenTexts(page)).length, 4);
    assert.deepEqual(page.errors.filter((e) => !/Failed to load resource/.test(e)), []);
    await page.context().close();
  });

  it('reads new replies while auto-read is on, and stops when it is switched off', async () => {
    const { page, fake } = await freshChatPage(ctx, withSpeech());
    assert.equal(await page.getAttribute('#tts-toggle', 'aria-pressed'), 'false');
    fake.respond({ json: { reply: 'Primera respuesta leída.' } });
    await send(page, 'hola');
    await waitReplies(page, 1);
    assert.deepEqual(await spokenTexts(page), []);

    await page.click('#tts-toggle');
    assert.equal(await page.getAttribute('#tts-toggle', 'aria-pressed'), 'true');
    assert.equal(await page.getAttribute('#tts-toggle', 'title'), 'Lectura automática activada (toca para desactivar)');
    assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('ardil.voice'))).auto, true);

    fake.respond({ json: { reply: 'Segunda respuesta, esta sí se lee en voz alta.' } });
    await send(page, 'otra');
    assert.deepEqual(await waitSpoken(page, 1), ['Segunda respuesta, esta sí se lee en voz alta.']);
    await page.locator('#tts-bar').waitFor();

    await page.click('#tts-toggle');
    await page.locator('#tts-bar').waitFor({ state: 'hidden' });
    assert.equal(await page.getAttribute('#tts-toggle', 'title'), 'Leer respuestas en voz alta');

    // Still off after a reload, and the next reply is not read.
    await page.reload();
    await page.locator('#app-view').waitFor();
    assert.equal(await page.getAttribute('#tts-toggle', 'aria-pressed'), 'false');
    fake.respond({ json: { reply: 'Tercera, en silencio.' } });
    await send(page, 'y otra');
    await waitReplies(page, 1);
    assert.deepEqual(await spokenTexts(page), []);
    await page.context().close();
  });

  it('ends the reading with a toast when the browser blocks audio, and skips a chunk on other errors', async () => {
    const { page, db } = await freshChatPage(ctx, withSpeech());
    await seedChat(db, 'Bloqueado', [{ role: 'user', content: 'x' }, { role: 'assistant', content: `${LONG_A} ${LONG_B}` }]);
    await page.reload();
    await page.click('#chat-list .chat-open');
    await waitReplies(page, 1);
    await page.click('[data-speak="1"]');
    await waitSpoken(page, 1);
    await page.evaluate(() => window.__speech.failUtterance('synthesis-failed'));
    assert.deepEqual(await waitSpoken(page, 2), [LONG_A, LONG_B]);
    await page.evaluate(() => window.__speech.failUtterance('not-allowed'));
    assert.equal(await toastText(page), 'El navegador bloqueó el audio. Pulsa «Escuchar» o el micrófono e inténtalo de nuevo.');
    await page.locator('#tts-bar').waitFor({ state: 'hidden' });
    await page.context().close();
  });

  it('without speech synthesis draws no listen button and explains the toggle', async () => {
    const { page, db } = await freshChatPage(ctx, withSpeech({ tts: false }));
    await seedChat(db, 'Sin voz', [{ role: 'user', content: 'x' }, { role: 'assistant', content: 'Respuesta.' }]);
    await page.reload();
    await page.click('#chat-list .chat-open');
    await waitReplies(page, 1);
    assert.equal(await page.locator('[data-speak]').count(), 0);
    assert.equal(await page.getAttribute('#tts-toggle', 'data-off'), '1');
    await page.click('#tts-toggle');
    assert.equal(await toastText(page), 'Tu navegador no admite la lectura en voz alta.');
    assert.equal(await page.getAttribute('#tts-toggle', 'aria-pressed'), 'false');
    assert.equal(await page.evaluate(() => ttsPlay('Hola.')), false);
    await page.context().close();
  });
});

