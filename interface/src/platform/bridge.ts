// The shell injects this object at document start (see shell/src/platform/gtk/bridge.js).
// Its presence is what "running inside the shell" means.
export interface ShellBridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __NORLA_IPC__?: ShellBridge;
  }
}

export function shellBridge(): ShellBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__NORLA_IPC__;
}
