// The Debian package of ardil-desktop, built and installed the way a user's machine would take it. Run by
// ctest (under a session bus of its own; the window gets a display of its own):
//   node package.mjs --cpack-config build/CPackConfig.cmake --app-id ID --desktop-id NAME --x11 BIN --screenshots DIR
// cpack builds the package into a scratch folder; dpkg installs it into a scratch root whose package
// database is a copy of this machine's, so its declared dependencies must really be met (nothing of the
// host is touched: another root, another database, no log). The installed desktop entry and metainfo pass
// their validators, every file is where launchers look for it, and the program the desktop entry starts
// shows its window with the class the entry names.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, readSync, closeSync, readdirSync,
  rmSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { arg, sleep, until } from '../smoke/webdriver_session.mjs';

const cpackConfig = arg('cpack-config');
const appId = arg('app-id');
const desktopId = arg('desktop-id');
const x11 = arg('x11');
const screenshots = arg('screenshots');

const run = (cmd, args, opts = {}) => execFileSync(cmd, args, { encoding: 'utf8', maxBuffer: 1 << 26, ...opts });

// What a launcher, an icon theme and a software centre each look for.
const EXPECTED_FILES = [
  'usr/bin/ardil-desktop',
  `usr/share/applications/${desktopId}.desktop`,
  `usr/share/metainfo/${appId}.metainfo.xml`,
  ...['32x32', '128x128', '256x256', '512x512'].map((s) => `usr/share/icons/hicolor/${s}/apps/${desktopId}.png`),
  `usr/share/icons/hicolor/scalable/apps/${desktopId}.svg`,
].sort();

const scratch = mkdtempSync(path.join(os.tmpdir(), 'ardil-package-'));
const root = path.join(scratch, 'root');
let deb;

// The [Desktop Entry] group of a desktop file as key → value.
function desktopEntry(file) {
  const entry = {};
  let inGroup = false;
  for (const line of readFileSync(file, 'utf8').split('\n')) {
    if (line.startsWith('[')) inGroup = line === '[Desktop Entry]';
    else if (inGroup && line.includes('=') && !line.startsWith('#')) {
      const i = line.indexOf('=');
      entry[line.slice(0, i)] = line.slice(i + 1);
    }
  }
  return entry;
}

// A display of its own for the window, started only once the package is installed: Xvfb picks a free
// number itself (-displayfd), and with no cookie file there is nothing on disk for the long packaging
// steps before it to outlive.
async function startDisplay() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1200x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'inherit', 'pipe'] });
  let number = '';
  await new Promise((resolve, reject) => {
    xvfb.stdio[3].on('data', (c) => { number += c; if (number.includes('\n')) resolve(); });
    xvfb.on('exit', (code) => reject(new Error(`Xvfb ended with status ${code}`)));
  });
  return { name: `:${number.trim()}`, stop: () => xvfb.kill() };
}

function pngSize(file) {
  const fd = openSync(file, 'r');
  const head = Buffer.alloc(24);
  readSync(fd, head, 0, 24, 0);
  closeSync(fd);
  assert.equal(head.toString('latin1', 12, 16), 'IHDR', `${file} is a PNG`);
  return `${head.readUInt32BE(16)}x${head.readUInt32BE(20)}`;
}

before(() => {
  const out = path.join(scratch, 'out');
  run('cpack', ['-G', 'DEB', '--config', cpackConfig, '-B', out], { stdio: ['ignore', 'pipe', 'inherit'] });
  const debs = readdirSync(out).filter((f) => f.endsWith('.deb'));
  assert.equal(debs.length, 1, `one package built: ${debs}`);
  deb = path.join(out, debs[0]);

  const admin = path.join(root, 'var/lib/dpkg');
  for (const dir of ['updates', 'info', 'triggers']) mkdirSync(path.join(admin, dir), { recursive: true });
  copyFileSync('/var/lib/dpkg/status', path.join(admin, 'status'));
  // The copied database lists the host's packages without their file lists, which dpkg warns about
  // for each; its words are shown only when the installation fails (they are in the thrown error).
  run('dpkg', ['--root', root, '--log=/dev/null', '--force-not-root', '--install', deb]);
});
after(() => rmSync(scratch, { recursive: true, force: true }));

test('the package is ardil-desktop for this machine, with its libraries declared', () => {
  const field = (name) => run('dpkg-deb', ['--field', deb, name]).trim();
  assert.equal(field('Package'), 'ardil-desktop');
  assert.equal(field('Version'), '0.1.0');
  assert.equal(field('Architecture'), run('dpkg', ['--print-architecture']).trim());
  assert.match(field('Maintainer'), /^.+ <[^@\s]+@[^@\s]+>$/);
  const depends = new Set(field('Depends').split(',').map((d) => d.trim().split(/[\s:]/)[0]));

  // Every library the installed program links directly must come from a package it depends on.
  const bin = path.join(root, 'usr/bin/ardil-desktop');
  const needed = [...run('readelf', ['-d', bin]).matchAll(/\(NEEDED\)\s+Shared library: \[(.+)\]/g)].map((m) => m[1]);
  assert.ok(needed.some((l) => l.startsWith('libwebkit2gtk-4.1')), `links WebKitGTK: ${needed}`);
  let owners = '';
  try {
    owners = run('dpkg-query', ['--search', ...needed.map((l) => `*/${l}`)]);
  } catch (e) {
    owners = e.stdout;  // a library no package owns is reported below as missing
  }
  for (const lib of needed) {
    const line = owners.split('\n').find((l) => l.endsWith(`/${lib}`));
    assert.ok(line, `a package owns ${lib}`);
    const pkgs = line.slice(0, line.lastIndexOf(': ')).split(',').map((p) => p.trim().split(':')[0]);
    assert.ok(pkgs.some((p) => depends.has(p)), `${lib} (from ${pkgs}) is among the dependencies: ${[...depends]}`);
  }
});

test('it installs exactly the program, its desktop entry, icons and metainfo', () => {
  const listed = run('dpkg-query', ['--admindir', path.join(root, 'var/lib/dpkg'), '--listfiles', 'ardil-desktop'])
    .split('\n').filter(Boolean).map((p) => p.replace(/^\//, ''));
  const files = listed.filter((p) => statSync(path.join(root, p)).isFile()).sort();
  assert.deepEqual(files, EXPECTED_FILES);
});

// A validator's verdict: its report becomes the failure message.
function validate(cmd, args) {
  try {
    run(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  } catch (e) {
    assert.fail(`${cmd} ${args.join(' ')} failed:\n${e.stdout}${e.stderr}`);
  }
}

test('the desktop entry and the metainfo pass their validators', () => {
  validate('desktop-file-validate', [path.join(root, `usr/share/applications/${desktopId}.desktop`)]);
  validate('appstreamcli', ['validate', '--no-net', '--no-color', path.join(root, `usr/share/metainfo/${appId}.metainfo.xml`)]);
  // The installed tree as a software centre reads it: the metainfo's launchable entry is there.
  validate('appstreamcli', ['validate-tree', '--no-net', '--no-color', root]);
});

test('the desktop entry, metainfo and icons name one another', () => {
  const entry = desktopEntry(path.join(root, `usr/share/applications/${desktopId}.desktop`));
  assert.equal(entry.Name, 'Ardil AI');
  assert.equal(entry.Type, 'Application');
  assert.equal(entry.Icon, desktopId);
  assert.equal(entry.Terminal, 'false');
  assert.ok(entry.Comment, 'a comment');
  assert.match(entry.Categories, /(^|;)Network;/);

  const metainfo = readFileSync(path.join(root, `usr/share/metainfo/${appId}.metainfo.xml`), 'utf8');
  assert.match(metainfo, new RegExp(`<id>${appId}</id>`));
  assert.match(metainfo, new RegExp(`<launchable type="desktop-id">${desktopId}\\.desktop</launchable>`));
  assert.match(metainfo, /<release version="0\.1\.0" date="\d{4}-\d\d-\d\d"/);
  // The screenshot to publish is the one the metainfo names, at the size it states.
  const shot = metainfo.match(/<screenshot type="default">[\s\S]*?<image [^>]*width="(\d+)" height="(\d+)"[^>]*>(https:\/\/[^<]+)<\/image>/);
  assert.ok(shot, 'a default screenshot with its size and an https address');
  assert.equal(pngSize(path.join(screenshots, path.basename(new URL(shot[3]).pathname))), `${shot[1]}x${shot[2]}`);
  assert.match(metainfo, /<summary xml:lang="es">/);

  for (const size of ['32x32', '128x128', '256x256', '512x512']) {
    assert.equal(pngSize(path.join(root, `usr/share/icons/hicolor/${size}/apps/${desktopId}.png`)), size,
      `the ${size} icon is that size`);
  }
});

// Whether a process still runs with this home as its cache: the program's web and network processes end
// on their own after it, and may still be starting (and writing there) when its window closes.
function runsIn(home) {
  const mark = `XDG_CACHE_HOME=${path.join(home, 'cache')}\0`;
  return readdirSync('/proc').some((pid) => {
    if (!/^\d+$/.test(pid)) return false;
    try { return readFileSync(`/proc/${pid}/environ`, 'latin1').includes(mark); } catch { return false; }
  });
}

test('the installed program starts from its desktop entry and shows its window', async () => {
  const entry = desktopEntry(path.join(root, `usr/share/applications/${desktopId}.desktop`));
  const [command, ...args] = entry.Exec.split(' ').filter((a) => !/^%[fFuUick]$/.test(a));
  const program = path.join(root, 'usr/bin', command);
  assert.ok(existsSync(program), `Exec names the installed program: ${entry.Exec}`);

  const display = await startDisplay();
  const home = path.join(scratch, 'home');
  const env = {
    ...process.env,
    DISPLAY: display.name,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    NO_AT_BRIDGE: '1',
    MESA_SHADER_CACHE_DISABLE: 'true',
  };
  const child = spawn(program, args, { env, stdio: ['ignore', 'inherit', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  try {
    const windowClass = await until('the window "Ardil AI"', () => {
      try { return run(x11, ['class', 'Ardil AI'], { env, stdio: ['ignore', 'pipe', 'ignore'] }).trim(); }
      catch { return null; }
    }, 60000);
    // Docks pair the window with the entry by its class, or by its instance (on Wayland, its app id, taken
    // from the same program name) being the entry's own name.
    const [instance, wmClass] = windowClass.split(' ');
    assert.equal(wmClass, entry.StartupWMClass, 'the window has the class its desktop entry names');
    assert.equal(instance, desktopId, 'the window is named after its desktop entry');
    assert.notEqual(run(x11, ['icon', 'Ardil AI'], { env }).trim(), 'none', 'the window has its icon');
    run(x11, ['close', 'Ardil AI'], { env });
    const end = await Promise.race([exited, sleep(20000).then(() => null)]);
    assert.deepEqual(end, { code: 0, signal: null }, 'the program ends when its window is closed');
  } finally {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    display.stop();
    await until('the program\'s other processes to end', () => !runsIn(home), 30000);
  }
});
