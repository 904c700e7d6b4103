// The page's build step: settings land in CONFIG and the head, unset ones leave the placeholders, values
// that could break out of the script or the head are refused, and the client library carries the
// integrity hash of the copy npm installed.
import { describe, it, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { ROOT } from '../support/server.mjs';
import { buildWeb } from './support/stack.mjs';

const run = promisify(execFile);
const dirs = [];
function outDir() {
  const d = mkdtempSync(path.join(tmpdir(), 'ardil-build-'));
  dirs.push(d);
  return d;
}

async function page(settings) {
  return readFileSync(await buildWeb(outDir(), settings), 'utf8');
}

describe('build-web', () => {
  after(() => { for (const d of dirs) rmSync(d, { recursive: true, force: true }); });

  it('unset settings give the placeholders that the page recognises as unconfigured', async () => {
    const html = await page({});
    assert.match(html, /"https:\/\/TU-PROYECTO\.supabase\.co"/);
    assert.match(html, /"TU_SUPABASE_ANON_KEY"/);
    assert.match(html, /src="https:\/\/cdn\.jsdelivr\.net\/npm\/@supabase\/supabase-js@2\.105\.0\/dist\/umd\/supabase\.js"/);
    assert.match(html, /href="https:\/\/fonts\.googleapis\.com\/css2\?family=Inter:wght@400;500;600;700&amp;family=JetBrains\+Mono:wght@400;500&amp;display=swap"/);
    assert.match(html, /<link rel="preconnect" href="https:\/\/fonts\.gstatic\.com" crossorigin>/);
  });

  it('given settings land in CONFIG and the head; the image service sits beside the chat service', async () => {
    const html = await page({
      SUPABASE_URL: 'https://demo.example.com/',
      SUPABASE_ANON_KEY: 'eyJhbGciOiJIUzI1NiJ9.eyJyb2xlIjoiYW5vbiJ9.c2ln',
      CHAT_ENDPOINT: 'https://api.example.com/v1/chat',
      CDN_HOST: 'http://localhost:8787',
      FAVICON_HOST: 'https://icons.example.com',
      FONTS_HOST: 'none',
    });
    assert.match(html, /SUPABASE_URL:"https:\/\/demo\.example\.com"/);
    assert.match(html, /SUPABASE_ANON_KEY:"eyJhbGciOiJIUzI1NiJ9\.eyJyb2xlIjoiYW5vbiJ9\.c2ln"/);
    assert.match(html, /endpoint:"https:\/\/api\.example\.com\/v1\/chat"/);
    assert.match(html, /IMAGE_ENDPOINT:"https:\/\/api\.example\.com\/v1\/image"/);
    assert.match(html, /FAVICON_HOST="https:\/\/icons\.example\.com"/);
    assert.match(html, /src="http:\/\/localhost:8787\/npm\/@supabase\/supabase-js@2\.105\.0\/dist\/umd\/supabase\.js"/);
    assert.doesNotMatch(html, /fonts\.googleapis|preconnect/);
    assert.doesNotMatch(html, /'@[A-Z_]+@'/);
  });

  it('image creation is off unless ARDIL_IMAGE_ENABLED is 1; any other value is refused', async () => {
    assert.match(await page({}), /IMAGE_ENABLED:!1/);
    assert.match(await page({ IMAGE_ENABLED: '0' }), /IMAGE_ENABLED:!1/);
    assert.match(await page({ IMAGE_ENABLED: '1' }), /IMAGE_ENABLED:!0/);
    await assert.rejects(page({ IMAGE_ENABLED: 'sí' }), /ARDIL_IMAGE_ENABLED must be 1 or 0/);
  });

  it('the script elements carry the integrity of the installed copies', async () => {
    const html = await page({});
    for (const [version, dir] of [['2.105.0', 'node_modules/@supabase/supabase-js'], ['2.45.4', 'node_modules/supabase-js-2-45']]) {
      const sri = 'sha384-' + createHash('sha384').update(readFileSync(path.join(ROOT, dir, 'dist/umd/supabase.js'))).digest('base64');
      assert.ok(html.includes(sri), `${version} ${sri}`);
    }
  });

  it('refuses settings that are not what they claim to be', async () => {
    const cases = [
      { SUPABASE_URL: 'javascript:alert(1)' },
      { SUPABASE_URL: 'no es una dirección' },
      { SUPABASE_ANON_KEY: 'abc"</script><script>alert(1)' },
      { CHAT_ENDPOINT: 'ftp://example.com/chat' },
      { CDN_HOST: 'https://cdn.example.com/npm' },
      { CDN_HOST: 'https://cdn.example.com/?x="><script>' },
      { FONTS_HOST: 'https://fonts.example.com/css' },
    ];
    for (const c of cases) {
      await assert.rejects(page(c), (err) => /build-web: /.test(err.stderr), JSON.stringify(c));
    }
  });

  it('an address cannot close the page script', async () => {
    const html = await page({ CHAT_ENDPOINT: 'https://api.example.com/chat?x=</script><b>' });
    const script = html.slice(html.lastIndexOf('<script>'));
    assert.equal(script.match(/<\/script>/gi).length, 1);
    assert.ok(script.includes('<\\/script><b>') || script.includes('\\u003c/script>\\u003cb>'), 'the value is kept, escaped');
  });

  it('--out other than web-original copies the shell files beside the page', async () => {
    const out = outDir();
    await run(process.execPath, [path.join(ROOT, 'scripts/build-web.mjs'), '--out', out, '--no-minify']);
    for (const f of ['index.html', 'sw.js', 'manifest.json', 'logo.png']) {
      if (f === 'index.html' || existsSync(path.join(ROOT, 'web-original', f))) assert.ok(existsSync(path.join(out, f)), f);
    }
    const html = readFileSync(path.join(out, 'index.html'), 'utf8');
    assert.match(html, /\/\/ ---- web\/foundation\/config\.js/);
    assert.match(html.trimEnd(), /init\(\);\s*\n<\/script>\s*<\/body>\s*<\/html>$/);
  });

  it('every id in the page is unique', async () => {
    const html = await page({});
    const body = html.slice(html.indexOf('<body>'), html.lastIndexOf('<script>'));
    const ids = [...body.matchAll(/\sid="([^"]+)"/g)].map((m) => m[1]);
    const seen = new Set();
    const twice = ids.filter((id) => (seen.has(id) ? true : (seen.add(id), false)));
    assert.deepEqual(twice, []);
    assert.ok(ids.length > 50);
  });
});
