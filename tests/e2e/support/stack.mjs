// The whole product for one browser test file: a real ardil-server on a free port with a fresh data
// directory, the page built for it (its origin as service address and client-library host, its public key),
// and a receiver for the message hook that captures the one-time codes the server sends.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { ROOT, startServer } from '../../support/server.mjs';
import { startHookReceiver } from '../../support/hook.mjs';

const run = promisify(execFile);
const BUILD_WEB = path.join(ROOT, 'scripts', 'build-web.mjs');

/**
 * Builds the page into `out`. `settings` are the ARDIL_* build settings (without the prefix); every other
 * ARDIL_* variable of this process is left out, so that a test gets exactly the page it asks for.
 */
export async function buildWeb(out, settings = {}) {
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('ARDIL_')));
  for (const [k, v] of Object.entries(settings)) env['ARDIL_' + k] = v;
  await run(process.execPath, [BUILD_WEB, '--out', out], { env });
  return path.join(out, 'index.html');
}

/**
 * Starts hook receiver, server and page. Options: env (server settings), configured (default true; false
 * builds the page with the unfilled placeholders), web (extra build settings), port (default: a free one).
 * Resolves to { url, origin, server, hook, webDir, nextCode(email), stop() }.
 */
export async function startStack(opts = {}) {
  const hook = await startHookReceiver();
  const webDir = mkdtempSync(path.join(tmpdir(), 'ardil-page-'));
  let server;
  try {
    server = await startServer({ web: webDir, port: opts.port, env: { ARDIL_EMAIL_HOOK_URL: hook.url, ARDIL_SMS_HOOK_URL: hook.url, ...(opts.env ?? {}) } });
    const settings = opts.configured === false ? {} : {
      SUPABASE_URL: server.origin,
      SUPABASE_ANON_KEY: server.anonKey,
      CDN_HOST: server.origin,
      CHAT_ENDPOINT: server.origin + '/chat',
      IMAGE_ENDPOINT: server.origin + '/image',
    };
    await buildWeb(webDir, { ...settings, ...(opts.web ?? {}) });
  } catch (err) {
    await server?.stop();
    await hook.close();
    rmSync(webDir, { recursive: true, force: true });
    throw err;
  }
  return {
    url: server.url,
    origin: server.origin,
    server,
    hook,
    webDir,
    /** The code of the next e-mail sent to `email` (sign-up confirmation, resend…). */
    async nextCode(email, timeoutMs = 10000) {
      const call = await hook.next((p) => p.json?.user?.email === email && p.json?.email_data?.token, timeoutMs);
      return call.json.email_data.token;
    },
    async stop() {
      await server.stop();
      await hook.close();
      rmSync(webDir, { recursive: true, force: true });
    },
  };
}

let seq = 0;
/** A unique address for one test. */
export function freshEmail(tag = 'u') {
  seq += 1;
  return `${tag}${Date.now().toString(36)}${seq}@example.com`;
}
