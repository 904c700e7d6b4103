// The reply typed out and the composer, in Chromium against ardil-server and a fake chat service: the
// typing speed on the page's own clock, its end when another chat is opened, reduced motion, copying a
// reply, and the text box's growth, send rules, Enter, Shift+Enter, input-method composition and
// suggestions.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, frames } from './support/browser.mjs';
import { startChatStack, freshChatPage, signedInPage, seedChat, send, waitReplies } from './support/fake-chat.mjs';

const word = (n) => 'abcdefghij'.repeat(Math.ceil(n / 10)).slice(0, n); // renders as exactly n characters
const shownLength = (page) => page.evaluate(() => {
  const c = [...document.querySelectorAll('#messages .msg.assistant .content')].pop();
  return c ? c.textContent.length : -1;
});

describe('typing out and the composer', () => {
  const ctx = useBrowser(startChatStack);

  it('types at 90 characters a second, or fast enough to end in five seconds', async () => {
    const { page, fake } = await freshChatPage(ctx);
    await page.clock.install();
    await page.reload();
    await page.locator('#chat-list .list-empty').waitFor();
    const cases = [
      { length: 200, perSecond: 90, total: 200 / 90 },
      { length: 5000, perSecond: 1000, total: 5 },
    ];
    for (const [k, c] of cases.entries()) {
      // The page's time stops while the reply is on its way; then exactly one second of frames runs.
      fake.respondOnce({ delay: 2500, json: { reply: word(c.length) } });
      const asked = fake.nextRequest();
      await send(page, `caso ${k}`);
      await asked;
      await page.clock.pauseAt(await page.evaluate(() => Date.now() + 400));
      await page.locator('#messages .msg.live').waitFor();
      const before = await shownLength(page);
      await page.clock.runFor(1000);
      const after = await shownLength(page);
      assert.ok(Math.abs(after - before - c.perSecond) <= c.perSecond * 0.03, `${c.length}: ${before} → ${after}`);
      assert.equal(await page.locator('#messages .msg.live').count(), 1, `${c.length} still typing`);
      assert.equal(await page.locator('#messages .msg.live .msg-actions').evaluate((el) => getComputedStyle(el).visibility), 'hidden');
      await page.clock.runFor(Math.ceil(c.total * 1000));
      assert.equal(await page.locator('#messages .msg.live').count(), 0, `${c.length} done`);
      assert.equal(await shownLength(page), c.length);
      await page.clock.resume();
    }
    await page.context().close();
  });

  it('opening another chat ends the typing at once; with reduced motion the reply shows whole', async () => {
    const { page, db, fake, stack } = await freshChatPage(ctx);
    await seedChat(db, 'Guardado', [{ role: 'user', content: 'hola' }, { role: 'assistant', content: 'respuesta guardada' }]);
    await page.reload();
    await page.locator('#chat-list .chat-item').waitFor();
    fake.respondOnce({ json: { reply: word(5000) } });
    await send(page, 'larga');
    await page.locator('#messages .msg.live').waitFor();
    await page.click('#chat-list .chat-open[title="Guardado"]');
    await page.waitForFunction(() => document.querySelector('#messages .msg.assistant .content')?.textContent === 'respuesta guardada');
    await frames(page, 10); // frames of the old animation would have drawn by now
    assert.equal(await page.locator('#messages .msg.live').count(), 0);
    assert.equal(await page.textContent('#messages .msg.assistant .content'), 'respuesta guardada');
    await page.context().close();

    const still = await signedInPage(ctx.browser, stack, { reducedMotion: 'reduce' });
    fake.respondOnce({ json: { reply: word(5000) } });
    await send(still.page, 'larga');
    await still.page.locator('#messages .msg.assistant .content').waitFor();
    assert.equal(await shownLength(still.page), 5000);
    assert.equal(await still.page.locator('#messages .msg.live').count(), 0);
    await still.page.context().close();
  });

  it('copies the reply text and confirms with a check; a refused clipboard says so', async () => {
    const { page, fake, stack } = await freshChatPage(ctx, { reducedMotion: 'reduce' });
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: stack.origin });
    fake.respondOnce({ json: { reply: '  **Negrita** y `código`  ' } });
    await send(page, 'copia');
    await waitReplies(page, 1);
    const copy = page.locator('#messages [data-copy="1"]');
    assert.equal(await copy.getAttribute('aria-label'), 'Copiar respuesta');
    assert.equal(await copy.getAttribute('title'), 'Copiar');
    await copy.click();
    await page.waitForFunction(() => document.querySelector('[data-copy="1"] path')?.getAttribute('d').startsWith('M5 12.5'));
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '**Negrita** y `código`');
    await page.waitForFunction(() => !document.querySelector('[data-copy="1"] path').getAttribute('d').startsWith('M5 12.5'));

    await page.evaluate(() => { navigator.clipboard.writeText = () => Promise.reject(new Error('denegado')); });
    await copy.click();
    await page.locator('#toast').waitFor();
    assert.equal(await page.textContent('#toast'), 'No se pudo copiar.');
    await page.context().close();
  });

  it('the composer: growth to 200 pixels, send rules, Enter, Shift+Enter, composition and suggestions', async () => {
    const { page, fake } = await freshChatPage(ctx, { reducedMotion: 'reduce' });
    const input = page.locator('#input');
    const height = () => input.evaluate((el) => el.getBoundingClientRect().height);
    const one = await height();
    await input.fill(Array.from({ length: 30 }, (_, k) => `línea ${k}`).join('\n'));
    assert.equal(Math.round(await height()), 200);
    assert.ok(await input.evaluate((el) => el.scrollHeight > el.clientHeight));
    await input.fill('');
    assert.equal(await height(), one);

    await input.fill('   \n  ');
    assert.ok(await page.isDisabled('#send'));
    await input.press('Enter');
    assert.equal(fake.requests.length, 0);

    await input.fill('primera');
    assert.ok(await page.isEnabled('#send'));
    await input.press('Shift+Enter');
    await input.type('segunda');
    assert.equal(await input.inputValue(), 'primera\nsegunda');
    const composing = await input.evaluate((el) => {
      const e = new KeyboardEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true, cancelable: true });
      el.dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.equal(composing, false, 'Enter during a composition is left to the input method');
    assert.equal(await input.inputValue(), 'primera\nsegunda');

    const suggestions = [
      ['Aprender algo nuevo', 'Explícame un tema paso a paso: '],
      ['Redactar un texto', 'Ayúdame a redactar un correo sobre: '],
      ['Revisar código', 'Revisa y mejora este código:\n'],
      ['Lluvia de ideas', 'Dame 5 ideas originales para: '],
    ];
    for (const [label, text] of suggestions) {
      await page.click(`#suggest button:text-is("${label}")`);
      assert.equal(await input.inputValue(), text, label);
      assert.deepEqual(await input.evaluate((el) => [document.activeElement === el, el.selectionStart, el.selectionEnd]),
        [true, text.length, text.length], label);
    }
    assert.equal(fake.requests.length, 0, 'a suggestion sends nothing');

    fake.respondOnce({ json: { reply: 'enviado' } });
    await page.click('#send');
    await waitReplies(page, 1);
    assert.equal(fake.requests[0].body.message, 'Dame 5 ideas originales para:');
    assert.ok(await page.isDisabled('#send'));
    await page.context().close();
  });
});
