// Layout classes by window width, and the hook that follows resizes.

import { useSyncExternalStore } from "react";
import { inPhoneShell, inShell } from "../../platform";

export type LayoutClass = "narrow" | "tablet" | "desktop";

export function layoutClass(width: number): LayoutClass {
  if (width <= 767) return "narrow";
  if (width <= 1023) return "tablet";
  return "desktop";
}

/** Narrow, outside the desktop shell or inside a phone-class one. */
export function isPhone(layout: LayoutClass): boolean {
  return layout === "narrow" && (!inShell() || inPhoneShell());
}

function subscribe(onChange: () => void): () => void {
  window.addEventListener("resize", onChange);
  return () => window.removeEventListener("resize", onChange);
}

export function useLayoutClass(): LayoutClass {
  return useSyncExternalStore(subscribe, () => layoutClass(window.innerWidth));
}

/** "Ctrl" on Linux and Windows, "⌘" on macOS. */
export const MOD_LABEL = typeof navigator !== "undefined" && /Mac/.test(navigator.platform) ? "\u2318" : "Ctrl+";
