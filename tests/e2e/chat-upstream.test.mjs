// The page against ardil-server's own /chat, forwarding to a fake OpenAI-compatible upstream: the prepared
// text (autocorrection, text files inline, the names of other files) and the history reach the upstream
// as chat messages, and a picture as an image part of the newest one, as a peer would send them.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { useBrowser } from './support/browser.mjs';
import { startStack } from './support/stack.mjs';
import { signedInPage, waitReplies, PNG } from './support/fake-chat.mjs';

/** A chat-completions service on loopback that keeps every request body and answers each with `reply`. */
async function startUpstream(reply) {
  const bodies = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      bodies.push({ path: req.url, json: JSON.parse(Buffer.concat(chunks).toString('utf8')) });
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content: reply } }] }));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}/v1`,
    bodies,
    close: () => new Promise((r) => server.close(r)),
  };
}

async function startForwardingStack() {
  const upstream = await startUpstream('Veo una imagen de un píxel.');
  let stack;
  try {
    stack = await startStack({ env: { ARDIL_CHAT_UPSTREAM: upstream.url, ARDIL_CHAT_MODEL: 'modelo-prueba' } });
  } catch (err) {
    await upstream.close();
    throw err;
  }
  return { stack, upstream, async stop() { await stack.stop(); await upstream.close(); } };
}

describe('a turn through ardil-server to an upstream model', () => {
  const ctx = useBrowser(startForwardingStack);

  it('the upstream gets the prepared text with the text file inline and the picture as an image part', async () => {
    const { stack, upstream } = ctx.env;
    const { page } = await signedInPage(ctx.browser, stack, { reducedMotion: 'reduce' });
    await page.setInputFiles('#file-any', [
      { name: 'foto.png', mimeType: 'image/png', buffer: PNG },
      { name: 'notas.md', mimeType: 'text/markdown', buffer: Buffer.from('- comprar pan\n') },
    ]);
    await page.waitForFunction(() => readingFiles === 0 && pendingFiles.length === 2);
    await page.fill('#input', 'q ves en la foto?');
    await page.press('#input', 'Enter');
    await waitReplies(page, 1);
    assert.equal(await page.textContent('#messages .msg.assistant .content'), 'Veo una imagen de un píxel.');

    assert.equal(upstream.bodies.length, 1);
    const { path, json } = upstream.bodies[0];
    assert.equal(path, '/v1/chat/completions');
    assert.equal(json.model, 'modelo-prueba');
    assert.equal(json.messages.length, 1);
    const [text, image] = json.messages[0].content;
    assert.equal(json.messages[0].role, 'user');
    assert.equal(text.type, 'text');
    const prepared = '¿Que ves en la foto?\n\nArchivo "notas.md":\n```\n- comprar pan\n\n```\n\n[Archivos adjuntos: foto.png]';
    assert.equal(text.text, prepared);
    assert.deepEqual(image, { type: 'image_url', image_url: { url: 'data:image/png;base64,' + PNG.toString('base64') } });
    assert.equal(json.messages[0].content.length, 2);

    // The next turn carries the first as history, in words only.
    await page.fill('#input', 'y ahora?');
    await page.press('#input', 'Enter');
    await waitReplies(page, 2);
    const second = upstream.bodies[1].json.messages;
    assert.deepEqual(second.map((m) => m.role), ['user', 'assistant', 'user']);
    assert.equal(second[0].content, prepared);
    assert.equal(second[1].content, 'Veo una imagen de un píxel.');
    assert.equal(second[2].content, '¿Y ahora?');
    await page.context().close();
  });
});
