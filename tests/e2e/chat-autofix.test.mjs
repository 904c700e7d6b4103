// Autocorrection of what is sent, in Chromium against ardil-server and the fake chat service: a table of
// stored user messages and what the service receives for each in `history` (prepared afresh on every
// request), the new message in `message`, the stored and shown text left as typed, and the setting off.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser } from './support/browser.mjs';
import { startChatStack, freshChatPage, seedChat, send, waitReplies } from './support/fake-chat.mjs';

const FILLER = 'dato '.repeat(799);
const LONG_4000 = 'xq ' + FILLER + 'ok'; // exactly 4000 characters: corrected
const LONG_4001 = 'xq ' + FILLER + 'ok!'; // one more: a pasted text, sent as it is

// [what the user wrote, what the chat service must receive for it, the rule it shows]
const CASES = [
  ['necesito el codigo de la cancion', 'Necesito el código de la canción', 'missing accents from the word table'],
  ['Pq no me llamas mñn', 'Porque no me llamas mañana', 'shorthand; a capital first letter stays capital'],
  ['TMB QUIERO GRAX', 'TAMBIÉN QUIERO GRACIAS', 'shorthand written in capitals becomes capitals'],
  ['y tu que tal?', '¿Y tu qué tal?', '"que tal" before a question mark'],
  ['por que llueve tanto?', '¿Por qué llueve tanto?', '"por que" with a question mark later'],
  ['cuantas veces lo intento, cuantos dias faltan?', '¿Cuántas veces lo intento, cuántos dias faltan?', '"cuantas" and "cuantos" before a question'],
  ['Como se dice gato en frances', 'Cómo se dice gato en frances', '"como se" keeps its capital'],
  ['vamos al cine!', '¡Vamos al cine!', 'opening exclamation mark'],
  ['me ayudas? dale', '¿Me ayudas? Dale', 'opening question mark, a capital for each sentence'],
  ['esto no lleva punto final', 'Esto no lleva punto final', 'no final full stop is added'],
  ['siiii claroooo....', 'Si claro...', 'stretched letters and a run of dots'],
  ['bueno ,vale', 'Bueno, vale', 'no space before a comma, one after it'],
  ['if (a == b) { q = 1 }', 'if (a == b) { q = 1 }', 'code is sent as written'],
  ['mira https://ejemplo.com/holaaa?q=xq', 'Mira https://ejemplo.com/holaaa?q=xq', 'an address stays byte for byte'],
  ['escribe a xq.tb@correo.es', 'Escribe a xq.tb@correo.es', 'an e-mail address stays byte for byte'],
  ['abre C:\\q\\tbbb.txt y /home/q/aaa', 'Abre C:\\q\\tbbb.txt y /home/q/aaa', 'paths stay byte for byte'],
  ['pon «q tal» y "xq"', 'Pon «q tal» y "xq"', 'quotations stay byte for byte'],
  ['mira https://a.es y \uE0000\uE001 xq', 'Mira https://a.es y \uE0000\uE001 porque', 'typed placeholder marks cannot name a protected piece'],
  [LONG_4000, 'Porque ' + FILLER + 'ok', 'a text of 4000 characters is corrected'],
];

// Replies in the history are sent as stored, and a pasted text over 4000 characters as it was written.
const AS_STORED = [
  { role: 'assistant', content: 'q tal, xq no?' },
  { role: 'user', content: LONG_4001 },
];
const HISTORY_ROOM = 19; // the newest message goes in `message`

describe('autocorrection of what is sent', () => {
  const ctx = useBrowser(startChatStack);

  /** Stores `msgs` as a chat, opens it, sends `text`; resolves to the request the chat service got. */
  async function sendAfter(page, db, fake, title, msgs, text) {
    await seedChat(db, title, msgs);
    await page.reload();
    await page.click(`#chat-list .chat-open[title="${title}"]`);
    await page.locator('#messages .msg').nth(msgs.length - 1).waitFor();
    const req = fake.nextRequest();
    await send(page, text);
    return req;
  }

  it('each user message of the history is prepared by its rule; replies and long texts go as stored', async () => {
    const { page, db, fake } = await freshChatPage(ctx, { reducedMotion: 'reduce' });
    const all = CASES.map(([input, out, rule]) => ({ msg: { role: 'user', content: input }, out, rule }))
      .concat(AS_STORED.map((m) => ({ msg: m, out: m.content, rule: `${m.role} message as stored` })));
    for (let from = 0; from < all.length; from += HISTORY_ROOM) {
      const chunk = all.slice(from, from + HISTORY_ROOM);
      const r = await sendAfter(page, db, fake, `Correcciones ${from}`, chunk.map((c) => c.msg), 'ok');
      assert.equal(r.body.history.length, chunk.length);
      chunk.forEach((c, k) => assert.equal(r.body.history[k].content, c.out, c.rule));
      await waitReplies(page, chunk.filter((c) => c.msg.role === 'assistant').length + 1);
    }
    await page.context().close();
  });

  it('the text is stored and shown as typed; switched off, every message goes exactly as stored', async () => {
    const { page, db, fake } = await freshChatPage(ctx, { reducedMotion: 'reduce' });
    const typed = 'holi,xq no me contestas???';
    const req = fake.nextRequest();
    await send(page, typed);
    assert.equal((await req).body.message, '¿Hola, porque no me contestas?');
    await waitReplies(page, 1);
    assert.equal(await page.textContent('#messages .msg.user .bubble'), typed);
    const { data } = await db.from('messages').select('content').eq('role', 'user');
    assert.deepEqual(data.map((m) => m.content), [typed]);

    // Switched off in the settings dialog, the next request sends the same history as stored.
    await page.click('#user-btn');
    await page.click('#popover [data-act="settings"]');
    await page.click('#set-autofix');
    await page.keyboard.press('Escape');
    await page.locator('#set-overlay').waitFor({ state: 'hidden' });
    const req2 = fake.nextRequest();
    await send(page, 'q tal');
    const r2 = await req2;
    assert.equal(r2.body.message, 'q tal');
    assert.equal(r2.body.history[0].content, typed);
    await waitReplies(page, 2);

    // And back on: corrected again, afresh.
    await page.evaluate(() => localStorage.setItem('ardil.autofix', '1'));
    const req3 = fake.nextRequest();
    await send(page, 'y ahora');
    const r3 = await req3;
    assert.deepEqual(r3.body.history.filter((h) => h.role === 'user').map((h) => h.content),
      ['¿Hola, porque no me contestas?', 'Qué tal']);
    assert.equal(r3.body.message, 'Y ahora');
    await page.context().close();
  });
});
