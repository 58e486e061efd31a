// Where failures of background steps go: a replaceable reporter, and a
// notice the user sees.

export type Reporter = (text: string, error: unknown) => void;

let reporter: Reporter = (text, error) => console.error("[norla] " + text, error);

export function installReporter(next: Reporter): void {
  reporter = next;
}

/** Reports a failure; a failing reporter must never turn it into a second one. */
export function reportError(text: string, error: unknown): void {
  try {
    reporter(text, error);
  } catch {
    // ignored on purpose
  }
}

export const TOAST_EVENT = "norla:toast";

export function toast(message: string): void {
  if (typeof window !== "undefined") window.dispatchEvent(new CustomEvent(TOAST_EVENT, { detail: message }));
}

export function notifyError(text: string, error?: unknown): void {
  console.error("[norla] " + text, error);
  toast(text);
}
