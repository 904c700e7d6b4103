// The settings dialog in Chromium against a real ardil-server: the export file of a user with 2,345
// messages checked field by field, delete-all of 250 chats in three batches that leaves other users'
// chats alone, theme and accent applied at once and kept over a reload, the Escape, backdrop and focus
// rules, and the accessibility of the General and Datos panes.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { randomUUID } from 'node:crypto';
import { startStack, freshEmail } from './support/stack.mjs';
import { useBrowser, newPage, shot } from './support/browser.mjs';
import { createUser, signInThroughPage, clientAs } from './support/accounts.mjs';
import { expectAccessible } from './support/axe.mjs';

const INSERT_CHUNK = 500;

/** The time `i` seconds after a fixed start, as the database writes it. */
function at(i) {
  return new Date(Date.UTC(2026, 0, 1) + i * 1000).toISOString().replace('Z', '000+00:00');
}

/**
 * Gives the account `count` chats; chat k gets perChat(k) messages. Resolves to the chats as inserted,
 * each with its messages, in the order of their last activity.
 */
async function seedChats(client, userId, count, perChat) {
  const convs = [];
  const msgs = [];
  let clock = 0;
  for (let k = 0; k < count; k += 1) {
    const conv = { id: randomUUID(), user_id: userId, title: `Chat ${k} «${'ñ'.repeat(k % 3)}»`, model: k % 2 ? 'ardil-1.5' : null, created_at: at(clock), updated_at: at(clock) };
    conv.messages = [];
    for (let j = 0; j < perChat(k); j += 1) {
      clock += 1;
      const m = { id: randomUUID(), conversation_id: conv.id, user_id: userId, role: j % 2 ? 'assistant' : 'user',
        content: `Mensaje ${j} de ${k}\n"con comillas" y <marcas>`, model: j % 2 ? 'ardil-1.5' : null, created_at: at(clock),
        metadata: { sources: [{ url: 'https://example.com' }] } };
      conv.messages.push(m);
      msgs.push(m);
    }
    clock += 1;
    convs.push(conv);
  }
  const rows = convs.map(({ messages, ...c }) => c);
  for (let i = 0; i < rows.length; i += INSERT_CHUNK) {
    const { error } = await client.from('conversations').insert(rows.slice(i, i + INSERT_CHUNK));
    if (error) throw error;
  }
  for (let i = 0; i < msgs.length; i += INSERT_CHUNK) {
    const { error } = await client.from('messages').insert(msgs.slice(i, i + INSERT_CHUNK));
    if (error) throw error;
  }
  return convs;
}

/** A new e-mail account with a client signed in as it; the page is signed in when `browser` is given. */
async function account(ctx, { name = 'Ana Export', page: withPage = true, ...pageOpts } = {}) {
  const email = freshEmail('set');
  const user = await createUser(ctx.env, { email, name });
  const client = await clientAs(ctx.env, email);
  let page = null;
  if (withPage) {
    page = await newPage(ctx.browser, pageOpts);
    await signInThroughPage(page, ctx.env, email);
  }
  return { email, user, client, page };
}

async function openSettingsFromMenu(page) {
  await page.click('#user-btn');
  await page.click('#popover [data-act="settings"]');
  await page.locator('#set-overlay').waitFor({ state: 'visible' });
}

async function msgData(page, pattern) {
  const line = page.locator('#msg-data');
  await page.waitForFunction((src) => new RegExp(src).test(document.getElementById('msg-data').textContent), pattern.source);
  return (await line.textContent()).trim();
}

describe('settings dialog', () => {
  const ctx = useBrowser(startStack);

  it('exports 2,345 messages in pages of 1000 into the file, field by field', async () => {
    const { user, client, page, email } = await account(ctx);
    // 9 chats: 8 with messages (2,345 in all), one empty; another user's chat must not appear
    const sizes = [1000, 600, 400, 200, 100, 40, 4, 1, 0];
    const convs = await seedChats(client, user.id, sizes.length, (k) => sizes[k]);
    const other = await account(ctx, { page: false });
    await seedChats(other.client, other.user.id, 1, () => 3);

    const offsets = [];
    page.on('request', (r) => {
      const u = new URL(r.url());
      if (u.pathname.endsWith('/rest/v1/messages') && r.method() === 'GET') offsets.push(Number(u.searchParams.get('offset') ?? 0));
    });
    await openSettingsFromMenu(page);
    await page.click('#tab-set-data');
    await expectAccessible(page, 'Datos pane', { include: '.set-dialog' });
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#btn-export')]);
    assert.equal(await msgData(page, /^Exportados/), `Exportados ${sizes.length} chats.`);
    assert.match(await page.getAttribute('#msg-data', 'class'), /\bok\b/);
    assert.deepEqual(offsets, [0, 1000, 2000]);

    const today = new Date().toISOString().slice(0, 10);
    assert.equal(download.suggestedFilename(), `ardil-chats-${today}.json`);
    const text = readFileSync(await download.path(), 'utf8');
    const file = JSON.parse(text);
    assert.equal(text, JSON.stringify(file, null, 2)); // indented by two spaces
    assert.deepEqual(Object.keys(file), ['exported_at', 'account', 'conversations']);
    assert.match(file.exported_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    assert.ok(Math.abs(Date.parse(file.exported_at) - Date.now()) < 60000);
    assert.deepEqual(file.account, { name: 'Ana Export', email });
    // oldest activity first: the seeded order (each chat's activity is its last message, or its creation)
    assert.deepEqual(file.conversations.map((c) => c.title), convs.map((c) => c.title));
    const { data: stored } = await client.from('conversations').select('id,updated_at');
    const updated = new Map(stored.map((r) => [r.id, r.updated_at]));
    let count = 0;
    file.conversations.forEach((c, k) => {
      const seeded = convs[k];
      assert.deepEqual(Object.keys(c), ['title', 'model', 'updated_at', 'messages'], c.title);
      assert.equal(c.model, seeded.model, c.title);
      assert.equal(c.updated_at, updated.get(seeded.id), c.title);
      assert.equal(c.messages.length, seeded.messages.length, c.title);
      c.messages.forEach((m, j) => {
        const s = seeded.messages[j];
        assert.deepEqual(Object.keys(m), ['role', 'content', 'model', 'created_at']);
        assert.deepEqual([m.role, m.content, m.model, Date.parse(m.created_at)], [s.role, s.content, s.model, Date.parse(s.created_at)]);
        count += 1;
      });
    });
    assert.equal(count, 2345);
    assert.deepEqual(file.conversations.at(-1).messages, []);
    assert.ok(!text.includes(user.id) && !text.includes('metadata') && !text.includes(convs[0].id));
    await page.context().close();
  });

  it('an account without chats exports an empty list', async () => {
    const { page } = await account(ctx);
    await page.evaluate(() => openSettings('data')); // eslint-disable-line no-undef
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#btn-export')]);
    assert.equal(await msgData(page, /^Exportados/), 'Exportados 0 chats.');
    assert.deepEqual(JSON.parse(readFileSync(await download.path(), 'utf8')).conversations, []);
    await page.context().close();
  });

  it('deletes 250 chats in three batches (100, 100, 50), leaving nothing of its own and everything of others', async () => {
    const { user, client, page } = await account(ctx);
    await seedChats(client, user.id, 250, () => 1);
    const other = await account(ctx, { page: false });
    await seedChats(other.client, other.user.id, 3, () => 2);
    await page.reload();
    await page.locator('#app-view').waitFor({ state: 'visible' });
    await page.locator('#chat-list [data-id]').first().waitFor();

    const batches = [];
    page.on('request', (r) => {
      const u = new URL(r.url());
      if (u.pathname.endsWith('/rest/v1/conversations') && r.method() === 'DELETE') {
        batches.push(u.searchParams.get('id').replace(/^in\.\(|\)$/g, '').split(',').length);
      }
    });
    const dialogs = [];
    page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
    await page.evaluate(() => openSettings('data')); // eslint-disable-line no-undef
    await page.click('#btn-delete-all');
    assert.equal(await msgData(page, /^Se eliminaron|^No se pudieron/), 'Se eliminaron todos tus chats.');
    assert.deepEqual(dialogs, ['¿Eliminar TODOS tus chats? Esta acción no se puede deshacer.']);
    assert.deepEqual(batches, [100, 100, 50]);
    assert.ok(await page.isVisible('#set-overlay'));
    assert.equal(await page.locator('#chat-list [data-id]').count(), 0);

    const mine = await client.from('conversations').select('id');
    const myMessages = await client.from('messages').select('id');
    assert.deepEqual([mine.data, myMessages.data], [[], []]);
    const theirs = await other.client.from('conversations').select('id');
    const theirMessages = await other.client.from('messages').select('id');
    assert.deepEqual([theirs.data.length, theirMessages.data.length], [3, 6]);

    await page.click('#btn-delete-all');
    assert.equal(await msgData(page, /^No tenías/), 'No tenías chats que eliminar.');
    assert.deepEqual(batches, [100, 100, 50]);
    await page.context().close();
  });

  it('declining the confirmation deletes nothing', async () => {
    const { user, client, page } = await account(ctx);
    await seedChats(client, user.id, 2, () => 1);
    page.on('dialog', (d) => d.dismiss());
    await page.evaluate(() => openSettings('data')); // eslint-disable-line no-undef
    await page.click('#btn-delete-all');
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.ok(await page.isHidden('#msg-data'));
    assert.equal((await client.from('conversations').select('id')).data.length, 2);
    await page.context().close();
  });

  it('theme and accent apply at once, set the browser bar colour, and stay after a reload', async () => {
    const { page } = await account(ctx);
    await openSettingsFromMenu(page);
    await expectAccessible(page, 'General pane', { include: '.set-dialog' });
    assert.equal(await page.getAttribute('#theme-seg [data-theme="system"]', 'aria-pressed'), 'true');
    assert.equal(await page.getAttribute('#accent-row [data-accent="blue"]', 'aria-pressed'), 'true');
    await page.click('#theme-seg [data-theme="dark"]');
    await page.click('#accent-row [data-accent="green"]');
    const look = () => page.evaluate(() => ({
      theme: document.documentElement.dataset.theme,
      accent: document.documentElement.dataset.accent,
      bar: document.querySelector('meta[name="theme-color"]').content,
      pressed: [...document.querySelectorAll('#theme-seg [aria-pressed="true"], #accent-row [aria-pressed="true"]')]
        .map((b) => b.dataset.theme || b.dataset.accent),
    }));
    assert.deepEqual(await look(), { theme: 'dark', accent: 'green', bar: '#17181c', pressed: ['dark', 'green'] });
    assert.ok(await page.isVisible('#set-overlay'));
    await shot(page, 'settings-general-dark');

    await page.reload();
    await page.locator('#app-view').waitFor({ state: 'visible' });
    await page.evaluate(() => openSettings()); // eslint-disable-line no-undef
    assert.deepEqual(await look(), { theme: 'dark', accent: 'green', bar: '#17181c', pressed: ['dark', 'green'] });

    // "system" follows the system's preference while the page is open
    await page.click('#theme-seg [data-theme="system"]');
    assert.equal((await look()).theme, 'light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    assert.equal((await look()).bar, '#17181c');
    await page.click('#theme-seg [data-theme="light"]');
    await page.emulateMedia({ colorScheme: 'light' });
    await page.emulateMedia({ colorScheme: 'dark' });
    assert.deepEqual(await look(), { theme: 'light', accent: 'green', bar: '#ffffff', pressed: ['light', 'green'] });

    // the autocorrection switch is stored as "1"/"0"
    assert.ok(await page.isChecked('#set-autofix'));
    await page.click('#set-autofix');
    assert.equal(await page.evaluate(() => localStorage.getItem('ardil.autofix')), '0');
    await page.reload();
    await page.locator('#app-view').waitFor({ state: 'visible' });
    assert.equal(await page.isChecked('#set-autofix'), false);
    await page.context().close();
  });

  it('Escape, the backdrop and the close button close it; the focus goes back; a drag out of the dialog does not', async () => {
    const { page } = await account(ctx, { viewport: { width: 1280, height: 800 } });
    const focusOn = (id) => page.evaluate((i) => document.getElementById(i).focus(), id);
    const openFrom = async (id, tab) => {
      await focusOn(id);
      await page.evaluate((t) => openSettings(t), tab); // eslint-disable-line no-undef
      await page.locator('#set-overlay').waitFor({ state: 'visible' });
    };
    const active = () => page.evaluate(() => document.activeElement.id);

    await openFrom('btn-new', 'account');
    assert.equal(await active(), 'set-close');
    assert.equal(await page.getAttribute('#tab-set-account', 'aria-selected'), 'true');
    assert.ok(await page.isVisible('#pane-account'));
    assert.ok(await page.isHidden('#pane-general'));
    await page.keyboard.press('Escape');
    await page.locator('#set-overlay').waitFor({ state: 'hidden' });
    assert.equal(await active(), 'btn-new');

    await openFrom('input', 'general');
    await page.mouse.click(10, 10); // the backdrop
    await page.locator('#set-overlay').waitFor({ state: 'hidden' });
    assert.equal(await active(), 'input');

    await openFrom('btn-new', 'data');
    const box = await page.locator('.set-dialog').boundingBox();
    await page.mouse.move(box.x + 40, box.y + 200);
    await page.mouse.down();
    await page.mouse.move(5, 5, { steps: 4 });
    await page.mouse.up();
    assert.ok(await page.isVisible('#set-overlay'), 'a press that starts in the dialog does not close it');
    await page.click('#set-close');
    await page.locator('#set-overlay').waitFor({ state: 'hidden' });
    assert.equal(await active(), 'btn-new');

    // each opening starts at the top of its tab with every message line hidden
    await page.evaluate(() => openSettings('data')); // eslint-disable-line no-undef
    await page.evaluate(() => setMsg(document.getElementById('msg-data'), 'x')); // eslint-disable-line no-undef
    await page.keyboard.press('Escape');
    await page.evaluate(() => openSettings('data')); // eslint-disable-line no-undef
    assert.ok(await page.isHidden('#msg-data'));
    assert.equal(await page.evaluate(() => document.querySelector('.set-body').scrollTop), 0);
    await page.context().close();
  });
});
