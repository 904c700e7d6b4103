// Joins the front end's sources in web/ into one index.html with inline style and script.
// Usage: node scripts/build-web.mjs --out DIR   (build settings come from ARDIL_* environment variables)
// This first version only copies web/index.html; the front-end build replaces it.
import { readFileSync, writeFileSync, mkdirSync, copyFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const outIdx = process.argv.indexOf('--out');
const out = path.resolve(outIdx > 0 ? process.argv[outIdx + 1] : path.join(root, 'web-original'));
mkdirSync(out, { recursive: true });
writeFileSync(path.join(out, 'index.html'), readFileSync(path.join(root, 'web/index.html')));
if (out !== path.join(root, 'web-original')) {
  for (const f of ['sw.js', 'manifest.json', 'logo.png']) {
    try { copyFileSync(path.join(root, 'web-original', f), path.join(out, f)); } catch { /* not built yet */ }
  }
}
