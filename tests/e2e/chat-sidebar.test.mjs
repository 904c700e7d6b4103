// The sidebar and the menus in Chromium against ardil-server: search, a chat's menu with rename and
// delete (and their failures), the pop-over's closing and placement rules, the model and user menus, the
// collapsed sidebar and the drawer at 800 pixels.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, shot } from './support/browser.mjs';
import { startChatStack, signedInPage, freshChatPage, seedChat, send, waitReplies, toastText, gate } from './support/fake-chat.mjs';

const titles = (page) => page.locator('#chat-list .chat-open').allTextContents();

/**
 * A read through the page's own client: every request the page began before it has been sent by the time
 * it answers (each goes the same way through the client), so a count of requests can be taken after it.
 */
const settled = (page) => page.evaluate(() => sb.from('conversations').select('id').then(() => undefined)); // eslint-disable-line no-undef

describe('sidebar and menus', () => {
  const ctx = useBrowser(startChatStack);

  it('search filters the loaded titles; hiding the box shows them all again', async () => {
    const { page, db } = await signedInPage(ctx.browser, ctx.env.stack, { reducedMotion: 'reduce' });
    for (const t of ['recetas de cocina', 'Viaje a MADRID', 'Canción de cuna']) await seedChat(db, t);
    await page.reload();
    await page.locator('#chat-list .chat-item').nth(2).waitFor();
    assert.ok(await page.isHidden('#search-box'));
    await page.click('#btn-search');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'search-input');
    const cases = [
      { q: 'RECETAS', shown: ['recetas de cocina'] },
      { q: '  madrid ', shown: ['Viaje a MADRID'] },
      { q: 'canción', shown: ['Canción de cuna'] },
      { q: 'cancion', shown: [], empty: 'Ningún chat coincide.' },
      { q: 'a', shown: ['Canción de cuna', 'Viaje a MADRID', 'recetas de cocina'] },
    ];
    for (const c of cases) {
      await page.fill('#search-input', c.q);
      assert.deepEqual(await titles(page), c.shown, c.q);
      if (c.empty) assert.equal(await page.textContent('#chat-list .list-empty'), c.empty, c.q);
    }
    await page.fill('#search-input', 'zzz');
    await page.click('#btn-search');
    assert.ok(await page.isHidden('#search-box'));
    assert.equal(await page.inputValue('#search-input'), '');
    assert.equal((await titles(page)).length, 3);
    await page.context().close();
  });

  it("a chat's menu: stays open until a choice, an outside click, Escape or a resize; rename ends once", async () => {
    const { page, db } = await signedInPage(ctx.browser, ctx.env.stack, { reducedMotion: 'reduce' });
    const conv = await seedChat(db, 'Título viejo');
    await page.reload();
    const item = page.locator('#chat-list .chat-item').first();
    await item.waitFor();
    const more = item.locator('.chat-more');
    assert.equal(await more.getAttribute('aria-label'), 'Opciones del chat');

    const closers = [
      ['Escape', () => page.keyboard.press('Escape')],
      ['an outside click', () => page.mouse.click(700, 400)],
      // The resize event reaches the page after setViewportSize resolves: give it that moment.
      ['a resize', async () => {
        await page.setViewportSize({ width: 1200, height: 780 });
        await page.waitForFunction(() => !document.getElementById('popover'), null, { timeout: 5000 }).catch(() => {});
      }],
    ];
    for (const [name, close] of closers) {
      await more.click();
      assert.equal(await page.locator('#popover').count(), 1, name);
      assert.match(await item.getAttribute('class'), /menu-open/, name);
      assert.deepEqual(await page.locator('#popover [data-act]').allTextContents(), ['Cambiar nombre', 'Eliminar'], name);
      assert.match(await page.getAttribute('#popover [data-act="delete"]', 'class'), /danger/);
      if (name === 'Escape') await shot(page, 'chat-menu');
      await close();
      assert.equal(await page.locator('#popover').count(), 0, name);
      assert.doesNotMatch(await item.getAttribute('class'), /menu-open/, name);
    }
    // A second click on the opener opens the menu afresh.
    await more.click();
    await more.click();
    assert.equal(await page.locator('#popover').count(), 1);

    const patches = [];
    page.on('request', (r) => { if (r.method() === 'PATCH' && r.url().includes('/rest/v1/conversations')) patches.push(r.url()); });
    await page.click('#popover [data-act="rename"]');
    assert.doesNotMatch(await item.getAttribute('class'), /menu-open/);
    const box = page.locator('#chat-list .rename-input');
    assert.equal(await box.inputValue(), 'Título viejo');
    assert.equal(await box.getAttribute('maxlength'), '120');
    assert.equal(await box.getAttribute('aria-label'), 'Nombre del chat');
    assert.deepEqual(await box.evaluate((el) => [document.activeElement === el, el.selectionStart, el.selectionEnd]), [true, 0, 12]);
    await box.fill('  Título nuevo  ');
    await box.press('Enter');
    await page.waitForFunction(() => !document.querySelector('.rename-input'));
    assert.deepEqual(await titles(page), ['Título nuevo']);
    await settled(page);
    assert.equal(patches.length, 1, 'Enter then the loss of focus save once');
    const { data } = await db.from('conversations').select('title').eq('id', conv.id).single();
    assert.equal(data.title, 'Título nuevo');

    const edits = [
      ['spaces only', async (b) => { await b.fill('   '); await b.press('Enter'); }, 'Título nuevo'],
      ['the same title', async (b) => { await b.press('Enter'); }, 'Título nuevo'],
      ['Escape', async (b) => { await b.fill('descartado'); await b.press('Escape'); }, 'Título nuevo'],
      ['losing focus', async (b) => { await b.fill('Por desenfoque'); await page.click('#main'); }, 'Por desenfoque'],
    ];
    for (const [name, act, expected] of edits) {
      await item.locator('.chat-more').click();
      await page.click('#popover [data-act="rename"]');
      await act(page.locator('#chat-list .rename-input'));
      await page.waitForFunction(() => !document.querySelector('.rename-input'));
      assert.deepEqual(await titles(page), [expected], name);
    }
    await settled(page);
    assert.equal(patches.length, 2);

    await page.route('**/rest/v1/conversations**', (r) => (r.request().method() === 'PATCH' ? r.fulfill({ status: 500, body: '{}' }) : r.continue()));
    await item.locator('.chat-more').click();
    await page.click('#popover [data-act="rename"]');
    await page.locator('#chat-list .rename-input').fill('No llegará');
    await page.locator('#chat-list .rename-input').press('Enter');
    assert.equal(await toastText(page), 'No se pudo cambiar el nombre.');
    assert.deepEqual(await titles(page), ['Por desenfoque']);
    await page.context().close();
  });

  it("redraws of the list keep the open menu's row marked and its rename working", async () => {
    const { page, db, fake } = await freshChatPage(ctx, { reducedMotion: 'reduce' });
    const cases = [
      ['a reply arriving', async () => {
        const held = gate();
        fake.respondOnce({ until: held.promise, json: { reply: 'la respuesta' } });
        const asked = fake.nextRequest();
        await send(page, 'una pregunta');
        await asked;
        return async () => {
          held.release();
          await waitReplies(page, 1);
        };
      }],
      ['a search keystroke', async () => async () => {
        await page.focus('#search-input');
        await page.keyboard.type('Ch');
      }],
      ['a second click on the same options button', async () => async (more) => {
        await more.click();
      }],
    ];
    await seedChat(db, 'Chat de menú');
    await page.reload();
    await page.locator('#chat-list .chat-item').first().waitFor();
    await page.click('#btn-search'); // the search box, for the keystroke case
    let name = 'Chat de menú';
    for (const [label, prepare] of cases) {
      const redraw = await prepare();
      const row = () => page.locator(`#chat-list .chat-item:has(.chat-open[title="${name}"])`);
      const more = row().locator('.chat-more');
      await more.click();
      await redraw(more);
      assert.equal(await page.locator('#popover').count(), 1, label);
      assert.match(await row().getAttribute('class'), /menu-open/, label);
      await page.click('#popover [data-act="rename"]');
      const box = page.locator('#chat-list .rename-input');
      assert.equal(await box.inputValue(), name, label);
      const next = `Chat de menú (${label})`;
      await box.fill(next);
      await box.press('Enter');
      await page.locator(`#chat-list .chat-open[title="${next}"]`).waitFor();
      assert.equal(await page.locator('#chat-list .menu-open').count(), 0, label);
      name = next;
      const { data } = await db.from('conversations').select('title').eq('title', next);
      assert.equal(data.length, 1, label);
    }
    await page.context().close();
  });

  it('delete asks first; the open chat gives way to a new one, another chat leaves the open one alone', async () => {
    const { page, db } = await signedInPage(ctx.browser, ctx.env.stack, { reducedMotion: 'reduce', name: 'Eva' });
    await seedChat(db, 'Otro chat', [{ role: 'user', content: 'x' }]);
    await send(page, 'Abierto');
    await waitReplies(page, 1);
    const dialogs = [];
    const answer = { accept: false };
    page.on('dialog', (d) => { dialogs.push(d.message()); answer.accept ? d.accept() : d.dismiss(); });
    const menu = async (title) => {
      await page.locator(`#chat-list .chat-item:has(.chat-open[title="${title}"]) .chat-more`).click();
      await page.click('#popover [data-act="delete"]');
    };
    await page.reload();
    await page.click('#chat-list .chat-open[title="Abierto"]');
    await waitReplies(page, 1);

    await menu('Abierto');
    assert.deepEqual(dialogs, ['¿Eliminar el chat "Abierto"? Esta acción no se puede deshacer.']);
    assert.deepEqual(await titles(page), ['Abierto', 'Otro chat']);

    answer.accept = true;
    await menu('Otro chat');
    await page.waitForFunction(() => document.querySelectorAll('#chat-list .chat-item').length === 1);
    assert.equal(await page.locator('#messages .msg').count(), 2, 'the open chat is untouched');

    await page.route('**/rest/v1/conversations**', (r) => (r.request().method() === 'DELETE' ? r.fulfill({ status: 500, body: '{}' }) : r.continue()));
    await menu('Abierto');
    assert.equal(await toastText(page), 'No se pudo eliminar el chat.');
    assert.deepEqual(await titles(page), ['Abierto']);
    await page.unroute('**/rest/v1/conversations**');

    await menu('Abierto');
    await page.locator('#chat-list .list-empty').waitFor();
    assert.equal(await page.textContent('#chat-list .list-empty'), 'Aún no tienes chats.');
    assert.match(await page.getAttribute('#main', 'class'), /is-empty/);
    assert.equal(await page.textContent('#empty-title'), 'Hola, Eva. ¿Qué creamos hoy?');
    const { data } = await db.from('conversations').select('id');
    assert.deepEqual(data, []);
    assert.deepEqual((await db.from('messages').select('id')).data, []);
    await page.context().close();
  });

  it('model and user menus; a menu near the edges stays 8 pixels inside the window', async () => {
    const { page } = await signedInPage(ctx.browser, ctx.env.stack, { reducedMotion: 'reduce' });
    await page.click('#model-btn');
    const entries = page.locator('#popover [data-act]');
    assert.deepEqual(await entries.evaluateAll((els) => els.map((e) => [e.dataset.act, e.disabled, e.textContent, Boolean(e.querySelector('svg:last-child path[d^="M5 12.5"]'))])), [
      ['ardil-1.5', false, 'Ardil 1.5Modelo de texto de Ardil Group', true],
      ['sarn-ai', true, 'Sarn AIPróximamente', false],
    ]);
    const btn = await page.locator('#model-btn').boundingBox();
    const pop = await page.locator('#popover').boundingBox();
    assert.equal(Math.round(pop.y), Math.round(btn.y + btn.height + 6));
    assert.equal(Math.round(pop.x), Math.round(btn.x));
    await page.click('#popover [data-act="sarn-ai"]', { force: true });
    assert.equal(await page.locator('#popover').count(), 1, 'a disabled entry cannot be chosen');
    await page.click('#popover [data-act="ardil-1.5"]');
    assert.equal(await page.locator('#popover').count(), 0);
    assert.equal(await page.evaluate(() => localStorage.getItem('ardil.model')), 'ardil-1.5');
    assert.equal(await page.textContent('#model-name'), 'Ardil 1.5');

    await page.click('#user-btn');
    assert.deepEqual(await page.locator('#popover [data-act]').allTextContents(), ['Ajustes', 'Cerrar sesión']);
    const ub = await page.locator('#user-btn').boundingBox();
    const up = await page.locator('#popover').boundingBox();
    assert.equal(Math.round(up.y + up.height), Math.round(ub.y - 6));
    await page.keyboard.press('Escape');

    // An anchor in the bottom right corner: the menu keeps 8 pixels to the right edge and goes above it.
    const placed = await page.evaluate(() => {
      const a = document.createElement('button');
      a.style.cssText = 'position:fixed;right:2px;bottom:2px;width:20px;height:20px';
      document.body.appendChild(a);
      openPopover(a, popEntry('x', 'Una entrada'), () => {}); // eslint-disable-line no-undef
      const p = document.getElementById('popover').getBoundingClientRect();
      const r = a.getBoundingClientRect();
      return { right: innerWidth - p.right, gap: r.top - p.bottom };
    });
    assert.deepEqual({ right: Math.round(placed.right), gap: Math.round(placed.gap) }, { right: 8, gap: 6 });
    await page.context().close();
  });

  it('collapses on wide screens; is a drawer at 800 pixels that chat choices and the overlay close', async () => {
    const { page, db } = await signedInPage(ctx.browser, ctx.env.stack, { reducedMotion: 'reduce', viewport: { width: 801, height: 700 } });
    await seedChat(db, 'Del cajón', [{ role: 'user', content: 'hola' }, { role: 'assistant', content: 'qué tal' }]);
    await page.reload();
    await page.locator('#chat-list .chat-item').waitFor();
    assert.ok(await page.isHidden('#btn-open'));
    await page.click('#btn-collapse');
    await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().right <= 0);
    assert.ok(await page.isVisible('#btn-open'));
    assert.ok(await page.isVisible('#btn-new2'));
    await page.click('#btn-open');
    await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().left >= 0);

    await page.setViewportSize({ width: 800, height: 700 });
    const offscreen = () => page.evaluate(() => document.getElementById('sidebar').getBoundingClientRect().right <= 0);
    assert.ok(await offscreen(), 'closed by default at 800 pixels');
    assert.ok(await page.isVisible('#btn-open'));
    await page.click('#btn-open');
    await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().left >= 0);
    assert.ok(await page.isVisible('#overlay'));
    await shot(page, 'chat-drawer');
    await page.click('#chat-list .chat-open');
    await page.waitForFunction(() => !document.body.classList.contains('sidebar-open'));
    await waitReplies(page, 1);

    await page.click('#btn-open');
    await page.mouse.click(700, 300); // on the dimming layer
    await page.waitForFunction(() => !document.body.classList.contains('sidebar-open'));
    await page.click('#btn-open');
    await page.click('#btn-new');
    await page.waitForFunction(() => !document.body.classList.contains('sidebar-open'));
    assert.match(await page.getAttribute('#main', 'class'), /is-empty/);
    await page.click('#btn-open');
    await page.click('#btn-collapse');
    await page.waitForFunction(() => !document.body.classList.contains('sidebar-open'));
    assert.ok(await offscreen());
    await page.context().close();
  });
});
