// Phone sign-in: the number typed in the phone panel, its normal form, the code request (WhatsApp only,
// through the service's message hook) with its 60-second cooldown remembered in memory and in the tab's
// session storage, the sentences for every way the request can fail, and the name step of a new account.
/* global $, sb, namePending:writable, showNotice, showOtpStep, authError, enterApp */
/* exported normalizePhone, otpOptions, markOtpSent, otpCooldownLeft, sendPhoneCode, saveName */

const OTP_COOLDOWN_S = 60;
const OTP_SENT_KEY = 'ardil.otpSent.';
const NAME_MIN = 2;

const otpSentMem = new Map();

const PHONE_INVALID = 'Escribe tu número con prefijo internacional, por ejemplo +34612345678.';

/** Any typed text → "+" and 8 to 15 digits, or null. Nine Spanish digits without prefix get "+34". */
function normalizePhone(raw) {
  let p = String(raw ?? '').trim().replace(/[\s().-]/g, '');
  if (p.startsWith('00')) p = '+' + p.slice(2);
  if (!p.startsWith('+')) {
    if (!/^[6-9]\d{8}$/.test(p)) return null;
    p = '+34' + p;
  }
  return /^\+[1-9]\d{7,14}$/.test(p) ? p : null;
}

/** The code request: the number alone; the service's hook decides the channel (WhatsApp). */
function otpOptions(phone) {
  return { phone };
}

function markOtpSent(phone) {
  const now = Date.now();
  otpSentMem.set(phone, now);
  try { sessionStorage.setItem(OTP_SENT_KEY + phone, String(now)); } catch { /* memory alone */ }
}

function otpCooldownLeft(phone) {
  let stored = 0;
  try { stored = Number(sessionStorage.getItem(OTP_SENT_KEY + phone)); } catch { /* memory alone */ }
  const mem = Number(otpSentMem.get(phone));
  const t = Math.max(Number.isFinite(mem) ? mem : 0, Number.isFinite(stored) ? stored : 0);
  return Math.max(0, Math.ceil(OTP_COOLDOWN_S - (Date.now() - t) / 1000));
}

function codeAlreadySent(phone, seconds) {
  showOtpStep('phone', phone, seconds);
  showNotice(`Ya te enviamos un código por WhatsApp hace un momento. Escríbelo aquí o espera ${seconds} s para pedir otro.`, 'ok');
}

// The failures of a code request, first match wins: (code, status, lower-cased message) → sentence.
const PHONE_ERRORS = [
  [(c, st, m) => c === 'over_sms_send_rate_limit' || c === 'over_request_rate_limit' || st === 429 || /rate limit|too many requests/.test(m),
    'Supabase ha alcanzado su límite de envíos de códigos (límite del proyecto, no de tu número). Espera un rato o súbelo en Supabase → Authentication → Rate Limits.'],
  [(c, st, m) => c.startsWith('hook_timeout') || /hook requires more than|timed? ?out/.test(m),
    'El servidor que envía el WhatsApp tardó demasiado en responder (si está en Render, puede estar dormido). Espera 30 s e inténtalo otra vez.'],
  [(c, st, m) => c.startsWith('hook_') || /error running hook|hook/.test(m),
    'El Send SMS Hook de Supabase falló al enviar el WhatsApp. Revisa los logs de tu servidor del hook y de Supabase (Logs → Auth).'],
  [(c, st, m) => c === 'phone_provider_disabled' || c === 'sms_send_failed' || /provider|unsupported phone|disabled/.test(m),
    'El acceso con teléfono no está activado o el proveedor no pudo enviar (Supabase → Authentication → Providers → Phone).'],
  [(c, st, m) => c === 'validation_failed' || c === 'invalid_phone' || /invalid.*phone|phone.*invalid/.test(m),
    'El número no es válido. Escríbelo con prefijo, por ejemplo +34612345678.'],
  [(c, st, m) => /failed to fetch|network/.test(m),
    'No se pudo conectar con Supabase. Revisa tu conexión.'],
];

/** The notice for a failed request: the sentence and, for the operator, "  [code · status · message]". */
function phoneErrorText(err) {
  const raw = String((err && (err.message || err.error_description)) || '').trim();
  const m = raw.toLowerCase();
  const c = String((err && (err.code || err.error_code)) || '').toLowerCase();
  const st = err && err.status;
  const rule = PHONE_ERRORS.find(([test]) => test(c, st, m));
  const sentence = rule ? rule[1] : authError(err);
  const detail = [c, st, raw].filter((v) => v !== undefined && v !== null && String(v) !== '').join(' · ');
  return detail ? `${sentence}  [${detail}]` : sentence;
}

async function sendPhoneCode() {
  if (!sb) return;
  const phone = normalizePhone($('#phone-number').value);
  if (!phone) { showNotice(PHONE_INVALID); return; }
  const left = otpCooldownLeft(phone);
  if (left > 0) { codeAlreadySent(phone, left); return; }
  const btn = $('#phone-submit');
  btn.disabled = true;
  showNotice();
  try {
    const { error } = await sb.auth.signInWithOtp(otpOptions(phone));
    if (error) throw error;
    markOtpSent(phone);
    showOtpStep('phone', phone, OTP_COOLDOWN_S);
  } catch (err) {
    console.error('[teléfono] signInWithOtp:', err);
    const raw = String((err && (err.message || err.error_description)) || '').trim();
    const wait = raw.toLowerCase().match(/only request[^0-9]*(\d+)\s*second/);
    if (wait) {
      // A code sent moments ago is still on its way: the step opens for it instead of an error.
      const n = Math.min(OTP_COOLDOWN_S, Math.max(1, Number(wait[1])));
      markOtpSent(phone);
      codeAlreadySent(phone, n);
    } else {
      showNotice(phoneErrorText(err));
    }
  } finally {
    btn.disabled = false;
  }
}

async function saveName() {
  if (!sb || !namePending) return;
  const name = $('#phone-name').value.trim();
  if (name.length < NAME_MIN) { showNotice('Escribe tu nombre.'); return; }
  const btn = $('#name-submit');
  btn.disabled = true;
  showNotice();
  try {
    const { data, error } = await sb.auth.updateUser({ data: { display_name: name } });
    if (error) throw error;
    const session = { ...namePending, user: (data && data.user) || namePending.user };
    await sb.from('profiles').update({ display_name: name }).eq('id', session.user.id);
    namePending = null;
    enterApp(session);
  } catch (err) {
    showNotice(authError(err));
  } finally {
    btn.disabled = false;
  }
}
