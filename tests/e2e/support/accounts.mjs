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

let phoneSeq = 0;
/** A fresh Spanish mobile: { typed: "+34 66x xxx xxx", digits: "3466xxxxxxx" (as the service stores it) }. */
export function freshPhone() {
  phoneSeq += 1;
  const digits = `3466${String(Date.now() % 1e5).padStart(5, '0')}${String(phoneSeq % 100).padStart(2, '0')}`;
  return { typed: `+${digits.slice(0, 2)} ${digits.slice(2, 5)} ${digits.slice(5, 8)} ${digits.slice(8)}`, digits };
}

/** From the landing view to the sign-in card's phone panel. */
export async function openPhonePanel(page, stack) {
  await page.goto(stack.url);
  await page.locator('.ld-cta [data-go="login"]').click();
  await page.click('#btn-phone');
  await page.locator('#phone-form').waitFor({ state: 'visible' });
}

/**
 * A new phone-only account signed in through the page: number, code from the hook, name step with `name`.
 * Resolves to { page, digits }.
 */
export async function signInNewPhoneUser(browser, stack, { name = 'Lucía', ...pageOpts } = {}) {
  const { typed, digits } = freshPhone();
  const page = await newPage(browser, pageOpts);
  await openPhonePanel(page, stack);
  await page.fill('#phone-number', typed);
  await page.click('#phone-submit');
  const sms = await stack.hook.next((p) => p.json?.sms?.phone === digits);
  await page.fill('#otp-code', sms.json.sms.otp);
  await page.click('#otp-submit');
  await page.locator('#name-form').waitFor({ state: 'visible' });
  await page.fill('#phone-name', name);
  await page.click('#name-submit');
  await page.locator('#app-view').waitFor({ state: 'visible' });
  return { page, digits };
}

/** A client library signed in as `email` (for seeding and checking rows as that user). */
export async function clientAs(stack, email, password = PASSWORD) {
  const client = createClient(stack.origin, stack.server.anonKey, { auth: { persistSession: false, autoRefreshToken: false } });
  const { error } = await client.auth.signInWithPassword({ email, password });
  if (error) throw error;
  return client;
}
