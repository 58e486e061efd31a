#include "platform/gtk/bridge_script.h"

namespace norla::platform::gtk {

const char* const kBridgeScript = R"NORLA_JS((() => {
  "use strict";
  if (window.__NORLA_IPC__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
  if (!handler) return;
  const listeners = new Map();

  // One JSON string per request: keeps argument key order and is the fastest path.
  const invoke = (name, args) =>
    handler
      .postMessage(JSON.stringify({ cmd: String(name), args: args === undefined ? {} : args }))
      .then((text) => (typeof text === "string" && text.length > 0 ? JSON.parse(text) : null));

  const listen = (event, fn) => {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const entry = (payload) => fn(payload);
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  };

  Object.defineProperty(window, "__NORLA_IPC__", {
    value: Object.freeze({ invoke, listen }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
  Object.defineProperty(window, "__NORLA_EMIT__", {
    value: (event, payload) => {
      const set = listeners.get(event);
      if (!set) return;
      for (const fn of Array.from(set)) {
        try {
          fn(payload);
        } catch (error) {
          console.error("[norla] listener of " + event + " failed", error);
        }
      }
    },
    enumerable: false,
    configurable: false,
    writable: false,
  });

  const openable = new Set(["http:", "https:", "mailto:", "tel:"]);
  window.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const target = e.target instanceof Element ? e.target.closest("a") : null;
    if (!target || !target.href) return;
    if (target.target !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
    let url;
    try {
      url = new URL(target.href, window.location.href);
    } catch {
      return;
    }
    if (!openable.has(url.protocol)) return;
    e.preventDefault();
    invoke("opener.open_url", { url: url.href }).catch((error) => console.error("[norla] open failed", error));
  });

  const inDragRegion = (e) => e.target instanceof Element && e.target.closest("[data-drag-region]") !== null;
  window.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !inDragRegion(e)) return;
    if (e.detail === 2) {
      invoke("window.toggle_maximize").catch(() => {});
    } else if (e.detail === 1) {
      invoke("window.start_drag").catch(() => {});
    }
  });
})();
)NORLA_JS";

}  // namespace norla::platform::gtk
