// The sign-in card's main panel and code step: e-mail registration and sign-in, Google, the one-time-code
// step with its resend countdown, the notice line and the Spanish sentences for the service's errors.
// A successful sign-in never opens the app here: the client's session event does (boot.js).
/* global $, sb, CONFIG, showPanel, showLanding, otpOptions, markOtpSent, cancelName, sendPhoneCode, saveName,
   passkeySignIn */
/* exported setAuthMode, showNotice, authError, showOtpStep, startResendCooldown, stopResendCooldown,
   syncPhoneButton, pending */

const OTP_MIN_DIGITS = 6;
const RESEND_COOLDOWN_S = 60;

let authMode = 'login';
let pending = null; // the code step's target: { kind: "email" | "phone", value }
let resendTimer = null;

// The service's English messages, by what they contain, and the sentence shown for each.
const AUTH_ERRORS = [
  [['invalid login'], 'Correo o contraseña incorrectos.'],
  [['already registered'], 'Ya existe una cuenta con ese correo.'],
  [['not confirmed'], 'Confirma tu correo antes de iniciar sesión. Revisa tu bandeja de entrada.'],
  [['at least'], 'La contraseña debe tener al menos 6 caracteres.'],
  [['rate limit', 'too many'], 'Demasiados intentos. Espera un momento y vuelve a probar.'],
  [['valid email', 'invalid email'], 'Escribe un correo válido.'],
  [['failed to fetch', 'network'], 'No se pudo conectar con Supabase. Revisa tu conexión.'],
];

function errorText(err) {
  return String((err && err.message) || '').toLowerCase();
}

function authError(err) {
  const m = errorText(err);
  for (const [needles, sentence] of AUTH_ERRORS) if (needles.some((n) => m.includes(n))) return sentence;
  return (err && err.message) || 'No se pudo completar la acción.';
}

function showNotice(text, kind = 'error') {
  const el = $('#auth-notice');
  if (!text) { el.hidden = true; el.textContent = ''; return; }
  el.className = 'notice ' + kind;
  el.textContent = text;
  el.hidden = false;
}

function setAuthMode(mode) {
  authMode = mode;
  const reg = mode === 'register';
  $('#tab-login').setAttribute('aria-selected', String(!reg));
  $('#tab-register').setAttribute('aria-selected', String(reg));
  $('#name-field').hidden = !reg;
  $('#auth-title').textContent = reg ? 'Crea tu cuenta en Ardil IA' : 'Inicia sesión en Ardil IA';
  $('#auth-submit').textContent = reg ? 'Crear cuenta' : 'Iniciar sesión';
  $('#auth-password').setAttribute('autocomplete', reg ? 'new-password' : 'current-password');
  showNotice();
}

function syncPhoneButton() {
  $('#phone-soon').hidden = CONFIG.PHONE_ENABLED;
  $('#btn-phone').disabled = !CONFIG.PHONE_ENABLED;
}

/** Where Google and the confirmation e-mail send the user back: this page, without query or fragment. */
function returnAddress() {
  return location.origin + location.pathname;
}

async function submitAuth() {
  if (!sb) return;
  const email = $('#auth-email').value.trim();
  const password = $('#auth-password').value;
  const name = $('#auth-name').value.trim();
  if (!email || !password) { showNotice('Escribe tu correo y tu contraseña.'); return; }
  if (authMode === 'register' && password.length < 6) {
    showNotice('La contraseña debe tener al menos 6 caracteres.');
    return;
  }
  const btn = $('#auth-submit');
  btn.disabled = true;
  showNotice();
  try {
    if (authMode === 'login') {
      const { error } = await sb.auth.signInWithPassword({ email, password });
      if (error) throw error;
    } else {
      const { data, error } = await sb.auth.signUp({
        email,
        password,
        options: { data: { display_name: name || email.split('@')[0] }, emailRedirectTo: returnAddress() },
      });
      if (error) throw error;
      // An existing address answers with a user that has no identities instead of an error.
      const ids = data && data.user && data.user.identities;
      if (Array.isArray(ids) && ids.length === 0) throw new Error('User already registered');
      if (!data || !data.session) showOtpStep('email', email);
    }
  } catch (err) {
    showNotice(authError(err));
  } finally {
    btn.disabled = false;
  }
}

async function signInWithGoogle() {
  if (!sb) return;
  const btn = $('#btn-google');
  btn.disabled = true;
  showNotice();
  try {
    const { error } = await sb.auth.signInWithOAuth({ provider: 'google', options: { redirectTo: returnAddress() } });
    if (error) throw error;
    // The browser is leaving for Google; the button stays disabled (showAuth enables it again).
  } catch (err) {
    btn.disabled = false;
    const m = errorText(err);
    showNotice(m.includes('not enabled') || m.includes('unsupported provider')
      ? 'El inicio de sesión con Google no está activado en Supabase.'
      : authError(err));
  }
}

const OTP_TEXTS = {
  phone: {
    title: 'Verifica tu teléfono',
    sub: (v) => `Introduce el código que te hemos enviado por WhatsApp al ${v}.`,
    submit: 'Verificar teléfono',
    back: 'Cambiar número',
  },
  email: {
    title: 'Verifica tu correo',
    sub: (v) => `Introduce el código que hemos enviado a ${v}.`,
    submit: 'Verificar correo',
    back: 'Cambiar correo',
  },
};

function showOtpStep(kind, value, cooldown = RESEND_COOLDOWN_S) {
  pending = { kind, value };
  showPanel('otp');
  const t = OTP_TEXTS[kind];
  $('#auth-title').textContent = t.title;
  $('#auth-sub').textContent = t.sub(value);
  $('#otp-submit').textContent = t.submit;
  $('#otp-back').textContent = t.back;
  $('#otp-code').value = '';
  startResendCooldown(cooldown);
  $('#otp-code').focus();
}

function stopResendCooldown() {
  clearInterval(resendTimer);
  resendTimer = null;
}

function startResendCooldown(sec) {
  stopResendCooldown();
  const btn = $('#otp-resend');
  btn.disabled = true;
  let left = sec;
  const tick = () => {
    if (left > 0) {
      btn.textContent = `Reenviar código (${left}s)`;
      left -= 1;
    } else {
      stopResendCooldown();
      btn.disabled = false;
      btn.textContent = 'Reenviar código';
    }
  };
  resendTimer = setInterval(tick, 1000);
  tick();
}

async function submitOtp() {
  if (!sb || !pending) return;
  const token = $('#otp-code').value.trim();
  if (token.length < OTP_MIN_DIGITS) { showNotice('Escribe el código completo que te llegó.'); return; }
  const btn = $('#otp-submit');
  btn.disabled = true;
  showNotice();
  try {
    const { kind, value } = pending;
    const { error } = await sb.auth.verifyOtp(kind === 'phone'
      ? { phone: value, token, type: 'sms' }
      : { email: value, token, type: 'signup' });
    if (error) throw error;
  } catch (err) {
    const m = errorText(err);
    showNotice(m.includes('expired') || m.includes('invalid')
      ? 'El código no es válido o ha caducado. Pide uno nuevo.'
      : authError(err));
  } finally {
    btn.disabled = false;
  }
}

async function resendCode() {
  if (!sb || !pending) return;
  const target = pending;
  showNotice();
  try {
    const { error } = target.kind === 'phone'
      ? await sb.auth.signInWithOtp(otpOptions(target.value))
      : await sb.auth.resend({ type: 'signup', email: target.value });
    if (error) throw error;
    if (target.kind === 'phone') markOtpSent(target.value);
    if (pending !== target) return; // the user has left the code step meanwhile
    showNotice('Te hemos enviado un nuevo código.', 'ok');
    startResendCooldown(RESEND_COOLDOWN_S);
  } catch (err) {
    if (pending === target) showNotice(authError(err));
  }
}

function leaveOtpStep() {
  const kind = pending && pending.kind;
  pending = null;
  if (kind === 'phone') {
    showPanel('phone');
  } else {
    showPanel('main');
    setAuthMode('register');
  }
}

// One click handler for the whole card, by the id of the button pressed.
const cardActions = {
  'tab-login': () => setAuthMode('login'),
  'tab-register': () => setAuthMode('register'),
  'btn-google': signInWithGoogle,
  'btn-passkey': passkeySignIn,
  'btn-phone': () => showPanel('phone'),
  'phone-back': () => showPanel('main'),
  'otp-resend': resendCode,
  'otp-back': leaveOtpStep,
  'name-cancel': cancelName,
  'auth-home': () => {
    stopResendCooldown();
    showNotice();
    showLanding();
  },
};
// Submits, by form.
const cardForms = {
  'auth-form': submitAuth,
  'otp-form': submitOtp,
  'phone-form': sendPhoneCode,
  'name-form': saveName,
};

const card = $('#auth-view');
card.addEventListener('click', (e) => {
  const b = e.target.closest('button[id]');
  if (!b || !card.contains(b) || b.disabled || !cardActions[b.id]) return;
  cardActions[b.id]();
});
card.addEventListener('submit', (e) => {
  e.preventDefault();
  const run = cardForms[e.target.id];
  if (run) run();
});
card.addEventListener('input', (e) => {
  if (e.target.id === 'otp-code') e.target.value = e.target.value.replace(/\D+/g, '');
});

syncPhoneButton();
