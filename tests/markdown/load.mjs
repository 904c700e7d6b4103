// Loads the Markdown renderer the way the page does: one script with globals, after the foundation's
// esc and attr. The escapers are taken from web/foundation/util.js when it defines them, else from the
// small copy below (same behaviour: "&" first, then "<" and ">"; attr adds "&quot;"). Also a page of
// headless Chromium holding the renderer, for the tests that read its output as a browser does.
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

const ESCAPERS_COPY = `
function esc(v) {
  return String(v ?? '').replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}
function attr(v) {
  return esc(v).replace(/"/g, '&quot;');
}
`;

function topLevelFunction(src, name) {
  const start = src.search(new RegExp(`^function ${name}\\(`, 'm'));
  if (start < 0) return null;
  const end = src.indexOf('\n}\n', start);
  return end < 0 ? null : src.slice(start, end + 3);
}

/** The source of esc and attr as the page defines them. */
export function escapersSource() {
  try {
    const util = fs.readFileSync(path.join(root, 'web/foundation/util.js'), 'utf8');
    const esc = topLevelFunction(util, 'esc');
    const attr = topLevelFunction(util, 'attr');
    if (esc && attr) return esc + attr;
  } catch { /* foundation not there yet */ }
  return ESCAPERS_COPY;
}

export const markdownSource = fs.readFileSync(path.join(root, 'web/chat/markdown.js'), 'utf8');

/** A fresh context holding the renderer's globals (renderMd, mdInline, MD_HEAD, …). */
export function loadRenderer() {
  const ctx = vm.createContext({});
  vm.runInContext(escapersSource() + '\n' + markdownSource +
    '\n;globalThis.__md = { MD_HEAD, MD_HR, MD_LI, MD_SEP, MD_SEP_ESCAPED, MD_LINK, MD_MAX_QUOTE_DEPTH };', ctx, { filename: 'markdown.js' });
  return ctx;
}

/**
 * Debian's headless Chromium with one page (`pageOpts` go to newPage) showing `html`, the escapers and the
 * renderer loaded as page scripts. Resolves to { browser, page }; close the browser in an `after` hook.
 */
export async function rendererPage(html, pageOpts = {}) {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = await browser.newPage(pageOpts);
    await page.setContent(html);
    await page.addScriptTag({ content: escapersSource() + '\n' + markdownSource });
    return { browser, page };
  } catch (err) {
    await browser.close();
    throw err;
  }
}
