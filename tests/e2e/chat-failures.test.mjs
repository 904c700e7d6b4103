// Failures of a turn in Chromium against ardil-server and a fake chat service: each failure's sentence in
// the error bubble, what survives it, "Reintentar", the 90-second limit on the page's own clock (and a
// slow body after early headers that is not cut off), a message that could not be saved, a new chat
// opened while a reply is awaited, and another chat opened while the turn is still being saved.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, shot } from './support/browser.mjs';
import { startChatStack, freshChatPage, seedChat, send, waitReplies, errorText, gate } from './support/fake-chat.mjs';

const TIMEOUT_TEXT = 'Ardil 1.5 tardó demasiado en responder. Si el servidor estaba dormido, vuelve a intentarlo.';

describe('failures of a turn', () => {
  const ctx = useBrowser(startChatStack);

  it('shows each failure as its sentence; "Reintentar" asks again for the stored messages', async () => {
    const { page, db, fake } = await freshChatPage(ctx, { reducedMotion: 'reduce' });
    const cases = [
      { name: 'status 500', plan: { status: 500, json: { reply: 'ignorada' } }, text: 'Ardil 1.5 respondió con un error (500).' },
      { name: 'a body that is not JSON', plan: { status: 200, body: '<html>hola</html>', type: 'text/html' }, text: 'Ardil 1.5 devolvió una respuesta vacía.' },
      { name: 'an empty reply before a text', plan: { json: { reply: '   ', text: 'no cuenta' } }, text: 'Ardil 1.5 devolvió una respuesta vacía.' },
      { name: 'no answer field', plan: { json: { ok: true } }, text: 'Ardil 1.5 devolvió una respuesta vacía.' },
      { name: 'no connection', plan: { drop: true }, text: 'No se pudo conectar con Ardil 1.5. Comprueba que el servidor está activo.' },
    ];
    let replies = 0;
    for (const [k, c] of cases.entries()) {
      fake.respond(c.plan); // every request, in case the browser tries a dropped connection twice
      const asked = fake.nextRequest();
      await send(page, `pregunta ${k}`);
      const first = await asked;
      assert.equal(await errorText(page), c.text, c.name);
      assert.equal(await page.locator('#messages .typing').count(), 0, c.name);
      assert.equal(await page.textContent('#btn-retry'), 'Reintentar', c.name);
      assert.equal(await page.locator('#messages .msg.user .bubble').last().textContent(), `pregunta ${k}`, c.name);
      assert.equal(await page.inputValue('#input'), '', c.name);
      if (k === 0) await shot(page, 'chat-error-bubble');

      fake.respond({ json: { reply: `recuperada ${k}` } });
      const again = fake.nextRequest();
      await page.click('#btn-retry');
      const second = await again;
      assert.deepEqual(second.body, first.body, c.name);
      replies += 1;
      await waitReplies(page, replies);
      assert.equal(await page.locator('#err-text').count(), 0, c.name);
      assert.equal(await page.locator('#messages .msg.assistant .content').last().textContent(), `recuperada ${k}`);
    }
    const { data } = await db.from('messages').select('role').order('created_at');
    assert.equal(data.length, cases.length * 2);
    await page.context().close();
  });

  it('gives up after 90 seconds on the page clock, but not once the headers have arrived', async () => {
    const { page, fake } = await freshChatPage(ctx, { reducedMotion: 'reduce' });
    await page.clock.install();
    await page.reload();
    await page.locator('#chat-list .list-empty').waitFor();

    fake.respondOnce({ delay: 600000, json: { reply: 'demasiado tarde' } });
    const asked = fake.nextRequest();
    await send(page, 'tardará');
    await asked;
    await page.locator('#messages .typing').waitFor();
    await page.clock.fastForward(89000);
    assert.equal(await page.locator('#err-text').count(), 0);
    assert.equal(await page.locator('#messages .typing').count(), 1);
    await page.clock.fastForward(1500);
    assert.equal(await errorText(page), TIMEOUT_TEXT);
    assert.ok(await page.isEnabled('#btn-retry'));

    // Headers at once, the body a while later: the limit stops at the headers.
    fake.respondOnce({ bodyDelay: 1500, json: { reply: 'llegó entera' } });
    const headers = page.waitForResponse((r) => r.url() === fake.url && r.request().method() === 'POST');
    await page.click('#btn-retry');
    await headers;
    await page.clock.fastForward(120000);
    await waitReplies(page, 1);
    assert.equal(await page.textContent('#messages .msg.assistant .content'), 'llegó entera');
    assert.equal(await page.locator('#err-text').count(), 0);
    await page.context().close();
  });

  it('a message that cannot be saved goes back to the composer; "Reintentar" sends it again', async () => {
    const { page, db, fake } = await freshChatPage(ctx, { reducedMotion: 'reduce' });
    await page.route('**/rest/v1/messages**', (route) => (route.request().method() === 'POST' ? route.abort() : route.continue()));
    await send(page, '  hola <b>guardado</b>  ');
    assert.equal(await errorText(page), 'No se pudo guardar el mensaje. Revisa tu conexión y vuelve a intentarlo.');
    assert.equal(await page.inputValue('#input'), 'hola <b>guardado</b>');
    assert.ok(await page.isEnabled('#send'));
    assert.doesNotMatch(await page.getAttribute('#main', 'class'), /is-empty/);
    assert.equal(await page.locator('#messages .msg.user').count(), 0);
    assert.equal(fake.requests.length, 0);
    // The conversation made for the first message stays, without messages.
    await page.locator('#chat-list .chat-item.active').waitFor();
    assert.equal(await page.textContent('#chat-list .chat-item.active .chat-open'), 'hola <b>guardado</b>');

    await page.unroute('**/rest/v1/messages**');
    await page.click('#btn-retry');
    await waitReplies(page, 1);
    assert.equal(await page.textContent('#messages .msg.user .bubble'), 'hola <b>guardado</b>');
    assert.equal(await page.inputValue('#input'), '');
    const { data } = await db.from('conversations').select('id');
    assert.equal(data.length, 1);
    await page.context().close();
  });

  it('a new chat while a reply is awaited: the reply lands in the first chat, the new one stays empty', async () => {
    const { page, db, fake } = await freshChatPage(ctx, { reducedMotion: 'reduce' });
    const held = gate();
    fake.respondOnce({ until: held.promise, json: { reply: 'para el primero' } });
    const asked = fake.nextRequest();
    await send(page, 'primero');
    await asked;
    await page.click('#btn-new');
    assert.match(await page.getAttribute('#main', 'class'), /is-empty/);
    await page.fill('#input', 'segundo');
    assert.ok(await page.isDisabled('#send'), 'no second turn while one is in flight');
    await page.press('#input', 'Enter');
    held.release();
    await page.waitForFunction(() => !document.getElementById('send').disabled);
    assert.equal(await page.locator('#messages .msg').count(), 0);
    assert.match(await page.getAttribute('#main', 'class'), /is-empty/);
    assert.equal(await page.inputValue('#input'), 'segundo');
    assert.equal(fake.requests.length, 1);

    const { data } = await db.from('messages').select('role,content').order('created_at');
    assert.deepEqual(data, [{ role: 'user', content: 'primero' }, { role: 'assistant', content: 'para el primero' }]);
    assert.equal(await page.locator('#chat-list .chat-item.active').count(), 0);
    await page.click('#chat-list .chat-open[title="primero"]');
    await waitReplies(page, 1);
    assert.equal(await page.textContent('#messages .msg.assistant .content'), 'para el primero');
    await page.context().close();
  });

  /** Holds the page's POSTs to `pattern` until `release()`; `reached` resolves when the first one waits. */
  async function holdPosts(page, pattern) {
    const held = gate();
    const reached = gate();
    await page.route(pattern, async (route) => {
      if (route.request().method() !== 'POST') return route.continue();
      reached.release();
      await held.promise;
      return route.continue();
    });
    return { reached: reached.promise, release: held.release };
  }

  it('another chat opened while the turn is being saved: the reply is still asked for and lands in its own chat', async () => {
    const cases = [
      { name: 'during the save of a new conversation', held: '**/rest/v1/conversations**', history: null },
      { name: 'during the save of the user message', held: '**/rest/v1/messages**', history: ['antes', 'respuesta de antes'] },
    ];
    for (const c of cases) {
      // Autocorrection off: the text travels as typed (what it changes is tested on its own).
      const { page, db, fake } = await freshChatPage(ctx, { reducedMotion: 'reduce', storage: { 'ardil.autofix': '0' } });
      await seedChat(db, 'Otro', [{ role: 'user', content: 'otra cosa' }, { role: 'assistant', content: 'otra respuesta' }]);
      let turnConv = null;
      if (c.history) {
        turnConv = await seedChat(db, 'Abierto', [{ role: 'user', content: c.history[0] }, { role: 'assistant', content: c.history[1] }]);
      }
      await page.reload();
      await page.locator('#chat-list .chat-open[title="Otro"]').waitFor();
      if (c.history) {
        await page.click('#chat-list .chat-open[title="Abierto"]');
        await waitReplies(page, 1);
      }
      fake.respond({ status: 200, json: { reply: 'para la pregunta', searched: false } });
      const gate = await holdPosts(page, c.held);
      const asked = fake.nextRequest();
      await send(page, 'pregunta');
      await gate.reached;
      await page.click('#chat-list .chat-open[title="Otro"]');
      await page.waitForFunction(() => document.querySelector('#messages .msg.user .bubble')?.textContent === 'otra cosa');
      gate.release();

      const req = await asked;
      assert.equal(req.body.message, 'pregunta', c.name);
      assert.deepEqual(req.body.history.map((m) => m.content), c.history ?? [], c.name);
      // The send button comes back once the turn has ended; its reply is then stored in the turn's chat.
      await page.fill('#input', 'después');
      await page.waitForFunction(() => !document.getElementById('send').disabled);
      assert.equal(await page.textContent('#chat-list .chat-open'), c.history ? 'Abierto' : 'pregunta', 'the answered chat moves to the top');
      const title = c.history ? 'Abierto' : 'pregunta';
      const { data: conv } = await db.from('conversations').select('id').eq('title', title).single();
      if (turnConv) assert.equal(conv.id, turnConv.id, c.name);
      assert.equal(req.body.conversation_id, conv.id, c.name);
      const { data: stored } = await db.from('messages').select('role,content').eq('conversation_id', conv.id).order('created_at');
      assert.deepEqual(stored.slice(-2), [{ role: 'user', content: 'pregunta' }, { role: 'assistant', content: 'para la pregunta' }], c.name);

      // The open chat shows only its own messages, and the turn's chat shows the reply when opened.
      assert.deepEqual(await page.locator('#messages .msg .bubble, #messages .msg .content').allTextContents(), ['otra cosa', 'otra respuesta'], c.name);
      assert.equal(await page.locator('#messages .typing, #err-text').count(), 0, c.name);
      await page.click(`#chat-list .chat-open[title="${title}"]`);
      await page.waitForFunction(() => document.querySelector('#messages .msg.assistant:last-child .content')?.textContent === 'para la pregunta');
      assert.equal(await page.locator('#messages .msg.user').last().textContent(), 'pregunta', c.name);
      await page.context().close();
    }
  });
});
