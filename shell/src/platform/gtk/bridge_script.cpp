#include "platform/gtk/bridge_script.h"

namespace norla::platform::gtk {

const char* const kBridgeScript = R"NORLA_JS((() => {
  "use strict";
  if (window.__NORLA_IPC__) return;
  const ipc = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
  if (!ipc) return;
  // Every message carries this window's key, known only to this closure: the
  // message channel is reachable from every frame, the key only from ours.
  const KEY = "@NORLA_KEY@";
  const post = (message) => ipc.postMessage(typeof message === "string" ? KEY + message : [KEY, ...message]);
  const listeners = new Map();

  // Events the shell sends through __NORLA_ASK__ wait for one answering
  // command (naming the event's id); that answer becomes the event's own
  // reply instead of a message of its own. A later answer to the same event
  // would overtake that reply, so it stops here: the shell takes only the first.
  // command -> { idKey, waiting: id -> resolve, answered: recent ids }
  const asked = new Map();
  const carry = (name, args, text) => {
    const ask = asked.get(name);
    const id = ask ? args[ask.idKey] : undefined;
    if (typeof id !== "string") return false;
    if (ask.answered.has(id)) return true;
    const resolve = ask.waiting.get(id);
    if (!resolve) return false;
    ask.waiting.delete(id);
    ask.answered.add(id);
    if (ask.answered.size > 256) ask.answered.delete(ask.answered.values().next().value);
    resolve(text);
    return true;
  };

  // Byte arrays travel ahead of their request in base64 pieces: as one JSON
  // text, an archive of 64 MiB would be 240 MB held several times over.
  const BINARY_MIN = 1024;
  const PIECE = 3 * 1024 * 1024;  // a multiple of 3: pieces encode without padding
  const asBytes = (v) => {
    if (v instanceof Uint8Array) return v;
    if (v instanceof ArrayBuffer) return new Uint8Array(v);
    if (!Array.isArray(v) || v.length < BINARY_MIN) return null;
    const out = new Uint8Array(v.length);
    for (let i = 0; i < v.length; i++) {
      const b = v[i];
      // Anything else stays JSON, for the shell to refuse with its argument error.
      if (typeof b !== "number" || !Number.isInteger(b) || b < 0 || b > 255) return null;
      out[i] = b;
    }
    return out;
  };
  const base64 = (bytes) => {
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  };
  let uploads = 0;
  const upload = async (bytes) => {
    const id = "upload-" + ++uploads;
    let offset = 0;
    do {
      await post(["bytes", id, base64(bytes.subarray(offset, offset + PIECE))]);
      offset += PIECE;
    } while (offset < bytes.length);
    return id;
  };

  // One JSON string per request: keeps argument key order and is the fastest path.
  const invoke = async (name, args) => {
    let plain = args === undefined ? {} : args;
    let uploaded = null;
    if (args !== null && typeof args === "object" && !Array.isArray(args)) {
      plain = {};
      for (const [key, value] of Object.entries(args)) {
        const bytes = asBytes(value);
        if (bytes) (uploaded ??= {})[key] = await upload(bytes);
        else plain[key] = value;
      }
    }
    const text = JSON.stringify({ cmd: String(name), args: plain });
    // The shell answers such a command with null and never refuses it.
    if (!uploaded && plain !== null && typeof plain === "object" && carry(String(name), plain, text)) return null;
    const answer = await post(uploaded ? [text, uploaded] : text);
    return typeof answer === "string" && answer.length > 0 ? JSON.parse(answer) : null;
  };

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
  const emit = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const fn of Array.from(set)) {
      try {
        fn(payload);
      } catch (error) {
        console.error("[norla] listener of " + event + " failed", error);
      }
    }
  };
  Object.defineProperty(window, "__NORLA_EMIT__", {
    value: emit,
    enumerable: false,
    configurable: false,
    writable: false,
  });
  // Resolves with the answering request's text, or null at once when nobody
  // listens or the event carries no id.
  Object.defineProperty(window, "__NORLA_ASK__", {
    value: (event, payload, command, idKey) => {
      const id = payload !== null && typeof payload === "object" ? payload[idKey] : undefined;
      const set = listeners.get(event);
      if (typeof id !== "string" || !set || set.size === 0) {
        emit(event, payload);
        return null;
      }
      let ask = asked.get(command);
      if (!ask) asked.set(command, (ask = { idKey, waiting: new Map(), answered: new Set() }));
      return new Promise((resolve) => {
        ask.waiting.set(id, resolve);
        emit(event, payload);
      });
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
