// Ardil IA service worker: keeps the last visited page for offline starts. Only page navigations of this
// origin are handled; every other request goes to the network untouched.
const CACHE = 'ardil-shell-v1';

self.addEventListener('install', () => self.skipWaiting());

self.addEventListener('activate', (e) => {
  e.waitUntil(
    caches.keys()
      .then((keys) => Promise.all(keys.filter((k) => k !== CACHE).map((k) => caches.delete(k))))
      .then(() => self.clients.claim())
  );
});

self.addEventListener('fetch', (e) => {
  const req = e.request;
  if (req.method !== 'GET' || new URL(req.url).origin !== self.location.origin) return;
  if (req.mode !== 'navigate') return;
  e.respondWith(
    fetch(req)
      .then((res) => {
        // Only a page replaces the kept one: an error page, a redirect or some other document (an API
        // answer opened in a tab) kept instead would be all an offline start could show. The write does
        // not hold up the answer, but the worker stays alive until it is done.
        if (res.ok && /^text\/html\b/i.test(res.headers.get('Content-Type') || '')) {
          const copy = res.clone();
          e.waitUntil(caches.open(CACHE).then((c) => c.put('./', copy)).catch(() => {}));
        }
        return res;
      })
      .catch(() => caches.match('./'))
  );
});
