import { useEffect } from "react";
import { inShell, invoke } from "../platform";
import { useSettingsStore } from "./settingsStore";
import type { ThemeSetting } from "./settingsStore";

export type ResolvedTheme = "dark" | "light";

const DARK_QUERY = "(prefers-color-scheme: dark)";

/**
 * Applies the theme setting to the window and the page; while the setting is
 * "system", follows the colour-scheme query. Returns the cleanup, which also
 * makes a run still waiting for the shell drop its answer.
 */
export function applyWindowTheme(theme: ThemeSetting): () => void {
  const media = window.matchMedia(DARK_QUERY);
  let latest = 0;
  let disposed = false;

  const run = async () => {
    const mine = ++latest;
    let resolved: ResolvedTheme | null = null;
    if (inShell()) {
      try {
        const answer = await invoke("set_window_theme", { theme });
        if (answer === "dark" || answer === "light") resolved = answer;
      } catch {
        // The page resolves the theme itself.
      }
    }
    resolved ??= theme === "system" ? (media.matches ? "dark" : "light") : theme === "dark" ? "dark" : "light";
    if (disposed || mine !== latest) return;
    document.documentElement.setAttribute("data-theme", resolved);
    document.querySelector('meta[name="theme-color"]')?.setAttribute("content", resolved === "light" ? "#f9f9f9" : "#181817");
  };

  const onChange = () => void run();
  void run();
  if (theme === "system") media.addEventListener("change", onChange);
  return () => {
    disposed = true;
    media.removeEventListener("change", onChange);
  };
}

/** The root's theme effect: re-runs whenever the setting changes. */
export function useWindowTheme(): void {
  const theme = useSettingsStore((state) => state.theme);
  useEffect(() => applyWindowTheme(theme), [theme]);
}
