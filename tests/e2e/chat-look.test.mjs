// The chat's looks in Chromium: computed styles of the user bubble, the assistant card and its gutter
// logo, the actions row, the typing dots, the error row, the chat rows and the rename field, in light and
// dark themes; a very long word wraps inside its bubble; reduced motion stills the typing dots and makes
// the list jump to a new message instead of gliding; the sidebar's "Historial" is a heading.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, shot } from './support/browser.mjs';
import { startChatStack, freshChatPage, seedChat, send, waitReplies, gate } from './support/fake-chat.mjs';

const LONG = 'Supercalifragilisticoespialidoso'.repeat(12);

function styles(page, sel, props, pseudo = null) {
  return page.locator(sel).first().evaluate((el, [ps, pe]) => {
    const cs = getComputedStyle(el, pe);
    return Object.fromEntries(ps.map((p) => [p, cs.getPropertyValue(p)]));
  }, [props, pseudo]);
}

describe('chat looks', () => {
  const ctx = useBrowser(startChatStack);

  for (const scheme of ['light', 'dark']) {
    it(`messages, actions, typing dots, error row and chat rows (${scheme})`, async () => {
      const { page, fake } = await freshChatPage(ctx, { colorScheme: scheme, viewport: { width: 1000, height: 800 } });
      const accent = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--accent').trim());
      assert.equal(accent, scheme === 'dark' ? '#4c8dff' : '#1d6ff2');
      const held = gate();
      fake.respondOnce({ json: { reply: 'Hola' } }, { until: held.promise, status: 500, json: {} });
      await send(page, LONG);
      await waitReplies(page, 1);
      const asked = fake.nextRequest();
      await send(page, 'otra');
      await asked;
      await page.locator('#messages .typing').waitFor();
      const dots = await styles(page, '#messages .typing span', ['width', 'height', 'animation-name', 'animation-duration']);
      assert.deepEqual(dots, { width: '8px', height: '8px', 'animation-name': 'blink', 'animation-duration': '1.1s' });
      assert.equal((await styles(page, '#messages .typing span:nth-child(3)', ['animation-delay']))['animation-delay'], '0.3s');
      assert.equal((await styles(page, '#messages .typing', ['column-gap']))['column-gap'], '5px');
      held.release();
      await page.locator('#err-text').waitFor();

      const cases = [
        ['.msg.user .bubble', {
          'border-top-left-radius': '20px', 'border-bottom-right-radius': '6px', 'padding-left': '18px', 'padding-top': '10px',
          color: 'rgb(255, 255, 255)', 'white-space': 'pre-wrap', 'overflow-wrap': 'anywhere',
        }],
        ['.msg.assistant', { 'padding-left': '46px', 'margin-top': '18px' }],
        ['.msg.assistant .content', {
          'border-top-left-radius': '6px', 'border-top-right-radius': '20px', 'padding-top': '14px', 'padding-left': '18px',
          'font-size': '15.5px', 'line-height': '26.35px', 'border-top-width': '1px',
        }],
        ['.msg-actions', { 'margin-top': '6px', 'margin-left': '-4px', gap: '2px' }],
        ['.msg-actions .icon-btn', { width: '32px', height: '32px' }],
        ['.msg-actions svg.i', { width: '18px', height: '18px' }],
        ['.msg-error', { 'padding-top': '12px', 'padding-left': '14px', 'border-top-left-radius': '14px', gap: '12px' }],
        ['#btn-retry', { 'text-decoration-line': 'underline', 'font-weight': '600' }],
        ['#chat-list .chat-item', { 'border-top-left-radius': '12px' }],
        ['#chat-list .chat-open', { 'padding-top': '8px', 'padding-left': '10px', 'text-overflow': 'ellipsis' }],
        ['#chat-list .chat-more', { width: '30px', height: '30px', 'border-top-left-radius': '8px' }],
      ];
      for (const [sel, want] of cases) {
        assert.deepEqual(await styles(page, `#app-view ${sel}`, Object.keys(want)), want, `${scheme} ${sel}`);
      }
      const avatar = await styles(page, '#messages .msg.assistant', ['width', 'height', 'top', 'border-top-left-radius', 'background-size'], '::before');
      assert.deepEqual(avatar, { width: '32px', height: '32px', top: '2px', 'border-top-left-radius': '10px', 'background-size': '78% 78%' });
      assert.match((await styles(page, '#chat-list .chat-item.active', ['box-shadow']))['box-shadow'], /inset$/);
      assert.equal(await page.evaluate(() => document.getElementById('scroll').scrollWidth <= document.getElementById('scroll').clientWidth), true,
        'a long word wraps inside the bubble');
      const bubble = await page.locator('#messages .msg.user .bubble').first().boundingBox();
      assert.ok(bubble.width <= 560.5, `bubble width ${bubble.width}`);
      await shot(page, `chat-look-${scheme}`);

      await page.locator('#chat-list .chat-more').first().click();
      await page.click('#popover [data-act="rename"]');
      assert.deepEqual(await styles(page, '#chat-list .rename-input', ['height', 'border-top-left-radius', 'margin-left']),
        { height: '32px', 'border-top-left-radius': '8px', 'margin-left': '6px' });
      await page.keyboard.press('Escape');
      await page.context().close();
    });
  }

  it('reduced motion stills the typing dots', async () => {
    const { page, fake } = await freshChatPage(ctx, { reducedMotion: 'reduce' });
    const held = gate();
    fake.respondOnce({ until: held.promise, json: { reply: 'Hola' } });
    await send(page, 'hola');
    await page.locator('#messages .typing').waitFor();
    assert.deepEqual(await styles(page, '#messages .typing span', ['animation-name', 'opacity']), { 'animation-name': 'none', opacity: '0.5' });
    held.release();
    await waitReplies(page, 1);
    await page.context().close();
  });

  it('scrolling to a new message glides, and jumps at once under reduced motion', async () => {
    const cases = [{ motion: 'no-preference', glides: true }, { motion: 'reduce', glides: false }];
    for (const c of cases) {
      const { page, db } = await freshChatPage(ctx, { reducedMotion: c.motion, viewport: { width: 1000, height: 600 } });
      const long = Array.from({ length: 40 }, (_, k) => `Línea ${k} de una respuesta larga.`).join('\n\n');
      await seedChat(db, 'Largo', [{ role: 'user', content: 'antes' }, { role: 'assistant', content: long }]);
      await page.reload();
      await page.click('#chat-list .chat-open[title="Largo"]');
      await waitReplies(page, 1);
      // From the top, every position the list passes through on its way to the new message is recorded.
      const stops = await page.evaluate(async () => {
        const s = document.getElementById('scroll');
        s.scrollTo({ top: 0, behavior: 'instant' });
        // The scroll event of that jump comes with a later frame; it is not part of what is measured.
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        window.scrollStops = [];
        s.addEventListener('scroll', () => window.scrollStops.push(s.scrollHeight - s.scrollTop - s.clientHeight));
        return s.scrollHeight - s.clientHeight;
      });
      assert.ok(stops > 1000, 'the chat is long enough to scroll');
      await send(page, 'nueva');
      await waitReplies(page, 2);
      await page.waitForFunction(() => window.scrollStops.length > 0);
      // Each jump lands at the end as it was at that moment; a glide passes through positions before it.
      const gaps = await page.evaluate(() => window.scrollStops);
      assert.equal(gaps.some((g) => g >= 2), c.glides, `${c.motion}: positions on the way ${JSON.stringify(gaps)}`);
      await page.context().close();
    }
  });

  it('the sidebar\'s "Historial" is a heading that looks like its small label', async () => {
    const { page } = await freshChatPage(ctx);
    const heading = page.getByRole('heading', { name: 'Historial', exact: true });
    assert.ok(await heading.isVisible());
    assert.deepEqual(await styles(page, '#sidebar .sb-label', ['font-size', 'font-weight', 'text-transform', 'margin-top', 'padding-top']),
      { 'font-size': '11.5px', 'font-weight': '600', 'text-transform': 'uppercase', 'margin-top': '0px', 'padding-top': '14px' });
    await page.context().close();
  });
});
