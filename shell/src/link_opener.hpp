// The link opener's page script, added to every page of the window: a primary-button click on a link that
// opens a new browsing context (target "_blank", or Ctrl/Shift held) with an http, https, mailto or tel
// address is cancelled in the page and handed to the shell, which opens it with the system's handler.
#pragma once

#include <string_view>

namespace ardil {

inline constexpr std::string_view kLinkOpenerScript = R"JS((() => {
  const internals = window.__ARDIL_INTERNALS__;
  if (!internals) return;
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.composedPath().find((el) => el && typeof el.nodeName === 'string' && el.nodeName.toUpperCase() === 'A');
    if (!a) return;
    const href = typeof a.href === 'string' ? a.href : a.href && a.href.baseVal;
    if (!href) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(href, document.baseURI); } catch { return; }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    e.preventDefault();
    internals.invoke('plugin:opener|open_url', { url: url.href }).catch(() => {});
  });
})();
)JS";

}  // namespace ardil
