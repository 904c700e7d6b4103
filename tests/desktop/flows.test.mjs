// The product's core flows (tests/flows/product.mjs) in the real ardil-desktop window: its own engine,
// WebKitGTK, driven by WebKitWebDriver under a private Xvfb, against a real ardil-server at the start page
// compiled into the test build. Outside links must reach the system's default handler (a fake one here).
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startChatStack } from '../e2e/support/fake-chat.mjs';
import { FLOWS } from '../flows/product.mjs';
import { unavailableReason, flowsBuild, openDesktop } from './support/desktop.mjs';

// The start page's port is fixed by the build; another run of this file on the machine may hold it.
const PORT_WAIT_MS = 180000;
const OPENED_WAIT_MS = 20000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function stackOnStartPagePort(port) {
  const end = Date.now() + PORT_WAIT_MS;
  for (;;) {
    try {
      return await startChatStack({ port });
    } catch (e) {
      if (!/already in use/.test(e.message) || Date.now() > end) throw e;
      await sleep(500);
    }
  }
}

const skip = unavailableReason();
describe('core flows in the desktop window (WebKitGTK)', { skip: skip ?? false }, () => {
  const ctx = {};
  let env;
  let desktop;
  before(async () => {
    env = await stackOnStartPagePort(flowsBuild().port);
    desktop = await openDesktop();
    const d = desktop.driver;
    Object.assign(ctx, {
      d,
      stack: env.stack,
      fake: env.fake,
      files: mkdtempSync(path.join(tmpdir(), 'ardil-flow-files-')),
      // The shell's link opener hands a _blank link to the system; the page stays where it was.
      async expectOpened(url, action) {
        const before = desktop.openedUrls().length;
        const here = await d.url();
        await action();
        const end = Date.now() + OPENED_WAIT_MS;
        while (!desktop.openedUrls().slice(before).includes(url)) {
          if (Date.now() > end) throw new Error(`${url} never reached the default handler: ${JSON.stringify(desktop.openedUrls())}`);
          await sleep(100);
        }
        if (await d.url() !== here) throw new Error(`the window left ${here} for ${await d.url()}`);
      },
      clipboardText: async () => desktop.clipboardText(),
    });
  });
  after(async () => {
    await desktop?.stop();
    await env?.stop();
    if (ctx.files) rmSync(ctx.files, { recursive: true, force: true });
  });

  it('the window opens on its compiled-in start page, the landing view of the server', async () => {
    const { d } = ctx;
    assert.equal(await d.url(), env.stack.url);
    await d.waitForFunction(() => document.readyState === 'complete'
      && document.getElementById('landing-view')?.getClientRects().length > 0);
    assert.equal(await d.evaluate(() => document.title), 'Ardil IA');
  });

  for (const flow of FLOWS) it(flow.name, () => flow.run(ctx));
});
