// A fake default handler for http and https links (and folders), installed in a throwaway home through
// XDG_CONFIG_HOME and XDG_DATA_HOME: every address the system hands it is appended to a file, so a test can
// see which links the window passed to the desktop.
import { mkdirSync, writeFileSync, readFileSync, existsSync, chmodSync } from 'node:fs';
import path from 'node:path';

/**
 * Installs the handler under `home` (its data/ and config/ folders). Returns { env, openedUrls() }: the
 * XDG settings that make it the default, and the addresses it has been handed so far, in order.
 */
export function installFakeHandler(home) {
  const opened = path.join(home, 'opened.txt');
  const handler = path.join(home, 'fake-browser');
  writeFileSync(handler, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(handler, 0o755);
  mkdirSync(path.join(home, 'data/applications'), { recursive: true });
  mkdirSync(path.join(home, 'config'), { recursive: true });
  writeFileSync(path.join(home, 'data/applications/ardil-fake-browser.desktop'), [
    '[Desktop Entry]', 'Type=Application', 'Name=Fake browser', `Exec=${handler} %u`,
    'MimeType=x-scheme-handler/http;x-scheme-handler/https;inode/directory;', 'NoDisplay=true', '',
  ].join('\n'));
  writeFileSync(path.join(home, 'config/mimeapps.list'), [
    '[Default Applications]', 'x-scheme-handler/http=ardil-fake-browser.desktop',
    'x-scheme-handler/https=ardil-fake-browser.desktop', 'inode/directory=ardil-fake-browser.desktop', '',
  ].join('\n'));
  return {
    env: { XDG_CONFIG_HOME: path.join(home, 'config'), XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CACHE_HOME: path.join(home, 'cache') },
    openedUrls: () => (existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []),
  };
}
