// A whole chat turn in Chromium against ardil-server and a fake chat service: what is posted, the reply
// drawn and stored, the automatic title and the sidebar's order, reload and reopen, the history window,
// and every response shape the page accepts.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, shot } from './support/browser.mjs';
import { startChatStack, freshChatPage, seedChat, send, waitReplies } from './support/fake-chat.mjs';

describe('a chat turn', () => {
  const ctx = useBrowser(startChatStack);

  it('sends, shows the reply, stores both, titles the chat and finds it again after a reload', async () => {
    // Autocorrection off: the text travels as typed (what it changes is tested on its own).
    const { page, db, fake } = await freshChatPage(ctx, { name: '  Lucía  Pérez', storage: { 'ardil.autofix': '0' } });
    assert.equal(await page.textContent('#empty-title'), 'Hola, Lucía. ¿Qué creamos hoy?');
    assert.equal(await page.textContent('#chat-list .list-empty'), 'Aún no tienes chats.');
    assert.ok(await page.isDisabled('#send'));
    assert.match(await page.getAttribute('#main', 'class'), /is-empty/);

    fake.respond({ status: 200, json: { reply: '## Hola\n\nSoy **Ardil**.', searched: false } });
    const req = fake.nextRequest();
    const text = 'Una pregunta   con\n\nvarios espacios y un texto bastante largo que pasa de cuarenta y ocho';
    await send(page, text);
    const r = await req;
    const { data: { user } } = await db.auth.getUser();
    assert.equal(r.headers['content-type'], 'application/json');
    assert.equal(r.headers.authorization, undefined);
    assert.deepEqual(Object.keys(r.body), ['message', 'history', 'conversation_id', 'user_id', 'model']);
    assert.equal(r.body.message, text.trim());
    assert.deepEqual(r.body.history, []);
    assert.equal(r.body.user_id, user.id);
    assert.equal(r.body.model, 'ardil-1.5');

    await waitReplies(page, 1);
    assert.equal(await page.inputValue('#input'), '');
    assert.equal(await page.innerHTML('#messages .msg.assistant .content'), '<h2>Hola</h2><p>Soy <strong>Ardil</strong>.</p>');
    assert.equal(await page.textContent('#messages .msg.user .bubble'), text.trim());
    assert.doesNotMatch(await page.getAttribute('#main', 'class'), /is-empty/);
    const title = 'Una pregunta con varios espacios y un texto bast…'; // 48 + "…"
    assert.equal(await page.textContent('#chat-list .chat-item.active .chat-open'), title);
    assert.equal(await page.getAttribute('#chat-list .chat-item.active .chat-open', 'title'), title);

    const convs = await db.from('conversations').select('id,title,model');
    assert.deepEqual(convs.data.map((c) => [c.title, c.model]), [[title, 'ardil-1.5']]);
    assert.equal(r.body.conversation_id, convs.data[0].id);
    const msgs = await db.from('messages').select('role,content,model,metadata').order('created_at');
    assert.equal(msgs.data.length, 2);
    assert.deepEqual(msgs.data.map((m) => m.role), ['user', 'assistant']);
    assert.equal(msgs.data[0].content, text.trim());
    assert.equal(msgs.data[1].content, '## Hola\n\nSoy **Ardil**.');
    assert.equal(msgs.data[1].metadata.searched, false);
    assert.ok(Number.isInteger(msgs.data[1].metadata.latency_ms));
    assert.equal(msgs.data[1].metadata.sources, undefined);
    await shot(page, 'chat-turn');

    // A second, older chat: the new turn's chat stays first; a reply moves its chat to the top.
    await seedChat(db, 'Chat antiguo', [{ role: 'user', content: 'viejo' }, { role: 'assistant', content: 'respuesta vieja' }]);
    await page.reload();
    await page.locator('#chat-list .chat-item').nth(1).waitFor();
    assert.deepEqual(await page.locator('#chat-list .chat-open').allTextContents(), ['Chat antiguo', title]);
    assert.match(await page.getAttribute('#main', 'class'), /is-empty/);

    await page.click(`#chat-list .chat-open[title="${title}"]`);
    await waitReplies(page, 1);
    assert.equal(await page.innerHTML('#messages .msg.assistant .content'), '<h2>Hola</h2><p>Soy <strong>Ardil</strong>.</p>');
    assert.equal(await page.textContent('#chat-list .chat-item.active .chat-open'), title);

    fake.respond({ json: { reply: 'Segunda respuesta' } });
    const req2 = fake.nextRequest();
    await send(page, 'otra más');
    const r2 = await req2;
    assert.deepEqual(r2.body.history, [
      { role: 'user', content: text.trim() },
      { role: 'assistant', content: '## Hola\n\nSoy **Ardil**.' },
    ]);
    await waitReplies(page, 2);
    assert.deepEqual(await page.locator('#chat-list .chat-open').allTextContents(), [title, 'Chat antiguo']);
    assert.deepEqual(page.errors.filter((e) => !/Failed to load resource/.test(e)), []);
    await page.context().close();
  });

  it('30 stored messages: the 19 before the newest go as history, the newest as message', async () => {
    const { page, db, fake } = await freshChatPage(ctx, { reducedMotion: 'reduce', storage: { 'ardil.autofix': '0' } });
    const stored = Array.from({ length: 29 }, (_, k) => ({ role: k % 2 ? 'assistant' : 'user', content: `mensaje ${k + 1}` }));
    await seedChat(db, 'Largo', stored);
    await page.reload();
    await page.click('#chat-list .chat-open[title="Largo"]');
    await page.locator('#messages .msg').nth(28).waitFor();
    const req = fake.nextRequest();
    await send(page, 'mensaje 30');
    const r = await req;
    assert.equal(r.body.message, 'mensaje 30');
    assert.equal(r.body.history.length, 19);
    assert.deepEqual(r.body.history, stored.slice(10));
    await waitReplies(page, 15);
    await page.context().close();
  });

  it('reads the reply from every accepted response shape', async () => {
    const { page, db, fake } = await freshChatPage(ctx, { reducedMotion: 'reduce' });
    const cases = [
      { name: 'a JSON string', json: '  texto plano  ', shown: 'texto plano' },
      { name: 'reply', json: { reply: 'por reply', text: 'no' }, shown: 'por reply' },
      { name: 'response', json: { response: 'por response' }, shown: 'por response' },
      { name: 'text after a null reply', json: { reply: null, text: 'por text' }, shown: 'por text' },
      { name: 'answer', json: { answer: 'por answer' }, shown: 'por answer' },
      { name: 'output', json: { output: 'por output' }, shown: 'por output' },
      { name: 'message as text', json: { message: 'por message' }, shown: 'por message' },
      { name: 'message as an object with content', json: { message: { role: 'assistant', content: 'objeto' } }, shown: 'objeto' },
      { name: 'choices[0].message.content', json: { choices: [{ message: { content: 'estilo OpenAI' } }] }, shown: 'estilo OpenAI' },
      { name: 'choices[0].text', json: { choices: [{ text: 'completado' }] }, shown: 'completado' },
    ];
    let n = 0;
    for (const c of cases) {
      fake.respondOnce({ json: c.json });
      await send(page, `caso ${c.name}`);
      n += 1;
      await waitReplies(page, n);
      const shown = await page.locator('#messages .msg.assistant .content').nth(n - 1).textContent();
      assert.equal(shown, c.shown, c.name);
    }
    const { data } = await db.from('messages').select('content').eq('role', 'assistant').order('created_at');
    assert.deepEqual(data.map((m) => m.content), cases.map((c) => c.shown));
    await page.context().close();
  });

  it('the search flag decides whether sources are kept', async () => {
    const { page, db, fake } = await freshChatPage(ctx, { reducedMotion: 'reduce' });
    const sources = [{ url: 'https://example.com/a', title: 'A' }];
    fake.respondOnce(
      { json: { reply: 'con búsqueda', searched: true, sources } },
      { json: { reply: 'sin búsqueda', searched: false, sources } },
      { json: { reply: 'sin bandera', used_search: 'yes', sources } },
    );
    for (const [k, t] of ['uno', 'dos', 'hola'].entries()) {
      await send(page, t);
      await waitReplies(page, k + 1);
    }
    const { data } = await db.from('messages').select('content,metadata').eq('role', 'assistant').order('created_at');
    assert.equal(data[0].metadata.searched, true);
    assert.deepEqual(data[0].metadata.sources, sources);
    assert.equal(data[1].metadata.searched, false);
    assert.equal(data[1].metadata.sources, undefined);
    // No boolean flag: the greeting "hola" asks for no search.
    assert.equal(data[2].metadata.searched, false);
    assert.equal(data[2].metadata.sources, undefined);
    await page.context().close();
  });

  it("a model that sends tokens adds the user's bearer token", async () => {
    const { page, fake } = await freshChatPage(ctx, { reducedMotion: 'reduce' });
    await page.evaluate(() => { CONFIG.MODELS[0].sendAuthToken = true; }); // eslint-disable-line no-undef
    const asked = fake.nextRequest();
    await send(page, 'con credencial');
    const r = await asked;
    const token = await page.evaluate(async () => (await sb.auth.getSession()).data.session.access_token); // eslint-disable-line no-undef
    assert.equal(r.headers.authorization, `Bearer ${token}`);
    await waitReplies(page, 1);
    await page.context().close();
  });
});
