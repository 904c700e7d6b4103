// A stand-in for an OpenAI-compatible images endpoint on loopback (ardil-server's ARDIL_IMAGE_UPSTREAM):
// it records each description it is asked for and answers with the picture the test gave it, held until
// the test releases it when asked; and the stack of the image tests: ardil-server forwarding /image to it,
// the page built with image creation on.
import http from 'node:http';
import { startStack } from './stack.mjs';

/** A 1 × 1 PNG picture. */
export const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

/**
 * Starts the fake. Resolves to { url, asked, answer(picture, { until }), nextAsk(), close() }: `answer`
 * sets the bytes later requests get as b64_json (held until the promise `until` settles, when given).
 */
export async function startFakeImages() {
  let picture = PNG;
  let until = null;
  const asked = [];
  const waiters = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      const ask = { path: req.url, json: JSON.parse(body || 'null') };
      asked.push(ask);
      waiters.splice(0).forEach((w) => w(ask));
      const bytes = picture;
      const send = () => {
        if (res.destroyed) return;
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ created: 1, data: [{ b64_json: bytes.toString('base64') }] }));
      };
      if (until) Promise.resolve(until).finally(send);
      else send();
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}/v1`,
    asked,
    answer(bytes, opts = {}) { picture = bytes; until = opts.until ?? null; },
    /** The next description asked for: ask before the action that sends it. */
    nextAsk() { return new Promise((r) => waiters.push(r)); },
    close() {
      server.closeAllConnections();
      return new Promise((r) => server.close(r));
    },
  };
}

/** ardil-server with /image forwarded to a fresh fake, the page built with images on. { stack, images, stop() } */
export async function startImageStack() {
  const images = await startFakeImages();
  let stack;
  try {
    stack = await startStack({
      env: { ARDIL_IMAGE_UPSTREAM: images.url, ARDIL_IMAGE_MODEL: 'imagen-prueba', ARDIL_RATE_LIMIT_IMAGE: '0' },
      web: { IMAGE_ENABLED: '1' },
    });
  } catch (err) {
    await images.close();
    throw err;
  }
  return { stack, images, async stop() { await stack.stop(); await images.close(); } };
}
