// Attachments end to end in Chromium against ardil-server and the fake chat service: the attach menu and
// its pickers, the limits and every refusal with its toast (a table), paste and drop, what the request
// carries (non-text data only; text inline in the message), the stored record, static chips after a
// reload, a failed save that puts the files back without passing the limit, and the axe check of the menu.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { useBrowser, shot } from './support/browser.mjs';
import { expectAccessible, VIEWPORTS, THEMES } from './support/axe.mjs';
import { startChatStack, freshChatPage, waitReplies, toastText, errorText, PNG } from './support/fake-chat.mjs';

const PDF = Buffer.from('%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n');
const MIB5 = 5 * 1024 * 1024;

const file = (name, mimeType, buffer) => ({ name, mimeType, buffer: Buffer.isBuffer(buffer) ? buffer : Buffer.from(buffer) });

/** The pending chips' names, once no file is being read. */
async function chipNames(page) {
  await page.waitForFunction(() => readingFiles === 0);
  return page.locator('#attach-row .att-chip .att-name').allTextContents();
}

/** Files into the page as a paste into the text box or a drop on the chat (the browser's own events). */
async function dispatchFiles(page, how, files) {
  await page.evaluate(({ how: kind, list }) => {
    const dt = new DataTransfer();
    for (const f of list) dt.items.add(new File([Uint8Array.from(atob(f.b64), (c) => c.charCodeAt(0))], f.name, { type: f.type }));
    const target = kind === 'paste' ? document.getElementById('input') : document.getElementById('main');
    const ev = kind === 'paste'
      ? new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true })
      : new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true });
    target.dispatchEvent(ev);
  }, { how, list: files.map((f) => ({ name: f.name, type: f.mimeType, b64: f.buffer.toString('base64') })) });
}

describe('attachments', () => {
  const ctx = useBrowser(startChatStack);

  it('the attach menu picks files; six files keep four and say so; a chip can be removed and the file chosen again', async () => {
    const { page } = await freshChatPage(ctx);
    await page.click('#attach-btn');
    const entries = page.locator('#popover [role="menuitem"]');
    assert.deepEqual(await entries.locator('.pop-text > span:first-child').allTextContents(), ['Subir imagen', 'Subir archivo', 'Crear imagen']);
    assert.ok(await entries.nth(2).isDisabled());
    assert.match(await entries.nth(2).textContent(), /Próximamente/);
    await shot(page, 'attach-menu');
    const chooser = page.waitForEvent('filechooser');
    await entries.nth(1).click();
    const six = ['uno', 'dos', 'tres', 'cuatro', 'cinco', 'seis'].map((n) => file(`${n}.md`, 'text/markdown', `# ${n}\n`));
    await (await chooser).setFiles(six);
    assert.deepEqual(await chipNames(page), ['uno.md', 'dos.md', 'tres.md', 'cuatro.md']);
    assert.equal(await toastText(page), 'Máximo 4 archivos por mensaje.');
    assert.equal(await page.getAttribute('#attach-row .att-x >> nth=1', 'aria-label'), 'Quitar dos.md');
    assert.ok(await page.isEnabled('#send'), 'attachments alone can be sent');

    await page.click('#attach-row .att-x >> nth=1');
    assert.deepEqual(await chipNames(page), ['uno.md', 'tres.md', 'cuatro.md']);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'input');
    await page.setInputFiles('#file-any', [six[1]]);
    assert.deepEqual(await chipNames(page), ['uno.md', 'tres.md', 'cuatro.md', 'dos.md']);
    await page.context().close();
  });

  it('two batches read side by side add no more than four files together', async () => {
    const { page } = await freshChatPage(ctx);
    // A paste and a drop in the same moment: the second batch starts while the first is being read.
    await page.evaluate((b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const batch = (tag) => {
        const dt = new DataTransfer();
        for (const k of [1, 2, 3]) dt.items.add(new File([bytes], `${tag}${k}.png`, { type: 'image/png' }));
        return dt;
      };
      document.getElementById('input').dispatchEvent(new ClipboardEvent('paste', { clipboardData: batch('pegado'), bubbles: true, cancelable: true }));
      document.getElementById('main').dispatchEvent(new DragEvent('drop', { dataTransfer: batch('soltado'), bubbles: true, cancelable: true }));
    }, PNG.toString('base64'));
    const names = await chipNames(page);
    assert.equal(names.length, 4, names.join(', '));
    assert.equal(await toastText(page), 'Máximo 4 archivos por mensaje.');
    await page.context().close();
  });

  it('bad files get their toast and change nothing else', async () => {
    const { page } = await freshChatPage(ctx);
    await page.setInputFiles('#file-any', [file('nota.txt', 'text/plain', 'hola')]);
    assert.deepEqual(await chipNames(page), ['nota.txt']);
    const cases = [
      { name: 'over the size limit by one byte', f: file('grande.bin', 'application/octet-stream', Buffer.alloc(MIB5 + 1, 1)), toast: '"grande.bin" pesa más de 5.0 MB.' },
      { name: 'empty', f: file('vacio.csv', 'text/csv', ''), toast: '"vacio.csv" está vacío.' },
      { name: 'binary with a text extension', f: file('datos.TXT', '', Buffer.from([0x50, 0x4b, 0x03, 0x04, 0, 0, 0x14, 0])), toast: '"datos.TXT" no es un archivo de texto.' },
    ];
    for (const c of cases) {
      await page.evaluate(() => { document.getElementById('toast').hidden = true; });
      await page.setInputFiles('#file-any', [c.f]);
      assert.equal(await toastText(page), c.toast, c.name);
      assert.deepEqual(await chipNames(page), ['nota.txt'], c.name);
    }
    // A file changed on disk after it was chosen can no longer be read. It is chosen in a picker of its own,
    // so that it is changed before the page reads it.
    const dir = mkdtempSync(path.join(tmpdir(), 'ardil-adjunto-'));
    try {
      const changed = path.join(dir, 'cambiado.txt');
      writeFileSync(changed, 'hola');
      await page.evaluate(() => document.body.insertAdjacentHTML('beforeend', '<input type="file" id="stage" hidden>'));
      await page.setInputFiles('#stage', changed);
      writeFileSync(changed, 'otro contenido, más largo');
      await page.evaluate(() => { document.getElementById('toast').hidden = true; });
      await page.evaluate(() => addFiles(document.getElementById('stage').files));
      assert.equal(await toastText(page), 'No se pudo leer "cambiado.txt".');
      assert.deepEqual(await chipNames(page), ['nota.txt']);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
    // A 5 MiB file is still accepted, and shows its size.
    await page.setInputFiles('#file-any', [file('justo.bin', 'application/octet-stream', Buffer.alloc(MIB5, 1))]);
    assert.deepEqual(await chipNames(page), ['nota.txt', 'justo.bin']);
    assert.equal(await page.textContent('#attach-row .att-chip >> nth=1 >> .att-size'), '5.0 MB');
    assert.deepEqual(await page.evaluate(() => [1023, 1536, 3145728].map(fmtSize)), ['1023 B', '2 KB', '3.0 MB']);
    await page.context().close();
  });

  it('a turn with a pasted picture, a dropped PDF and a long text file: what travels, what is stored, what a reload shows', async () => {
    const { page, db, fake } = await freshChatPage(ctx, { reducedMotion: 'reduce' });
    await page.fill('#input', 'resume esto xfa');
    await dispatchFiles(page, 'paste', [file('captura.png', 'image/png', PNG)]);
    assert.deepEqual(await chipNames(page), ['captura.png']);
    assert.equal(await page.inputValue('#input'), 'resume esto xfa', 'a paste of files inserts no text');
    assert.match(await page.getAttribute('#attach-row .att-thumb img', 'src'), /^blob:/);
    // Dropped together: a PDF, and a text file with a listed extension in capitals and no media type.
    const long = 'línea de datos\n'.repeat(2667).slice(0, 40000); // 40,000 characters
    await dispatchFiles(page, 'drop', [file('informe.pdf', 'application/pdf', PDF), file('datos.LOG', '', long)]);
    assert.deepEqual(await chipNames(page), ['captura.png', 'informe.pdf', 'datos.LOG']);
    await shot(page, 'attach-chips');

    const req = fake.nextRequest();
    await page.press('#input', 'Enter');
    const r = await req;
    const inline = `Archivo "datos.LOG":\n\`\`\`\n${long.slice(0, 30000)}\n…[archivo recortado]\n\`\`\``;
    assert.equal(r.body.message, `Resume esto por favor\n\n${inline}\n\n[Archivos adjuntos: captura.png, informe.pdf]`);
    assert.deepEqual(r.body.attachments, [
      { name: 'captura.png', type: 'image/png', size: PNG.length, data: 'data:image/png;base64,' + PNG.toString('base64') },
      { name: 'informe.pdf', type: 'application/pdf', size: PDF.length, data: 'data:application/pdf;base64,' + PDF.toString('base64') },
    ]);
    await waitReplies(page, 1);
    assert.equal(await page.getAttribute('#messages .att-list img.att-img', 'alt'), 'captura.png');
    assert.equal(await page.locator('#messages .att-list .att-chip.static').count(), 2);
    assert.equal(await page.textContent('#messages .msg.user .bubble'), 'resume esto xfa');
    assert.equal(await page.locator('#attach-row .att-chip').count(), 0);
    assert.ok(await page.locator('#attach-row').isHidden());

    const { data } = await db.from('messages').select('content,metadata').eq('role', 'user');
    assert.equal(data[0].content, 'resume esto xfa');
    assert.deepEqual(data[0].metadata.attachments, [
      { name: 'captura.png', type: 'image/png', size: PNG.length, kind: 'image' },
      { name: 'informe.pdf', type: 'application/pdf', size: PDF.length, kind: 'file' },
      { name: 'datos.LOG', type: 'application/octet-stream', size: Buffer.byteLength(long), kind: 'text' },
    ]);
    assert.equal(data[0].metadata.attach_text, inline);
    assert.equal(data[0].metadata.auto_text, undefined);

    // After a reload the picture is gone from memory: three static chips, the image one with its icon.
    await page.reload();
    await page.click('#chat-list .chat-open');
    await waitReplies(page, 1);
    const chips = page.locator('#messages .att-list .att-chip.static');
    assert.equal(await chips.count(), 3);
    assert.equal(await page.locator('#messages .att-img').count(), 0);
    assert.deepEqual(await chips.locator('.att-name').allTextContents(), ['captura.png', 'informe.pdf', 'datos.LOG']);
    assert.equal(await chips.first().locator('.att-size').textContent(), `${PNG.length} B`);
    assert.equal(await chips.first().locator('.att-thumb').innerHTML(), await page.evaluate(() => {
      const d = document.createElement('div');
      d.innerHTML = icon('image');
      return d.innerHTML;
    }));
    await shot(page, 'attach-static');
    assert.deepEqual(page.errors.filter((e) => !/Failed to load resource/.test(e)), []);
    await page.context().close();
  });

  it('files alone send their names and texts; a failed save puts the chips back, never more than four', async () => {
    const { page, fake } = await freshChatPage(ctx, { reducedMotion: 'reduce' });
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/rest/v1/messages**', async (route) => {
      if (route.request().method() !== 'POST') return route.continue();
      await held;
      return route.abort();
    });
    await page.setInputFiles('#file-any', [file('a.png', 'image/png', PNG), file('b.txt', 'text/plain', 'bee'), file('c.txt', 'text/plain', 'ce')]);
    assert.deepEqual(await chipNames(page), ['a.png', 'b.txt', 'c.txt']);
    await page.click('#send');
    await page.waitForFunction(() => pendingFiles.length === 0 && sending);
    // While the save is under way the user adds two more.
    await page.setInputFiles('#file-any', [file('d.txt', 'text/plain', 'de'), file('e.txt', 'text/plain', 'e')]);
    assert.deepEqual(await chipNames(page), ['d.txt', 'e.txt']);
    release();
    assert.equal(await errorText(page), 'No se pudo guardar el mensaje. Revisa tu conexión y vuelve a intentarlo.');
    assert.deepEqual(await chipNames(page), ['a.png', 'b.txt', 'c.txt', 'd.txt']);
    assert.equal(await toastText(page), 'Máximo 4 archivos por mensaje.');
    assert.match(await page.getAttribute('#attach-row .att-thumb img', 'src'), /^blob:/);
    assert.equal(await page.inputValue('#input'), '', 'an automatic text is not put back');

    await page.unroute('**/rest/v1/messages**');
    const req = fake.nextRequest();
    await page.click('#send');
    const r = await req;
    assert.equal(r.body.message, 'Archivo "b.txt":\n```\nbee\n```\n\nArchivo "c.txt":\n```\nce\n```\n\nArchivo "d.txt":\n```\nde\n```\n\n[Archivos adjuntos: a.png]');
    assert.deepEqual(r.body.attachments.map((a) => a.name), ['a.png']);
    await waitReplies(page, 1);
    assert.equal(await page.locator('#messages .msg.user .bubble').count(), 0);
    await page.context().close();
  });

  it('the attach menu passes axe at both widths in both themes', async () => {
    const { page } = await freshChatPage(ctx);
    for (const vp of VIEWPORTS) {
      await page.setViewportSize(vp);
      for (const t of THEMES) {
        await page.evaluate((name) => document.documentElement.setAttribute('data-theme', name), t);
        await page.click('#attach-btn');
        await page.locator('#popover').waitFor();
        await expectAccessible(page, `attach menu at ${vp.width} px, ${t}`, { include: '#popover', variants: false });
        await page.keyboard.press('Escape');
      }
    }
    await page.setInputFiles('#file-any', [file('a.png', 'image/png', PNG), file('b.txt', 'text/plain', 'bee')]);
    await chipNames(page);
    await expectAccessible(page, 'pending chips', { include: '#composer' });
    await page.context().close();
  });
});
