// Joins the front end's sources in web/ into the one index.html that is served: the style sheets into the
// head's <style>, the markup partials into the body, the scripts into the page script, and the deployment
// settings into CONFIG and the head.
//
// Usage: node scripts/build-web.mjs --out DIR [--no-minify]
// Settings (environment; unset gives the unconfigured placeholders, and the page shows its warning):
//   ARDIL_SUPABASE_URL, ARDIL_SUPABASE_ANON_KEY   auth + database service address and public key
//   ARDIL_CHAT_ENDPOINT, ARDIL_IMAGE_ENDPOINT     chat service (".../chat") and image service (".../image")
//   ARDIL_CDN_HOST      origin that serves /npm/@supabase/supabase-js@VER/dist/umd/...
//   ARDIL_FAVICON_HOST  origin of the favicon service (/s2/favicons)
//   ARDIL_FONTS_HOST    origin of the web-font style sheet (/css2); "none" leaves the web fonts out
//   ARDIL_IMAGE_ENABLED "1" offers image creation in the composer (off as shipped)
import { readFileSync, writeFileSync, mkdirSync, copyFileSync, existsSync } from 'node:fs';
import { createHash } from 'node:crypto';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

// The join order. Every file must exist.
const STYLES = [
  'web/foundation/base.css',
  'web/interface/frame.css',
  'web/interface/controls.css',
  'web/accounts/auth.css',
  'web/accounts/landing.css',
  'web/chat/chat.css',
  'web/chat/messages.css',
  'web/interface/sidebar.css',
  'web/chat/markdown.css',
  'web/chat/sources.css',
  'web/chat/attachments.css',
  'web/chat/images.css',
  'web/settings/settings.css',
  'web/voice/voice.css',
  'web/interface/install.css',
];
const MARKUP = [
  'web/accounts/landing.html',
  'web/accounts/auth.html',
  'web/interface/app.html',
  'web/chat/sources.html',
  'web/settings/settings.html',
  'web/voice/voice.html',
  'web/interface/install.html',
];
const SCRIPTS = [
  'web/foundation/config.js',
  'web/foundation/util.js',
  'web/foundation/parts.js',
  'web/foundation/icons.js',
  'web/chat/markdown.js',
  'web/interface/popover.js',
  'web/interface/frame.js',
  'web/interface/composer.js',
  'web/interface/sidebar.js',
  'web/interface/menus.js',
  'web/chat/conversations.js',
  'web/chat/messages.js',
  'web/chat/send.js',
  'web/chat/autofix.js',
  'web/chat/sources.js',
  'web/chat/attachments.js',
  'web/chat/images.js',
  'web/accounts/auth.js',
  'web/accounts/phone.js',
  'web/accounts/landing.js',
  'web/voice/config.js',
  'web/voice/speech.js',
  'web/voice/dictation.js',
  'web/voice/mode.js',
  'web/voice/pane.js',
  'web/voice/start.js',
  'web/accounts/boot.js',
  'web/accounts/account.js',
  'web/settings/settings.js',
  'web/interface/install.js',
  'web/start.js',
];
const TEMPLATE = 'web/index.html';

// The client library: the pinned versions, the file the page loads, and where npm put each copy (the
// integrity hashes are taken from these, byte for byte what the CDN and ardil-server serve).
const CLIENT_LIBS = [
  { version: '2.105.0', dir: 'node_modules/@supabase/supabase-js' },
  { version: '2.45.4', dir: 'node_modules/supabase-js-2-45' },
];
const CLIENT_FILE = 'dist/umd/supabase.js';

const DEFAULTS = {
  SUPABASE_URL: 'https://TU-PROYECTO.supabase.co',
  SUPABASE_ANON_KEY: 'TU_SUPABASE_ANON_KEY',
  CHAT_ENDPOINT: 'https://TU-SERVIDOR.example/chat',
  CDN_HOST: 'https://cdn.jsdelivr.net',
  FAVICON_HOST: 'https://www.google.com',
  FONTS_HOST: 'https://fonts.googleapis.com',
};
const FONTS_CSS_PATH = '/css2?family=Inter:wght@400;500;600;700&family=JetBrains+Mono:wght@400;500&display=swap';

function fail(msg) {
  console.error(`build-web: ${msg}`);
  process.exit(1);
}

function args() {
  const a = process.argv.slice(2);
  const i = a.indexOf('--out');
  return {
    out: path.resolve(i >= 0 && a[i + 1] ? a[i + 1] : path.join(root, 'web-original')),
    minify: !a.includes('--no-minify') && process.env.ARDIL_WEB_MINIFY !== '0',
  };
}

/** An http(s) address, refused otherwise: the values end up in the page's script and head. */
function httpUrl(name, value) {
  let u;
  try { u = new URL(value); } catch { fail(`${name} is not an address: ${value}`); }
  if (u.protocol !== 'https:' && u.protocol !== 'http:') fail(`${name} must be an http(s) address: ${value}`);
  return u;
}

function origin(name, value) {
  const u = httpUrl(name, value);
  if ((u.pathname !== '/' && u.pathname !== '') || u.search || u.hash) fail(`${name} must be an origin only: ${value}`);
  return u.origin;
}

function settings() {
  const env = (k) => (process.env['ARDIL_' + k] ?? '').trim();
  const supabaseUrl = env('SUPABASE_URL') || DEFAULTS.SUPABASE_URL;
  httpUrl('ARDIL_SUPABASE_URL', supabaseUrl);
  const anonKey = env('SUPABASE_ANON_KEY') || DEFAULTS.SUPABASE_ANON_KEY;
  if (!/^[A-Za-z0-9._-]+$/.test(anonKey)) fail('ARDIL_SUPABASE_ANON_KEY has characters a public key never has');
  const chat = env('CHAT_ENDPOINT') || DEFAULTS.CHAT_ENDPOINT;
  httpUrl('ARDIL_CHAT_ENDPOINT', chat);
  // The image service sits beside the chat service unless told otherwise.
  const image = env('IMAGE_ENDPOINT') || chat.replace(/\/chat\/?$/, '') + '/image';
  httpUrl('ARDIL_IMAGE_ENDPOINT', image);
  const fontsRaw = env('FONTS_HOST') || DEFAULTS.FONTS_HOST;
  const imageEnabled = env('IMAGE_ENABLED');
  if (!['', '0', '1'].includes(imageEnabled)) fail(`ARDIL_IMAGE_ENABLED must be 1 or 0: ${imageEnabled}`);
  return {
    SUPABASE_URL: supabaseUrl.replace(/\/+$/, ''),
    SUPABASE_ANON_KEY: anonKey,
    CHAT_ENDPOINT: chat,
    IMAGE_ENDPOINT: image,
    CDN_HOST: origin('ARDIL_CDN_HOST', env('CDN_HOST') || DEFAULTS.CDN_HOST),
    FAVICON_HOST: origin('ARDIL_FAVICON_HOST', env('FAVICON_HOST') || DEFAULTS.FAVICON_HOST),
    FONTS_HOST: fontsRaw === 'none' ? '' : origin('ARDIL_FONTS_HOST', fontsRaw),
    IMAGE_ENABLED: imageEnabled === '1',
  };
}

function read(rel) {
  const file = path.join(root, rel);
  if (!existsSync(file)) fail(`missing source ${rel}`);
  return readFileSync(file, 'utf8');
}

/** A value placed inside the page script: a JSON string that cannot close the script element. */
function jsString(v) {
  return JSON.stringify(v).replace(/</g, '\\u003c').replace(/\u2028/g, '\\u2028').replace(/\u2029/g, '\\u2029');
}

function htmlAttr(v) {
  return String(v).replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

function integrity(lib) {
  const file = path.join(root, lib.dir, CLIENT_FILE);
  if (!existsSync(file)) fail(`client library ${lib.version} missing (${file}); run scripts/install-deps`);
  const pkg = JSON.parse(readFileSync(path.join(root, lib.dir, 'package.json'), 'utf8'));
  if (pkg.version !== lib.version) fail(`${lib.dir} is ${pkg.version}, expected ${lib.version}`);
  return 'sha384-' + createHash('sha384').update(readFileSync(file)).digest('base64');
}

function clientScripts(cdn) {
  const [main, fallback] = CLIENT_LIBS.map((lib) => ({
    src: `${cdn}/npm/@supabase/supabase-js@${lib.version}/${CLIENT_FILE}`,
    sri: integrity(lib),
  }));
  // The older copy is written in during parsing, so the page script still runs after it.
  const tag = `<script src="${htmlAttr(fallback.src)}" integrity="${fallback.sri}" crossorigin="anonymous"></script>`;
  return `<script src="${htmlAttr(main.src)}" integrity="${main.sri}" crossorigin="anonymous"></script>\n`
    + `<script>window.supabase||document.write(${JSON.stringify(tag).replace(/</g, '\\u003c')})</script>`;
}

function fontLinks(host) {
  if (!host) return '';
  const files = host === 'https://fonts.googleapis.com' ? 'https://fonts.gstatic.com' : host;
  // Loaded without blocking the first paint: text shows at once in the fallback fonts.
  return `<link rel="preconnect" href="${htmlAttr(host)}">\n`
    + `<link rel="preconnect" href="${htmlAttr(files)}" crossorigin>\n`
    + `<link rel="stylesheet" href="${htmlAttr(host + FONTS_CSS_PATH)}" media="print" onload="this.media='all'">`;
}

function minifyCss(css) {
  return css
    .replace(/\/\*[\s\S]*?\*\//g, '')
    .replace(/\s+/g, ' ')
    .replace(/\s*([{};])\s*/g, '$1')
    .replace(/;}/g, '}')
    .trim();
}

function minifyHtml(html) {
  return html.replace(/<!--[\s\S]*?-->/g, '').replace(/\n\s+/g, '\n').trim();
}

async function minifyJs(js) {
  const { minify } = await import('terser');
  // Top-level names stay as written: the page's functions are its public surface (tests, later parts).
  const r = await minify(js, { ecma: 2020, compress: { passes: 2 }, mangle: true, format: { comments: false } });
  return r.code;
}

/**
 * The page script as joined, before minifying: each file under a "// ---- path" line, the settings of the
 * environment in place of their tokens. The lint step checks this text.
 */
export function pageScript(s = settings()) {
  let script = SCRIPTS.map((f) => `// ---- ${f}\n${read(f)}\n`).join('');
  const tokens = {
    '@SUPABASE_URL@': s.SUPABASE_URL,
    '@SUPABASE_ANON_KEY@': s.SUPABASE_ANON_KEY,
    '@CHAT_ENDPOINT@': s.CHAT_ENDPOINT,
    '@IMAGE_ENDPOINT@': s.IMAGE_ENDPOINT,
    '@FAVICON_HOST@': s.FAVICON_HOST,
  };
  for (const [k, v] of Object.entries(tokens)) script = script.split(`'${k}'`).join(jsString(v));
  // The switch is written as false in CONFIG, so that the sources read as shipped.
  const imageSwitch = /^(\s*IMAGE_ENABLED: )false,$/m;
  if (!imageSwitch.test(script)) fail('CONFIG lacks the line "IMAGE_ENABLED: false,"');
  if (s.IMAGE_ENABLED) script = script.replace(imageSwitch, '$1true,');
  if (/'@[A-Z_]+@'/.test(script)) fail(`unknown setting token ${script.match(/'@[A-Z_]+@'/)[0]}`);
  return script;
}

async function build() {
  const { out, minify } = args();
  const s = settings();
  let script = pageScript(s);
  if (minify) script = await minifyJs(script);
  if (/<\/script/i.test(script)) fail('the page script contains "</script"');

  let style = STYLES.map(read).join('\n');
  let markup = MARKUP.map(read).join('\n');
  if (minify) { style = minifyCss(style); markup = minifyHtml(markup); }

  const pieces = {
    '<!-- @fonts -->': fontLinks(s.FONTS_HOST),
    '/* @style */': style,
    '<!-- @markup -->': markup,
    '<!-- @client -->': clientScripts(s.CDN_HOST),
    '/* @script */': script,
  };
  let page = read(TEMPLATE);
  for (const [k, v] of Object.entries(pieces)) {
    if (!page.includes(k)) fail(`${TEMPLATE} lacks ${k}`);
    page = page.split(k).join(v);
  }
  mkdirSync(out, { recursive: true });
  writeFileSync(path.join(out, 'index.html'), page);

  if (out !== path.join(root, 'web-original')) {
    for (const f of ['sw.js', 'manifest.json', 'logo.png']) copyFileSync(path.join(root, 'web-original', f), path.join(out, f));
  }
}

// Run as a program it builds; imported (by the lint step) it only lends its pieces.
if (process.argv[1] && import.meta.url === pathToFileURL(path.resolve(process.argv[1])).href) await build();
