// Source links in Chromium against ardil-server and the fake chat service: splitSources on realistic
// searched replies (a table), the search guess and the service's source list in real turns, the chip under
// a reply and the panel (focus, Escape, the dimming layer, the bottom sheet, letters for missing icons),
// and the axe check of the panel.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, shot } from './support/browser.mjs';
import { expectAccessible } from './support/axe.mjs';
import { startChatStack, freshChatPage, send, waitReplies } from './support/fake-chat.mjs';

const SPLITS = [
  {
    name: 'a "Fuentes:" heading over a bullet list of links',
    content: 'El euro cotiza hoy a 1,08 dólares.\n\nFuentes:\n- [Banco Central Europeo](https://www.ecb.europa.eu/stats/euro)\n'
      + '- [Expansión](https://www.expansion.com/mercados/divisas.html)',
    text: 'El euro cotiza hoy a 1,08 dólares.',
    sources: [
      { url: 'https://www.ecb.europa.eu/stats/euro', title: 'Banco Central Europeo' },
      { url: 'https://www.expansion.com/mercados/divisas.html', title: 'Expansión' },
    ],
  },
  {
    name: 'bare addresses in sentences keep the sentences\' punctuation',
    content: 'La final se juega el sábado en Sevilla (https://www.rfef.es/noticias/final). Más detalles en https://as.com/futbol/final.html.\n'
      + 'Puedes comprar entradas en https://entradas.rfef.es/final.',
    text: 'La final se juega el sábado en Sevilla. Más detalles.\nPuedes comprar entradas.',
    sources: [
      { url: 'https://www.rfef.es/noticias/final', title: '' },
      { url: 'https://as.com/futbol/final.html', title: '' },
      { url: 'https://entradas.rfef.es/final', title: '' },
    ],
  },
  {
    name: 'the same address three times, once titled by the service: one source with that title',
    stored: [{ url: 'https://www.who.int/es/news', title: ' OMS — Noticias ' }],
    content: 'La OMS publicó su informe ([OMS](https://www.who.int/es/news)).\n\nhttps://www.who.int/es/news\n* https://www.who.int/es/news.',
    text: 'La OMS publicó su informe (OMS).',
    sources: [{ url: 'https://www.who.int/es/news', title: 'OMS — Noticias' }],
  },
  {
    name: 'label lines, a numbered list of addresses and a closing heading go away',
    content: 'Resumen del día.\n\nMás información en https://www.rtve.es/noticias/\nFuente: https://elpais.com/\n'
      + '1. https://www.bbc.com/mundo\n2) https://www.dw.com/es/\n\n**Referencias:**',
    text: 'Resumen del día.',
    sources: [
      { url: 'https://www.rtve.es/noticias/', title: '' },
      { url: 'https://elpais.com/', title: '' },
      { url: 'https://www.bbc.com/mundo', title: '' },
      { url: 'https://www.dw.com/es/', title: '' },
    ],
  },
  {
    name: 'an inline link becomes its text; a link whose text is an address disappears',
    content: 'Según [la AEMET](https://www.aemet.es/es/eltiempo), mañana lloverá.\n- [https://www.meteored.com](https://www.meteored.com/madrid)',
    text: 'Según la AEMET, mañana lloverá.',
    sources: [ // lines made of a link are taken first
      { url: 'https://www.meteored.com/madrid', title: '' },
      { url: 'https://www.aemet.es/es/eltiempo', title: 'la AEMET' },
    ],
  },
  {
    name: 'a reply that was not a search keeps its text and has no sources',
    searched: false,
    stored: [{ url: 'https://www.ecb.europa.eu/', title: 'BCE' }],
    content: '  Mira [el BCE](https://www.ecb.europa.eu/) o https://www.bde.es/.\n\nFuentes:\n- [BdE](https://www.bde.es/)  ',
    text: 'Mira [el BCE](https://www.ecb.europa.eu/) o https://www.bde.es/.\n\nFuentes:\n- [BdE](https://www.bde.es/)',
    sources: [],
  },
];

// Eleven sources from the service, one with a 300-character title; the text adds two more sites.
const API_SOURCES = [
  { url: 'https://www.bolsamadrid.es/esp/Indices', title: 'Í'.repeat(300) },
  ...Array.from({ length: 10 }, (_, k) => ({ link: `https://medio${k}.example.es/ibex`, name: `Medio ${k}` })),
];
const SEARCHED_REPLY = 'Hoy el Ibex 35 sube un 1 %.\n\nFuentes:\n- [Expansión](https://www.expansion.com/mercados)\n'
  + '- [Cinco Días](https://cincodias.elpais.com/mercados/)';

describe('source links', () => {
  const ctx = useBrowser(startChatStack);

  it('splitSources takes every address out of a searched reply, in order, without duplicates', async () => {
    const { page } = await freshChatPage(ctx);
    for (const c of SPLITS) {
      const m = { content: c.content, metadata: { searched: c.searched ?? true, sources: c.stored } };
      const got = await page.evaluate((msg) => splitSources(msg), m);
      assert.deepEqual(got, { text: c.text, sources: c.sources }, c.name);
    }
    assert.deepEqual(await page.evaluate(() => ['¿Cuál es el PRECIO?', 'precios', 'Las últimas', 'lo último', 'búscame'].map(wantsSearch)),
      [true, false, true, false, true]);
    await page.context().close();
  });

  it('a searched turn: the chip, the panel and the stored sources; a greeting drops them', async () => {
    const { page, db, fake } = await freshChatPage(ctx, { reducedMotion: 'reduce' });
    // No search flag: the question itself decides ("precio").
    fake.respondOnce({ json: { reply: SEARCHED_REPLY, results: API_SOURCES } });
    await send(page, '¿Cuál es el precio del Ibex hoy?');
    await waitReplies(page, 1);
    assert.equal(await page.textContent('#messages .msg.assistant .content'), 'Hoy el Ibex 35 sube un 1 %.');
    const chip = page.locator('.src-chip');
    assert.equal(await chip.getAttribute('aria-label'), 'Ver 12 fuentes');
    assert.deepEqual(await page.locator('.src-chip .fav').evaluateAll((els) => els.map((e) => e.dataset.l)), ['b', 'm', 'm']);
    assert.equal(await chip.textContent(), 'Fuentes');
    const { data } = await db.from('messages').select('metadata').eq('role', 'assistant');
    const stored = data[0].metadata.sources;
    assert.equal(data[0].metadata.searched, true);
    assert.equal(stored.length, 10);
    assert.equal(stored[0].title, 'Í'.repeat(160));
    assert.deepEqual(stored[1], { url: 'https://medio0.example.es/ibex', title: 'Medio 0' });

    // The panel: every source in order, focus on "Cerrar", Escape closes and gives focus back.
    await chip.click();
    await page.locator('#src-panel').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'src-close');
    const items = page.locator('#src-list .src-item');
    assert.equal(await items.count(), 12);
    assert.deepEqual(await page.locator('#src-list .src-host').allTextContents(),
      ['bolsamadrid.es', ...Array.from({ length: 9 }, (_, k) => `medio${k}.example.es`), 'expansion.com', 'cincodias.elpais.com']);
    assert.equal(await items.nth(10).locator('.src-title').textContent(), 'Expansión');
    assert.equal(await items.nth(10).getAttribute('target'), '_blank');
    assert.equal(await items.nth(10).getAttribute('rel'), 'noopener noreferrer');
    // The favicon service cannot be reached here: every icon falls back to its letter.
    await page.waitForFunction(() => !document.querySelector('#src-panel .fav img, .src-chip .fav img'));
    assert.equal(await page.locator('#src-list .fav.sm').first().getAttribute('data-l'), 'b');
    // Tab stays inside the open panel.
    await page.keyboard.press('Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement.href), 'https://cincodias.elpais.com/mercados/');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'src-close');
    await shot(page, 'sources-panel');
    await expectAccessible(page, 'sources panel', { include: '#src-panel' });
    await page.keyboard.press('Escape');
    await page.locator('#src-panel').waitFor({ state: 'hidden' });
    assert.ok(await page.locator('#src-overlay').isHidden());
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('src-chip')), true);

    // A click on the dimming layer closes it too; on a phone it is a bottom sheet as wide as the screen.
    await page.setViewportSize({ width: 390, height: 844 });
    await chip.click();
    await page.locator('#src-panel').waitFor();
    const box = await page.locator('#src-panel').boundingBox();
    assert.equal(Math.round(box.width), 390);
    assert.equal(Math.round(box.y + box.height), 844);
    assert.ok(box.height <= 844 * 0.72 + 1);
    await shot(page, 'sources-sheet');
    await page.mouse.click(200, 50);
    await page.locator('#src-panel').waitFor({ state: 'hidden' });

    // A greeting asks for no search: the listed sources are dropped and the text stays whole.
    fake.respondOnce({ json: { reply: 'Hola, mira https://www.rae.es/.', sources: ['https://www.rae.es/'] } });
    await send(page, 'hola');
    await waitReplies(page, 2);
    assert.equal(await page.locator('.src-chip').count(), 1);
    assert.equal(await page.locator('#messages .msg.assistant .content').nth(1).textContent(), 'Hola, mira https://www.rae.es/.');
    const last = await db.from('messages').select('metadata').eq('role', 'assistant').order('created_at');
    assert.deepEqual(last.data[1].metadata.sources, undefined);
    assert.equal(last.data[1].metadata.searched, false);
    assert.deepEqual(page.errors.filter((e) => !/Failed to load resource/.test(e)), []);
    await page.context().close();
  });
});
