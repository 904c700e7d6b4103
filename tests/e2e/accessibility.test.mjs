// Every view the page has, checked by axe-core for serious and critical findings at 1280 and 390 pixels,
// in the light and the dark theme: the landing view, the sign-in card in both modes, its code step, the
// chat empty and with replies (and its error bubble), the open pop-over menus and the narrow drawer.
import { describe, it } from 'node:test';
import { useBrowser, newPage, frames, shot } from './support/browser.mjs';
import { expectAccessible, THEMES } from './support/axe.mjs';
import { freshEmail } from './support/stack.mjs';
import { PASSWORD } from './support/accounts.mjs';
import { startChatStack, freshChatPage, seedChat, send, waitReplies, errorText } from './support/fake-chat.mjs';

/**
 * Views that a resize would close (pop-overs) or that exist at one width only (the drawer): checked as
 * they are in both themes, after `open` has shown them again for each.
 */
async function expectAccessibleInThemes(page, label, open, include) {
  for (const theme of THEMES) {
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await open();
    await frames(page, 2);
    await expectAccessible(page, `${label}, ${theme}`, { variants: false, include });
  }
}

describe('accessibility of every view', () => {
  const ctx = useBrowser(startChatStack);

  it('landing view, sign-in card in both modes, and the code step', async () => {
    const { stack } = ctx.env;
    const page = await newPage(ctx.browser, { reducedMotion: 'reduce' });
    await page.goto(stack.url);
    await page.locator('#landing-view').waitFor({ state: 'visible' });
    await expectAccessible(page, 'landing view');

    await page.click('.ld-cta [data-go="login"]');
    await page.locator('#auth-form').waitFor({ state: 'visible' });
    await expectAccessible(page, 'sign-in card (iniciar sesión)');
    await shot(page, 'a11y-signin-tabs');
    await page.click('#tab-register');
    await expectAccessible(page, 'sign-in card (crear cuenta)');

    const email = freshEmail('a11y');
    await page.fill('#auth-email', email);
    await page.fill('#auth-password', PASSWORD);
    await page.click('#auth-submit');
    await page.locator('#otp-form').waitFor({ state: 'visible' });
    await stack.nextCode(email);
    await expectAccessible(page, 'code step');
    await page.context().close();
  });

  it('the chat empty, with replies, with an error, its menus and the narrow drawer', async () => {
    const { page, db, fake } = await freshChatPage(ctx, { reducedMotion: 'reduce' });
    await expectAccessible(page, 'empty chat');

    await seedChat(db, 'Guardado', [{ role: 'user', content: 'hola' }, { role: 'assistant', content: 'qué tal' }]);
    fake.respond({ status: 200, json: { reply: '## Respuesta\n\nCon **negrita**, `código` y una lista:\n\n- uno\n- dos', searched: false } });
    await send(page, 'Una pregunta');
    await waitReplies(page, 1);
    await expectAccessible(page, 'chat with replies');

    fake.respond({ status: 500, json: {} });
    await send(page, 'otra');
    await errorText(page);
    await expectAccessible(page, 'chat with an error bubble');
    await shot(page, 'a11y-chat-error');

    await page.reload();
    await page.locator('#chat-list .chat-item').nth(1).waitFor();
    const menus = [
      ['chat menu', () => page.locator('#chat-list .chat-more').first().click()],
      ['model menu', () => page.click('#model-btn')],
      ['user menu', () => page.click('#user-btn')],
    ];
    for (const [label, open] of menus) await expectAccessibleInThemes(page, label, open);

    await page.setViewportSize({ width: 390, height: 844 });
    await page.click('#btn-open');
    await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().left >= 0);
    await expectAccessibleInThemes(page, 'drawer at 390 px', async () => {});
    await page.context().close();
  });
});
