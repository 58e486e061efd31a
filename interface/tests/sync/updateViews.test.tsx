// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import type { Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetUpdates, useUpdateStore } from "../../src/sync/updates";
import type { UpdateState } from "../../src/sync/updates";
import { UpdateBanner } from "../../src/views/frame/UpdateBanner";
import { VersionRow } from "../../src/settings/VersionRow";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let container: HTMLDivElement;
let root: Root;

beforeEach(() => {
  resetUpdates();
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
  resetUpdates();
  vi.unstubAllGlobals();
});

function show(element: React.ReactElement, state: Partial<UpdateState>) {
  act(() => useUpdateStore.setState(state));
  act(() => root.render(element));
}

const texts = () => Array.from(container.querySelectorAll("h2, h3, p, button"), (e) => e.textContent);

describe("the update banner", () => {
  it.each([
    ["available", { phase: "available", version: "9.9.9" }, ["Update available", "Version 9.9.9 is ready.", "Later", "Restart to update"]],
    ["downloading", { phase: "downloading", version: "9.9.9", progress: 0.426 }, ["Downloading update", "43%"]],
    ["installing", { phase: "installing", version: "9.9.9", progress: 1 }, ["Installing update", "Norla will reopen in a moment."]],
    [
      "error",
      { phase: "error", version: "9.9.9", error: "the update's signature does not match its package" },
      ["Update failed", "the update's signature does not match its package", "Later", "Retry"],
    ],
  ] as const)("%s", (_phase, state, expected) => {
    show(<UpdateBanner />, state);
    expect(texts()).toEqual(expected);
    const bar = container.querySelector<HTMLElement>(".update-progress > div");
    expect(bar?.style.width ?? null).toBe(state.phase === "downloading" ? "43%" : null);
  });

  it("keeps the whole error text as the tooltip of its line", () => {
    const error = "the download failed: " + "x".repeat(300);
    show(<UpdateBanner />, { phase: "error", version: "9.9.9", error });
    expect(container.querySelector(".update-line")?.getAttribute("title")).toBe(error);
  });

  it("is hidden while idle or checking, without a version, and after Later", () => {
    for (const state of [
      { phase: "idle", version: "9.9.9" },
      { phase: "checking", version: "9.9.9" },
      { phase: "available", version: null },
    ] as const) {
      show(<UpdateBanner />, state);
      expect(container.innerHTML).toBe("");
    }
    show(<UpdateBanner />, { phase: "available", version: "9.9.9" });
    const later = Array.from(container.querySelectorAll("button")).find((b) => b.textContent === "Later")!;
    act(() => later.click());
    expect(useUpdateStore.getState().dismissed).toBe(true);
    expect(container.innerHTML).toBe("");
  });

  it("floats in the bottom-left corner when asked", () => {
    show(<UpdateBanner floating />, { phase: "available", version: "9.9.9" });
    expect(container.querySelector(".update-banner")?.classList.contains("floating")).toBe(true);
  });
});

describe("the Version row", () => {
  it("shows the build's version in a browser, and no update", () => {
    vi.stubGlobal("__NORLA_IPC__", undefined);
    show(<VersionRow />, {});
    expect(texts()).toEqual(["Version", __APP_VERSION__.split("+")[0]]);
  });

  it("offers a found update even after Later, with the button following the phase", () => {
    const cases = [
      [{ phase: "available", progress: 0 }, "Restart to update", false],
      [{ phase: "downloading", progress: 0.5 }, "Downloading 50%", true],
      [{ phase: "installing", progress: 1 }, "Installing\u2026", true],
      [{ phase: "error", progress: 0.2 }, "Retry", false],
    ] as const;
    for (const [state, label, disabled] of cases) {
      show(<VersionRow />, { ...state, version: "9.9.9", dismissed: true });
      expect(container.querySelector(".version-update")?.textContent).toBe("9.9.9 is available");
      const button = container.querySelector("button")!;
      expect(button.textContent).toBe(label);
      expect(button.disabled).toBe(disabled);
    }
  });
});
