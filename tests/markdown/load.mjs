// Loads the Markdown renderer the way the page does: one script with globals, after the foundation's
// esc and attr. The escapers are taken from web/foundation/util.js when it defines them, else from the
// small copy below (same behaviour: "&" first, then "<" and ">"; attr adds "&quot;").
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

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
