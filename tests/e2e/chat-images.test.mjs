// Image creation in Chromium against ardil-server, whose /image forwards to a fake images endpoint, with the
// page built with images on: a JPEG picture downloaded as a converted PNG under the slug of its
// description, the mode's checks, a reload that keeps the notice and "Generar otra", leaving the chat
// while a picture is made, a reply that cannot be stored; and, with a stand-in for the image service in
// front of the page, an https link in place of a data URL, a 500 with its own text, a picture that cannot
// be decoded, and the 120-second limit on the page's clock. The image reply passes the accessibility check
// and is photographed at both widths in both themes. As shipped (images off) the toggle is hidden, but
// "Generar otra" of an existing reply still asks the image service.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { useBrowser, shot } from './support/browser.mjs';
import { signedInPage, send, toastText, errorText, gate, startChatStack, freshChatPage, seedChat } from './support/fake-chat.mjs';
import { startImageStack, PNG } from './support/fake-images.mjs';
import { expectAccessible, VIEWPORTS, THEMES } from './support/axe.mjs';

const DESCRIPTION = 'Un gato naranja en la Luna, estilo acuarela';
const NOTICE = 'Las imágenes no se guardan en el historial. Puedes generarla de nuevo con esta descripción.';
const NO_PICTURE = 'El generador no devolvió ninguna imagen. Vuelve a intentarlo.';

/** A real JPEG picture (drawn and encoded by the browser itself), as bytes. */
async function jpegFrom(page) {
  const url = await page.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = 24;
    c.height = 16;
    const g = c.getContext('2d');
    g.fillStyle = '#f39c12';
    g.fillRect(0, 0, 24, 16);
    g.fillStyle = '#2c3e50';
    g.fillRect(6, 4, 8, 8);
    return c.toDataURL('image/jpeg', 0.9);
  });
  return Buffer.from(url.split(',')[1], 'base64');
}

/** Switches image mode on with the composer's toggle and sends `text` with Enter. */
async function sendImage(page, text) {
  if ((await page.getAttribute('#img-toggle', 'aria-pressed')) !== 'true') await page.click('#img-toggle');
  await send(page, text);
}

/** Waits until the open list holds `n` image replies with their picture drawn and decoded. */
async function waitPictures(page, n) {
  await page.waitForFunction((k) => {
    const imgs = [...document.querySelectorAll('#messages .img-frame img')];
    return imgs.length === k && imgs.every((i) => i.complete && i.naturalWidth > 0);
  }, n);
}

async function storedMessages(db) {
  const { data, error } = await db.from('messages').select('role,content,metadata,conversation_id').order('created_at');
  if (error) throw error;
  return data;
}

describe('image creation through ardil-server', () => {
  const ctx = useBrowser(startImageStack);

  it('makes a JPEG picture, shows it, and downloads it as a converted PNG named after its description', async () => {
    const { stack, images } = ctx.env;
    const { page, db } = await signedInPage(ctx.browser, stack, { reducedMotion: 'reduce' });
    assert.equal(await page.isVisible('#img-toggle'), true);
    images.answer(await jpegFrom(page));

    const asked = images.nextAsk();
    await sendImage(page, `  ${DESCRIPTION}  `);
    // Switched off at once, so that a second send is a chat turn again.
    assert.equal(await page.getAttribute('#img-toggle', 'aria-pressed'), 'false');
    assert.equal(await page.getAttribute('#input', 'placeholder'), 'Pregunta a Ardil IA');
    assert.equal((await asked).json.prompt, DESCRIPTION);
    await waitPictures(page, 1);
    assert.equal(await page.getAttribute('#messages .img-frame img', 'alt'), DESCRIPTION);
    assert.match(await page.getAttribute('#messages .img-frame img', 'src'), /^blob:/);
    assert.equal(await page.textContent('#messages .img-prompt'), `Prompt: ${DESCRIPTION}`);
    assert.equal(await page.locator('#messages .img-msg [data-copy], #messages .img-msg [data-speak]').count(), 0);

    const rows = await storedMessages(db);
    assert.deepEqual(rows.map((r) => [r.role, r.metadata?.type]), [['user', 'image_prompt'], ['assistant', 'image']]);
    assert.equal(rows[1].content, `He generado una imagen a partir de tu descripción: «${DESCRIPTION}»`);
    const md = rows[1].metadata;
    assert.equal(md.prompt, DESCRIPTION);
    assert.equal(md.image_model, 'imagen-prueba');
    assert.equal(md.searched, false);
    assert.ok(Number.isInteger(md.latency_ms) && md.latency_ms >= 0);
    assert.ok(!JSON.stringify(rows).includes('data:image'), 'the picture was stored');

    const download = page.waitForEvent('download');
    await page.click('#messages [data-dl]');
    const file = await download;
    assert.equal(file.suggestedFilename(), 'ardil-ai-un-gato-naranja-en-la-luna-estilo-acuare.png');
    const bytes = readFileSync(await file.path());
    assert.deepEqual(bytes.subarray(0, 8), PNG.subarray(0, 8), 'the download is not a PNG');
    assert.deepEqual(page.errors.filter((e) => !/Failed to load resource/.test(e)), []);
    await page.context().close();
  });

  it('refuses what the mode cannot send with its toast, keeping the text and the mode', async () => {
    const { stack, images } = ctx.env;
    const { page } = await signedInPage(ctx.browser, stack, { reducedMotion: 'reduce' });
    const before = images.asked.length;
    await page.click('#img-toggle');
    assert.equal(await page.getAttribute('#input', 'placeholder'), 'Describe la imagen que quieres crear');
    assert.equal(await page.getAttribute('#send', 'aria-label'), 'Generar imagen');
    const cases = [
      ['gá', 'Describe la imagen con algo más de detalle.'],
      ['a'.repeat(1001), 'La descripción es demasiado larga (máximo 1000 caracteres).'],
    ];
    for (const [text, says] of cases) {
      await send(page, text);
      assert.equal(await toastText(page), says);
      assert.equal(await page.inputValue('#input'), text);
      assert.equal(await page.getAttribute('#img-toggle', 'aria-pressed'), 'true');
      await page.evaluate(() => { document.getElementById('toast').hidden = true; });
    }
    await page.setInputFiles('#file-img', { name: 'foto.png', mimeType: 'image/png', buffer: PNG });
    await page.locator('#attach-row .att-chip').waitFor();
    await send(page, 'un faro al atardecer');
    assert.equal(await toastText(page), 'Quita los adjuntos para crear una imagen.');
    assert.equal(images.asked.length, before);
    await page.context().close();
  });

  it('after a reload shows the notice and "Generar otra", which adds a new picture below', async () => {
    const { stack, images } = ctx.env;
    const { page, db } = await signedInPage(ctx.browser, stack, { reducedMotion: 'reduce' });
    images.answer(PNG);
    await sendImage(page, 'Un faro en la niebla');
    await waitPictures(page, 1);
    await page.reload();
    await page.click('#chat-list .chat-open');
    await page.locator('#messages .img-lost').waitFor();
    assert.equal(await page.textContent('#messages .img-lost'), NOTICE);
    assert.equal(await page.textContent('#messages .img-prompt'), 'Prompt: Un faro en la niebla');
    assert.equal(await page.locator('#messages .img-msg [data-dl]').count(), 0);
    const regen = page.getByRole('button', { name: 'Generar otra imagen con esta descripción' });
    assert.equal(await regen.getAttribute('title'), 'Generar otra');

    const asked = images.nextAsk();
    await regen.click();
    assert.equal((await asked).json.prompt, 'Un faro en la niebla');
    await waitPictures(page, 1);
    assert.equal(await page.locator('#messages .msg').count(), 3); // the description, the lost one, the new one
    assert.equal(await page.locator('#messages .msg:last-child .img-frame').count(), 1);
    const rows = await storedMessages(db);
    assert.deepEqual(rows.map((r) => r.metadata?.type), ['image_prompt', 'image', 'image'], 'a description was stored again');
    await page.context().close();
  });

  it('leaving the chat while a picture is made stores it in its own chat and shows it nowhere else', async () => {
    const { stack, images } = ctx.env;
    const { page, db } = await signedInPage(ctx.browser, stack, { reducedMotion: 'reduce' });
    const held = gate();
    images.answer(PNG, { until: held.promise });
    const asked = images.nextAsk();
    await sendImage(page, 'Un barco de papel');
    await asked;
    await page.getByRole('status', { name: 'Generando imagen' }).waitFor();
    const first = (await storedMessages(db))[0].conversation_id;
    await page.click('#btn-new');
    await page.waitForFunction(() => document.querySelector('#main').classList.contains('is-empty'));
    const saved = page.waitForResponse((r) => r.url().includes('/rest/v1/messages') && r.request().method() === 'POST');
    held.release();
    await saved;
    await page.waitForFunction(() => !imgPending); // eslint-disable-line no-undef -- the page's own state
    // The reply reaches its own conversation; the open, empty chat gets nothing.
    const rows = await storedMessages(db);
    assert.deepEqual(rows.map((r) => [r.metadata?.type, r.conversation_id]), [['image_prompt', first], ['image', first]]);
    assert.equal(await page.locator('#messages .msg').count(), 0);
    await page.click('#chat-list .chat-open');
    await page.locator('#messages .img-lost').waitFor();
    await page.context().close();
  });

  it('a picture whose reply cannot be stored is still shown, with its toast', async () => {
    const { stack, images } = ctx.env;
    const { page, db } = await signedInPage(ctx.browser, stack, { reducedMotion: 'reduce' });
    images.answer(PNG);
    let posts = 0;
    await page.route('**/rest/v1/messages**', (route) => {
      if (route.request().method() !== 'POST') return route.continue();
      posts += 1;
      return posts === 1 ? route.continue() : route.abort(); // the description is stored, the reply is not
    });
    await sendImage(page, 'Una tormenta en el mar');
    assert.equal(await toastText(page), 'La imagen se generó, pero no se pudo guardar en el historial.');
    await waitPictures(page, 1);
    assert.equal(await page.locator('#err-text').count(), 0);
    assert.deepEqual((await storedMessages(db)).map((r) => r.metadata?.type), ['image_prompt']);
    await page.context().close();
  });

  it('passes the accessibility check with an image reply, and is photographed at both widths and themes', async () => {
    const { stack, images } = ctx.env;
    const { page } = await signedInPage(ctx.browser, stack, { reducedMotion: 'reduce' });
    images.answer(await jpegFrom(page));
    await sendImage(page, DESCRIPTION);
    await waitPictures(page, 1);
    await expectAccessible(page, 'image reply');
    for (const vp of VIEWPORTS) {
      await page.setViewportSize(vp);
      for (const t of THEMES) {
        await page.evaluate((name) => document.documentElement.setAttribute('data-theme', name), t);
        await shot(page, `chat-image-reply-${vp.width}-${t}`);
      }
    }
    await page.setViewportSize(VIEWPORTS[0]);
    await page.reload();
    await page.click('#chat-list .chat-open');
    await page.locator('#messages .img-lost').waitFor();
    await expectAccessible(page, 'image reply without its picture');
    await shot(page, 'chat-image-lost');
    await page.context().close();
  });
});

describe('the page against a stand-in image service', () => {
  const ctx = useBrowser(startImageStack);

  /** Answers the page's image requests from here instead of ardil-server: `plan(body)` → route answer. */
  async function serveImages(page, plan) {
    const seen = [];
    await page.route('**/image', async (route) => {
      const body = route.request().postDataJSON();
      seen.push({ body, auth: route.request().headers().authorization });
      const a = await plan(body);
      if (a) await route.fulfill(a);
    });
    return seen;
  }

  it('refuses a link in place of a data URL, shows a 500\'s own text or its number, and an undecodable picture', async () => {
    const { stack } = ctx.env;
    const { page, db } = await signedInPage(ctx.browser, stack, { reducedMotion: 'reduce' });
    const answers = [
      { status: 200, json: { image: 'https://imagenes.example/gato.png', mime: 'image/png' } },
      { status: 500, json: { error: 'El servicio de imágenes está en mantenimiento.' } },
      { status: 500, contentType: 'text/html', body: '<h1>Error</h1>' },
      { status: 200, json: { image: 'data:image/png;base64,¡esto no es base64!' } },
    ];
    const texts = [NO_PICTURE, 'El servicio de imágenes está en mantenimiento.', 'El generador de imágenes respondió con un error (500).',
      'No se pudo generar la imagen. Vuelve a intentarlo.'];
    let k = 0;
    const seen = await serveImages(page, () => answers[k]);
    await sendImage(page, 'Un zorro en la nieve');
    for (; k < answers.length; k++) {
      if (k > 0) await page.click('#btn-retry');
      await page.waitForFunction((t) => document.querySelector('#err-text')?.textContent === t, texts[k]);
      assert.equal(await page.locator('#messages .img-gen').count(), 0);
    }
    // Every try carried only the description and the user's token; the description was stored once.
    assert.equal(seen.length, answers.length);
    for (const s of seen) {
      assert.deepEqual(s.body, { prompt: 'Un zorro en la nieve' });
      assert.match(s.auth, /^Bearer ey/);
    }
    assert.equal(await page.locator('#messages img').count(), 0);
    const rows = await storedMessages(db);
    assert.deepEqual(rows.map((r) => r.metadata?.type), ['image_prompt']);
    await page.context().close();
  });

  it('gives up after 120 seconds on the page clock', async () => {
    const { stack } = ctx.env;
    const { page } = await signedInPage(ctx.browser, stack, { reducedMotion: 'reduce' });
    await page.clock.install();
    await page.reload();
    await page.locator('#chat-list .list-empty').waitFor();
    const reached = gate();
    await serveImages(page, () => { reached.release(); return null; }); // never answered
    await sendImage(page, 'Un reloj de arena');
    await reached.promise;
    await page.getByRole('status', { name: 'Generando imagen' }).waitFor();
    await page.clock.fastForward(119000);
    assert.equal(await page.locator('#err-text').count(), 0);
    await page.clock.fastForward(1500);
    assert.equal(await errorText(page), 'La imagen tardó demasiado en generarse. Vuelve a intentarlo.');
    assert.equal(await page.locator('#messages .img-gen').count(), 0);
    await page.context().close();
  });
});

describe('image creation switched off, as shipped', () => {
  const ctx = useBrowser(startChatStack); // the page's image service: ardil-server without an images endpoint

  it('hides the toggle, yet "Generar otra" of an existing image reply still asks the image service', async () => {
    const { page, db } = await freshChatPage(ctx, { reducedMotion: 'reduce' });
    assert.equal(await page.isVisible('#img-toggle'), false);
    await seedChat(db, 'Con imagen', [
      { role: 'user', content: 'Un faro', metadata: { type: 'image_prompt' } },
      { role: 'assistant', content: 'He generado una imagen a partir de tu descripción: «Un faro»',
        metadata: { type: 'image', prompt: 'Un faro', image_model: null, latency_ms: 5, searched: false } },
    ]);
    await page.reload();
    await page.click('#chat-list .chat-open');
    await page.locator('#messages .img-lost').waitFor();
    const asked = page.waitForRequest((r) => r.url().endsWith('/image') && r.method() === 'POST');
    await page.click('#messages [data-regen]');
    assert.deepEqual((await asked).postDataJSON(), { prompt: 'Un faro' });
    assert.match(await errorText(page), /La creación de imágenes no está configurada/);
    await page.context().close();
  });
});
