// The "Cuenta" pane of the settings dialog: who is signed in and how, the display name, the e-mail address
// (changed once the service's confirmation is opened), creating or changing the password after the current
// one is checked again, and signing out.
/* global $, sb, user:writable, profile, setMsg, authError, logout, closeSettings */
/* exported fillAccount, authProviders, phoneText */

const PROVIDER_LABELS = { email: 'Correo y contraseña', google: 'Google', phone: 'Teléfono' };
const ACC_NAME_MIN = 2;
const ACC_PASSWORD_MIN = 6;
const EMAIL_RE = /^\S+@\S+\.\S+$/;
const WRONG_CURRENT = 'La contraseña actual no es correcta.';

function authProviders() {
  const md = (user && user.app_metadata) || {};
  if (Array.isArray(md.providers)) return md.providers;
  return md.provider ? [md.provider] : [];
}

function phoneText(u) {
  const p = u && u.phone ? String(u.phone).replace(/^\+/, '') : '';
  return p ? '+' + p : '';
}

function hasPassword() {
  return authProviders().includes('email');
}

function fillAccount() {
  const name = String((profile && profile.display_name) || '').trim() || $('#user-name').textContent.trim() || 'Usuario';
  const phone = phoneText(user);
  $('#acc-avatar').textContent = ([...name][0] || 'U').toUpperCase();
  $('#acc-name-title').textContent = name;
  $('#acc-email-title').textContent = (user && user.email) || phone;
  $('#set-name').value = name;
  $('#set-email').value = (user && user.email) || '';
  $('#row-phone').hidden = !phone;
  $('#set-phone').textContent = phone;
  const labels = authProviders().map((p) => PROVIDER_LABELS[p] || p);
  $('#acc-provider').textContent = labels.length ? labels.join(', ') : '—';
  const withPassword = hasPassword();
  $('#pw-current-field').hidden = !withPassword;
  $('#pw-title').textContent = withPassword ? 'Cambiar contraseña' : 'Crear contraseña';
}

async function saveAccountName(form) {
  const msg = $('#msg-name');
  const name = $('#set-name').value.trim();
  if (name.length < ACC_NAME_MIN) { setMsg(msg, 'Escribe un nombre de al menos 2 caracteres.'); return; }
  const btn = form.querySelector('button[type="submit"]');
  btn.disabled = true;
  setMsg(msg, '');
  try {
    const { data, error } = await sb.auth.updateUser({ data: { display_name: name } });
    if (error) throw error;
    if (data && data.user) user = data.user;
    await sb.from('profiles').update({ display_name: name }).eq('id', user.id);
    if (profile) profile.display_name = name;
    $('#user-name').textContent = name;
    $('#user-avatar').textContent = ([...name][0] || 'U').toUpperCase();
    fillAccount();
    setMsg(msg, 'Nombre actualizado.', 'ok');
  } catch (err) {
    setMsg(msg, authError(err));
  } finally {
    btn.disabled = false;
  }
}

async function changeEmail(form) {
  const msg = $('#msg-email');
  const email = $('#set-email').value.trim();
  if (!EMAIL_RE.test(email)) { setMsg(msg, 'Escribe un correo válido.'); return; }
  if (user.email && email.toLowerCase() === user.email.toLowerCase()) {
    setMsg(msg, 'Ese ya es tu correo actual.', 'warn');
    return;
  }
  const btn = form.querySelector('button[type="submit"]');
  btn.disabled = true;
  setMsg(msg, '');
  try {
    const { error } = await sb.auth.updateUser({ email });
    if (error) throw error;
    setMsg(msg, 'Te hemos enviado un correo de confirmación. Abre el enlace para completar el cambio.', 'ok');
  } catch (err) {
    setMsg(msg, authError(err));
  } finally {
    btn.disabled = false;
  }
}

async function savePassword(form) {
  const msg = $('#msg-pw');
  const current = $('#pw-current').value;
  const next = $('#pw-new').value;
  const again = $('#pw-new2').value;
  const withPassword = hasPassword();
  const problem = (withPassword && !current && 'Escribe tu contraseña actual.')
    || (next.length < ACC_PASSWORD_MIN && 'La nueva contraseña debe tener al menos 6 caracteres.')
    || (next !== again && 'Las contraseñas nuevas no coinciden.')
    || (withPassword && next === current && 'La nueva contraseña debe ser distinta de la actual.');
  if (problem) { setMsg(msg, problem); return; }
  const btn = form.querySelector('button[type="submit"]');
  btn.disabled = true;
  setMsg(msg, '');
  let wrongCurrent = false;
  try {
    if (withPassword && user.email) {
      const check = await sb.auth.signInWithPassword({ email: user.email, password: current });
      if (check.error) { wrongCurrent = true; throw check.error; }
    }
    const { error } = await sb.auth.updateUser({ password: next });
    if (error) throw error;
    const { data } = await sb.auth.getUser();
    if (data && data.user) user = data.user;
    for (const id of ['pw-current', 'pw-new', 'pw-new2']) document.getElementById(id).value = '';
    fillAccount();
    setMsg(msg, 'Contraseña actualizada.', 'ok');
  } catch (err) {
    setMsg(msg, wrongCurrent ? WRONG_CURRENT : authError(err));
  } finally {
    btn.disabled = false;
  }
}

const accountForms = {
  'form-name': saveAccountName,
  'form-email': changeEmail,
  'form-pw': savePassword,
};

const accountPane = $('#pane-account');
accountPane.addEventListener('submit', (e) => {
  e.preventDefault();
  const run = accountForms[e.target.id];
  if (run && sb && user) run(e.target);
});
$('#set-logout').addEventListener('click', () => {
  closeSettings();
  logout();
});
