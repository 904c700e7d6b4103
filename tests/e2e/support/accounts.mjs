// Accounts for browser tests: made directly through the client library (the way the page makes them),
// and the few steps through the page's own sign-in card that many tests share.
import { createClient } from '@supabase/supabase-js';
import { freshEmail } from './stack.mjs';
import { newPage } from './browser.mjs';

export const PASSWORD = 'clave-segura-123';

/**
 * Registers and confirms an account with e-mail and password on the stack's server (the confirmation code
 * comes from the hook receiver when the server asks for one). Resolves to the service's user record.
 */
export async function createUser(stack, { email, password = PASSWORD, name } = {}) {
  const client = createClient(stack.origin, stack.server.anonKey, { auth: { persistSession: false, autoRefreshToken: false } });
  const { data, error } = await client.auth.signUp({ email, password, options: { data: name ? { display_name: name } : {} } });
  if (error) throw error;
  if (data.session) return data.user;
  const token = await stack.nextCode(email);
  const v = await client.auth.verifyOtp({ email, token, type: 'signup' });
  if (v.error) throw v.error;
  return v.data.user;
}

/** From the landing view through "Iniciar sesión" and the card's form into the app. */
export async function signInThroughPage(page, stack, email, password = PASSWORD) {
  await page.goto(stack.url);
  await page.locator('#landing-view').waitFor({ state: 'visible' });
  await page.locator('.ld-cta [data-go="login"]').click();
  await page.fill('#auth-email', email);
  await page.fill('#auth-password', password);
  await page.click('#auth-submit');
  await page.locator('#app-view').waitFor({ state: 'visible' });
}

/**
 * A new account (display name `name`, address tagged `tag`) signed in through the page on a fresh page;
 * the other options go to newPage. Resolves to { page, email }.
 */
export async function signInNewUser(browser, stack, { tag = 'u', name, ...pageOpts } = {}) {
  const email = freshEmail(tag);
  await createUser(stack, { email, name });
  const page = await newPage(browser, pageOpts);
  await signInThroughPage(page, stack, email);
  return { page, email };
}

/** The text of the card's notice line once it shows. */
export async function noticeText(page) {
  const n = page.locator('#auth-notice');
  await n.waitFor({ state: 'visible' });
  return (await n.textContent()).trim();
}
