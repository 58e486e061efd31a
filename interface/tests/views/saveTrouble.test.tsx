// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import type { Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The store's save state and unread count, driven by the test.
const state = vi.hoisted(() => ({ since: null as number | null, unread: 0, listeners: new Set<() => void>() }));
vi.mock("../../src/store/instance", () => ({
  savesFailingSince: () => state.since,
  onSaveTrouble: (l: () => void) => {
    state.listeners.add(l);
    return () => state.listeners.delete(l);
  },
  unreadEntries: () => state.unread,
  runCommand: vi.fn(),
}));

import { SAVE_TROUBLE_AFTER_MS, SAVE_TROUBLE_TEXT, SaveTrouble } from "../../src/views/frame/SaveTrouble";
import { DataRow } from "../../src/settings/DataRow";

let root: Root;
let host: HTMLDivElement;
beforeEach(() => {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.useRealTimers();
  state.since = null;
  state.unread = 0;
});

function setFailing(since: number | null) {
  state.since = since;
  act(() => state.listeners.forEach((l) => l()));
}

describe("saves that keep failing", () => {
  it("are told once they have failed for a while, and no longer once a save succeeds", () => {
    vi.useFakeTimers();
    act(() => root.render(<SaveTrouble />));
    setFailing(Date.now());
    expect(host.textContent).toBe("");
    act(() => vi.advanceTimersByTime(SAVE_TROUBLE_AFTER_MS - 1));
    expect(host.textContent).toBe("");
    act(() => vi.advanceTimersByTime(1));
    expect(host.querySelector('[role="status"]')!.textContent).toBe(SAVE_TROUBLE_TEXT);
    setFailing(null);
    expect(host.textContent).toBe("");
  });
});

describe("the Data row", () => {
  it.each([
    [0, null],
    [1, "1 stored entry could not be read. It is kept unchanged on this device; nothing was deleted."],
    [234, "234 stored entries could not be read. They are kept unchanged on this device; nothing was deleted."],
  ])("with %i unread entries says %s", (unread, text) => {
    state.unread = unread;
    act(() => root.render(<DataRow />));
    expect(host.querySelector('[role="note"]')?.textContent ?? null).toBe(text);
  });
});
