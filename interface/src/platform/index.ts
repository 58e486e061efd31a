import { shellBridge } from "./bridge";

export type { ShellBridge } from "./bridge";

/** True when the interface runs inside the desktop shell. */
export function inShell(): boolean {
  return shellBridge() !== undefined;
}

/** True inside the shell on a phone-class device; the desktop shell never is one. */
export function inPhoneShell(): boolean {
  if (!inShell() || typeof navigator === "undefined") return false;
  return /iPhone|iPad|iPod|Android/i.test(navigator.userAgent);
}

/**
 * Calls a native command. Rejects with an Error whose message is the shell's
 * error text; outside the shell it rejects with a clear message.
 */
export function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = shellBridge();
  if (!bridge) return Promise.reject(new Error(`not running in the Norla shell: ${name}`));
  return bridge.invoke(name, args) as Promise<T>;
}

/** Subscribes to a shell event; outside the shell nothing is ever delivered. */
export function listen<T = unknown>(event: string, handler: (payload: T) => void): () => void {
  const bridge = shellBridge();
  if (!bridge) return () => {};
  return bridge.listen(event, handler as (payload: unknown) => void);
}

/** Facility operations the page may use besides the command table. */
export const facility = {
  appVersion: "app.version",
  openUrl: "opener.open_url",
  revealItem: "opener.reveal_item",
  startDrag: "window.start_drag",
  toggleMaximize: "window.toggle_maximize",
  localService: "app.local_service",
  checkUpdate: "updater.check",
  downloadAndInstall: "updater.download_and_install",
  restart: "process.restart",
  launchUrls: "deep_link.get_current",
} as const;

/** The running application's version: the shell's, or the interface build's in a browser. */
export async function appVersion(): Promise<string> {
  if (!inShell()) return __APP_VERSION__;
  return invoke<string>(facility.appVersion);
}

/** Opens an address in the user's default browser (a new tab outside the shell). */
export async function openUrl(url: string): Promise<void> {
  if (!inShell()) {
    window.open(url, "_blank", "noopener,noreferrer");
    return;
  }
  await invoke(facility.openUrl, { url });
}

/** The shell event that brings URLs a later launch of the app was opened with. */
export const DEEP_LINK_EVENT = "deep-link:open-url";

/** Subscribes to URLs opened through the app's registered schemes, one delivery (a list) at a time. */
export function onOpenUrls(handler: (urls: string[]) => void): () => void {
  return listen<string[]>(DEEP_LINK_EVENT, (urls) => {
    if (Array.isArray(urls)) handler(urls.filter((url): url is string => typeof url === "string"));
  });
}
