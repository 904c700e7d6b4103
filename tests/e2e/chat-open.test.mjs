// Opening chats and the edges of the message list, in Chromium against ardil-server and a fake chat
// service: the open chat clicked again, a second chat clicked while one loads, failures to load the list
// and to open a chat, the 120-pixel follow rule while a reply types, a failure text with markup in it, and
// what a message with attachments stores and sends.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser } from './support/browser.mjs';
import { startChatStack, freshChatPage, signedInPage, seedChat, send, waitReplies, toastText, gate } from './support/fake-chat.mjs';
import { freshEmail } from './support/stack.mjs';
import { createUser, PASSWORD } from './support/accounts.mjs';

describe('opening chats and the list edges', () => {
  const ctx = useBrowser(startChatStack);

  it('ignores the open chat and a second chat while one loads; failures become toasts', async () => {
    const { page, db } = await signedInPage(ctx.browser, ctx.env.stack, { reducedMotion: 'reduce' });
    await seedChat(db, 'Uno', [{ role: 'user', content: 'uno' }]);
    await seedChat(db, 'Dos', [{ role: 'user', content: 'dos' }]);
    await page.reload();
    await page.locator('#chat-list .chat-item').nth(1).waitFor();
    const reads = [];
    const held = gate();
    const reached = gate();
    await page.route('**/rest/v1/messages**', async (r) => {
      reads.push(r.request().url());
      reached.release();
      await held.promise;
      await r.continue();
    });
    await page.click('#chat-list .chat-open[title="Uno"]');
    await reached.promise;
    await page.click('#chat-list .chat-open[title="Dos"]'); // while "Uno" loads
    held.release();
    await page.waitForFunction(() => document.querySelector('#messages .bubble')?.textContent === 'uno');
    await page.click('#chat-list .chat-open[title="Uno"]'); // already open: no load
    // The next load is only made if the click above started none (one at a time), and comes after it.
    await page.click('#chat-list .chat-open[title="Dos"]');
    await page.waitForFunction(() => document.querySelector('#messages .bubble')?.textContent === 'dos');
    assert.equal(reads.length, 2);
    assert.equal(await page.textContent('#chat-list .chat-item.active .chat-open'), 'Dos');
    await page.unroute('**/rest/v1/messages**');

    await page.route('**/rest/v1/messages**', (r) => r.fulfill({ status: 500, body: '{}' }));
    await page.click('#chat-list .chat-open[title="Uno"]');
    assert.equal(await toastText(page), 'No se pudo abrir el chat.');
    assert.equal(await page.textContent('#messages .bubble'), 'dos');
    assert.equal(await page.textContent('#chat-list .chat-item.active .chat-open'), 'Dos');

    await page.route('**/rest/v1/conversations**', (r) => r.fulfill({ status: 500, body: '{}' }));
    await page.reload();
    assert.equal(await toastText(page), 'No se pudieron cargar tus chats.');
    await page.context().close();
  });

  it('follows the typing within 120 pixels of the end and leaves a reader who scrolled up', async () => {
    const { page, fake } = await freshChatPage(ctx, { viewport: { width: 1000, height: 600 } });
    await page.clock.install();
    await page.reload();
    await page.locator('#chat-list .list-empty').waitFor();
    const reply = Array.from({ length: 120 }, (_, k) => `Párrafo ${k} con algo de texto para ocupar una línea.`).join('\n\n');
    fake.respondOnce({ delay: 2500, json: { reply } });
    const asked = fake.nextRequest();
    await send(page, 'larga');
    await asked;
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 400));
    await page.locator('#messages .msg.live').waitFor();
    const gap = () => page.evaluate(() => {
      const s = document.getElementById('scroll');
      return { top: s.scrollTop, gap: s.scrollHeight - s.scrollTop - s.clientHeight };
    });
    await page.clock.runFor(1500);
    const following = await gap();
    assert.ok(following.top > 0 && following.gap < 2, JSON.stringify(following));

    await page.evaluate(() => {
      const s = document.getElementById('scroll');
      s.scrollTo({ top: s.scrollTop - 300, behavior: 'instant' });
    });
    const up = await gap();
    await page.clock.runFor(1000);
    const after = await gap();
    assert.equal(after.top, up.top);
    assert.ok(after.gap > up.gap);
    await page.clock.runFor(6000);
    assert.equal(await page.locator('#messages .msg.live').count(), 0);
    await page.context().close();
  });

  it('a failure text is shown as text, and an empty chat with a failure leaves the empty layout', async () => {
    const { page } = await signedInPage(ctx.browser, ctx.env.stack, { reducedMotion: 'reduce' });
    await page.evaluate(() => { lastFailed = '<img src=x onerror=alert(1)> & <b>no</b>'; renderMessages(); }); // eslint-disable-line no-undef
    assert.equal(await page.textContent('#err-text'), '<img src=x onerror=alert(1)> & <b>no</b>');
    assert.equal(await page.locator('#messages img, #messages b').count(), 0);
    assert.doesNotMatch(await page.getAttribute('#main', 'class'), /is-empty/);
    await page.click('#btn-new');
    assert.equal(await page.locator('#err-text').count(), 0);
    assert.match(await page.getAttribute('#main', 'class'), /is-empty/);
    await page.context().close();
  });

  it('attachments: stored as metadata, the image sent as data, no bubble for an attachment-only message', async () => {
    const { page, db, fake } = await freshChatPage(ctx, { reducedMotion: 'reduce' });
    const png = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
    await page.evaluate((dataUrl) => {
      pendingFiles = [ // eslint-disable-line no-undef
        { name: 'foto.png', type: 'image/png', size: 68, kind: 'image', dataUrl, previewUrl: dataUrl },
        { name: 'notas.txt', type: 'text/plain', size: 5, kind: 'text', text: 'hola\n' },
      ];
      updateSend(); // eslint-disable-line no-undef
    }, png);
    assert.ok(await page.isEnabled('#send'));
    const asked = fake.nextRequest();
    await page.click('#send');
    const r = await asked;
    assert.deepEqual(r.body.attachments, [{ name: 'foto.png', type: 'image/png', size: 68, data: png }]);
    await waitReplies(page, 1);
    assert.equal(await page.locator('#messages .msg.user .bubble').count(), 0);
    const { data } = await db.from('messages').select('content,metadata').eq('role', 'user').single();
    assert.equal(data.content, 'Adjunto: foto.png, notas.txt');
    assert.deepEqual(data.metadata, {
      attachments: [
        { name: 'foto.png', type: 'image/png', size: 68, kind: 'image' },
        { name: 'notas.txt', type: 'text/plain', size: 5, kind: 'text' },
      ],
      attach_text: 'Archivo "notas.txt":\n```\nhola\n\n```',
      auto_text: true,
    });
    assert.equal(await page.evaluate(() => pendingFiles.length), 0); // eslint-disable-line no-undef

    // The next turn carries no attachments; the first title names the files.
    const again = fake.nextRequest();
    await send(page, 'y ahora sin nada');
    assert.equal((await again).body.attachments, undefined);
    assert.equal(await page.textContent('#chat-list .chat-item.active .chat-open'), 'Adjunto: foto.png, notas.txt');
    await page.context().close();
  });

  it('without speech synthesis a reply has only the copy button', async () => {
    const { page, db } = await freshChatPage(ctx, { reducedMotion: 'reduce' });
    await seedChat(db, 'Voz', [{ role: 'user', content: 'hola' }, { role: 'assistant', content: 'hola' }]);
    await page.reload();
    await page.click('#chat-list .chat-open[title="Voz"]');
    await waitReplies(page, 1);
    assert.deepEqual(await page.locator('#messages .msg-actions button').evaluateAll((b) => b.map((x) => x.getAttribute('aria-label'))),
      ['Copiar respuesta', 'Escuchar respuesta']);
    await page.context().addInitScript(() => { window.SpeechSynthesisUtterance = undefined; });
    await page.reload();
    await page.click('#chat-list .chat-open[title="Voz"]');
    await waitReplies(page, 1);
    assert.deepEqual(await page.locator('#messages .msg-actions button').evaluateAll((b) => b.map((x) => x.getAttribute('aria-label'))),
      ['Copiar respuesta']);
    await page.context().close();
  });

  it('a reply that arrives after signing out is dropped without a trace on screen', async () => {
    const { page, db, fake } = await freshChatPage(ctx, { reducedMotion: 'reduce' });
    const held = gate();
    fake.respondOnce({ until: held.promise, json: { reply: 'tarde' } });
    const asked = fake.nextRequest();
    const answered = page.waitForResponse((r) => r.url() === fake.url && r.request().method() === 'POST');
    await send(page, 'me voy');
    await asked;
    await page.click('#user-btn');
    await page.click('#popover [data-act="logout"]');
    await page.locator('#landing-view').waitFor();
    const saves = [];
    page.on('request', (r) => { if (r.method() === 'POST' && r.url().includes('/rest/v1/')) saves.push(r.url()); });
    held.release();
    await (await answered).finished();
    // A save of the late reply would start within the tasks that follow the body; let them run.
    await page.evaluate(() => new Promise((r) => setTimeout(() => setTimeout(r))));
    assert.deepEqual(saves, []);
    const { data } = await db.from('messages').select('role,content');
    assert.deepEqual(data, [{ role: 'user', content: 'me voy' }]);
    assert.deepEqual(page.errors.filter((e) => !/Failed to load resource/.test(e)), []);
    await page.context().close();
  });

  it('refuses a send before anything is stored or posted, with its toast', async () => {
    const { page, db, fake } = await freshChatPage(ctx, { reducedMotion: 'reduce' });
    /* eslint-disable no-undef */
    const cases = [
      { name: 'files still being read', text: 'hola', set: () => { readingFiles = 1; }, unset: () => { readingFiles = 0; },
        toast: 'Espera a que terminen de cargarse los archivos.' },
      { name: 'a model without a service', text: 'hola', set: () => { modelId = 'sarn-ai'; }, unset: () => { modelId = 'ardil-1.5'; },
        toast: 'Sarn AI aún no está disponible.' },
      { name: 'an image request with files', text: 'un gato', set: () => { imageMode = true; pendingFiles = [{ name: 'a.txt', type: 'text/plain', size: 1, kind: 'text', text: 'a' }]; },
        unset: () => { imageMode = false; pendingFiles = []; }, toast: 'Quita los adjuntos para crear una imagen.' },
      { name: 'a short image description', text: ' ab ', set: () => { imageMode = true; }, unset: () => { imageMode = false; },
        toast: 'Describe la imagen con algo más de detalle.' },
      { name: 'a long image description', text: 'x'.repeat(1001), set: () => { imageMode = true; }, unset: () => { imageMode = false; },
        toast: 'La descripción es demasiado larga (máximo 1000 caracteres).' },
    ];
    /* eslint-enable no-undef */
    for (const c of cases) {
      await page.evaluate(`(${c.set})()`);
      await page.fill('#input', c.text);
      await page.evaluate(() => submitComposer()); // eslint-disable-line no-undef
      await page.locator('#toast').waitFor();
      assert.equal(await page.textContent('#toast'), c.toast, c.name);
      assert.equal(await page.inputValue('#input'), c.text, `${c.name}: the text stays`);
      await page.evaluate(`(${c.unset})()`);
      await page.evaluate(() => { document.getElementById('toast').hidden = true; });
    }
    assert.equal(fake.requests.length, 0);
    assert.deepEqual((await db.from('conversations').select('id')).data, []);
    await page.context().close();
  });

  it("the previous account's chats never show for the next one, even when its list cannot load (the new chat redraws the list)", async () => {
    const { stack } = ctx.env;
    const first = await signedInPage(ctx.browser, stack, { reducedMotion: 'reduce' });
    await seedChat(first.db, 'Secreto de la primera cuenta');
    await first.page.reload();
    await first.page.locator('#chat-list .chat-item').waitFor();
    const page = first.page;
    await page.click('#user-btn');
    await page.click('#popover [data-act="logout"]');
    await page.locator('#landing-view').waitFor();

    const email = freshEmail('second');
    await createUser(stack, { email });
    await page.route('**/rest/v1/conversations**', (r) => r.fulfill({ status: 500, body: '{}' }));
    await page.locator('.ld-cta [data-go="login"]').click();
    await page.fill('#auth-email', email);
    await page.fill('#auth-password', PASSWORD);
    await page.click('#auth-submit');
    await page.locator('#app-view').waitFor({ state: 'visible' });
    await page.locator('#toast').waitFor();
    assert.equal(await page.textContent('#toast'), 'No se pudieron cargar tus chats.');
    assert.equal(await page.locator('#chat-list .chat-item').count(), 0);
    assert.equal(await page.textContent('#chat-list .list-empty'), 'Aún no tienes chats.');
    await page.context().close();
  });
});
