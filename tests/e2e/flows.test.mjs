// The product's core flows (tests/flows/product.mjs) in headless Chromium; tests/desktop/flows.test.mjs
// runs the same steps in the desktop window's own engine.
import { describe, it, before, after } from 'node:test';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { useBrowser, newPage } from './support/browser.mjs';
import { startChatStack } from './support/fake-chat.mjs';
import { playwrightDriver } from '../flows/drivers.mjs';
import { FLOWS } from '../flows/product.mjs';

describe('core flows in Chromium', () => {
  const env = useBrowser(startChatStack);
  const ctx = {};
  before(async () => {
    // The size of the desktop window, so both engines lay the page out alike.
    const page = await newPage(env.browser, { viewport: { width: 1200, height: 800 },
      setup: (context) => context.grantPermissions(['clipboard-read', 'clipboard-write']) });
    Object.assign(ctx, {
      page,
      d: playwrightDriver(page),
      stack: env.env.stack,
      fake: env.env.fake,
      files: mkdtempSync(path.join(tmpdir(), 'ardil-flow-files-')),
      // Without a shell, a _blank link opens a new browsing context that asks for the address.
      async expectOpened(url, action) {
        const asked = page.context().waitForEvent('request', { predicate: (r) => r.url() === url, timeout: 20000 });
        await action();
        await asked;
      },
      clipboardText: () => page.evaluate(() => navigator.clipboard.readText()),
    });
  });
  after(async () => {
    await ctx.page?.context().close();
    if (ctx.files) rmSync(ctx.files, { recursive: true, force: true });
  });

  for (const flow of FLOWS) it(flow.name, () => flow.run(ctx));
});
