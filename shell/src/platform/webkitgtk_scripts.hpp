// The two halves of the WebKitGTK command bridge.
//
// WebKit tells a script-message handler only the top-level page's address, so a handler in the page's
// own script world cannot tell a cross-origin frame's call from the page's. The handler therefore lives
// in an isolated script world, added to every frame: page script cannot reach it, and it reports the
// origin of the frame it runs in. Page script talks to it through DOM events on its own document,
// behind the one entry point window.__ARDIL_INTERNALS__.invoke(cmd, args) → Promise. Everything crosses
// the worlds as JSON text.
#pragma once

#include <string_view>

namespace ardil::platform {

inline constexpr std::string_view kBridgeWorld = "ardil-bridge";
inline constexpr std::string_view kBridgeHandler = "ardil";

// Page world: the entry point.
inline constexpr std::string_view kBridgeEntryScript = R"JS((() => {
  if (Object.prototype.hasOwnProperty.call(window, '__ARDIL_INTERNALS__')) return;
  const doc = document, dispatch = EventTarget.prototype.dispatchEvent, Custom = CustomEvent;
  const parse = JSON.parse, stringify = JSON.stringify;
  const pending = new Map();
  let seq = 0;
  doc.addEventListener('ardil:bridge-reply', (e) => {
    let m;
    try { m = parse(e.detail); } catch { return; }
    const p = m && pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value); else p.reject(m.error);
  });
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = ++seq;
    let detail;
    try {
      detail = stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (err) {
      reject(String(err && err.message || err));
      return;
    }
    pending.set(id, { resolve, reject });
    dispatch.call(doc, new Custom('ardil:bridge-call', { detail }));
  });
  Object.defineProperty(window, '__ARDIL_INTERNALS__', {
    value: Object.freeze({ invoke }), enumerable: false, configurable: false, writable: false,
  });
})();
)JS";

// Isolated world: forwards calls with this frame's origin and hands the answer back.
inline constexpr std::string_view kBridgeWorldScript = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ardil;
  if (!handler) return;
  document.addEventListener('ardil:bridge-call', (e) => {
    let req;
    try { req = JSON.parse(e.detail); } catch { return; }
    if (!req || typeof req !== 'object') return;
    const answer = (m) => document.dispatchEvent(
      new CustomEvent('ardil:bridge-reply', { detail: JSON.stringify(Object.assign({ id: req.id }, m)) }));
    const msg = JSON.stringify({ cmd: req.cmd, args: req.args, origin: location.origin });
    handler.postMessage(msg).then(
      (text) => answer({ ok: true, value: JSON.parse(text) }),
      (err) => answer({ ok: false, error: String(err && err.message !== undefined ? err.message : err) }));
  });
})();
)JS";

}  // namespace ardil::platform
