// The landing view: its timed entrance (CSS, restarted on every showing), the skip on a tap, the two ways
// into the sign-in card, and the star field drawn on its canvas while the view is shown and visible.
/* global $, setAuthMode, showPanel, applyConfigWarning */
/* exported showLanding, hideLanding, goAuth, Stars */

const STARS_MAX = 220;
const STARS_AREA_PER_STAR = 8000; // CSS pixels² per star
const STARS_MAX_PIXEL_RATIO = 2;

const Stars = (() => {
  const canvas = $('#ld-stars');
  const ctx = canvas.getContext('2d');
  const still = window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  let W = 0;
  let H = 0;
  let stars = [];
  let raf = 0;
  const rand = (a, b) => a + Math.random() * (b - a);

  function size() {
    const w = canvas.clientWidth;
    const h = canvas.clientHeight;
    if (!w || !h) return; // keep the previous stars
    W = w;
    H = h;
    const d = Math.min(window.devicePixelRatio || 1, STARS_MAX_PIXEL_RATIO);
    canvas.width = Math.round(W * d);
    canvas.height = Math.round(H * d);
    ctx.setTransform(d, 0, 0, d, 0, 0);
    const n = Math.min(STARS_MAX, Math.round((W * H) / STARS_AREA_PER_STAR));
    stars = Array.from({ length: n }, () => ({
      x: rand(0, W),
      y: rand(0, H),
      r: rand(0.3, 1.5),
      ph: rand(0, 6.28),
      sp: rand(0.0005, 0.0021),
      vx: rand(0.02, 0.14),
      vy: -rand(0.02, 0.12),
      hue: Math.random() < 0.3 ? 268 : 212,
    }));
  }

  function frame(t) {
    ctx.clearRect(0, 0, W, H);
    for (const s of stars) {
      if (!still) {
        s.x += s.vx;
        s.y += s.vy;
        if (s.x > W + 2) s.x = -2;
        if (s.y < -2) s.y = H + 2;
      }
      const a = 0.2 + 0.65 * (0.5 + 0.5 * Math.sin(t * s.sp + s.ph));
      ctx.fillStyle = `hsla(${s.hue}, 95%, 78%, ${a})`;
      ctx.beginPath();
      ctx.arc(s.x, s.y, s.r, 0, Math.PI * 2);
      ctx.fill();
    }
    raf = still ? 0 : requestAnimationFrame(frame);
  }

  function stop() {
    cancelAnimationFrame(raf);
    raf = 0;
  }

  function start() {
    stop();
    size();
    raf = requestAnimationFrame(frame);
  }

  return { start, stop, get count() { return stars.length; }, get running() { return raf !== 0; } };
})();

const landing = $('#landing-view');

function showLanding() {
  $('#auth-view').hidden = true;
  landing.hidden = false;
  landing.classList.remove('play', 'done');
  void landing.offsetWidth; // restart the entrance from its first frame
  landing.classList.add('play');
  Stars.start();
}

function hideLanding() {
  landing.hidden = true;
  Stars.stop();
}

function goAuth(mode) {
  hideLanding();
  $('#auth-view').hidden = false;
  setAuthMode(mode);
  showPanel('main');
  applyConfigWarning();
  $('#auth-email').focus({ preventScroll: true });
}

landing.addEventListener('click', (e) => {
  const b = e.target.closest('[data-go]');
  if (b && landing.contains(b)) goAuth(b.dataset.go);
});
landing.addEventListener('pointerdown', (e) => {
  if (!e.target.closest('button')) landing.classList.add('done');
});
window.addEventListener('resize', () => {
  if (!landing.hidden) Stars.start();
});
document.addEventListener('visibilitychange', () => {
  if (landing.hidden) return;
  if (document.hidden) Stars.stop();
  else Stars.start();
});
