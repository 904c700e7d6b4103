// What the page looks like before anything can be painted: a recorder to run first in the page (as an init
// script, or at the top of the head) that keeps the root's theme attributes at the moment <body> appears.
// The page reads them back from window.__atBody.

/** Records the root's attributes at the moment <body> is created, before anything can be painted. */
export function recordRootAtBody() {
  new MutationObserver((_, obs) => {
    if (!document.body) return;
    const r = document.documentElement;
    window.__atBody = { theme: r.getAttribute('data-theme'), accent: r.getAttribute('data-accent') };
    obs.disconnect();
  }).observe(document, { childList: true, subtree: true });
}
