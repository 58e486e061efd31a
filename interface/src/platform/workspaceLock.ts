// One browser tab at a time owns the workspace: two tabs writing the same
// database would overwrite each other's rows. Inside the desktop shell there
// is one window and no lock.

import { inShell } from "./index";

export type LockState = "pending" | "leader" | "blocked";

export const LOCK_NAME = "norla-active-tab";
export const TAKEOVER_KEY = "norla_tab_takeover";
const TAKEOVER_RELOAD_DELAY_MS = 250;

export interface LockDeps {
  /** Saves everything before this tab stops. */
  flush(): Promise<void>;
  /** Ends saving once the last flush is done: the other tab's writes must not be overwritten. */
  stopSaving?(): void;
  /** Stops synchronisation when the lock is lost. */
  stopSync?(): void;
  reload?(): void;
}

let state: LockState = "pending";
const subscribers = new Set<(s: LockState) => void>();
let started = false;
let deps: LockDeps = { flush: async () => {} };

export function workspaceLockState(): LockState {
  return state;
}

/** Calls the subscriber now with the current state and on every change. */
export function subscribeWorkspaceLock(subscriber: (s: LockState) => void): () => void {
  subscribers.add(subscriber);
  subscriber(state);
  return () => subscribers.delete(subscriber);
}

function setState(next: LockState): void {
  if (next === state) return;
  state = next;
  for (const s of [...subscribers]) s(next);
}

function locks(): LockManager | undefined {
  return typeof navigator === "undefined" ? undefined : navigator.locks;
}

const never = () => new Promise<never>(() => {});

function reload(): void {
  (deps.reload ?? (() => window.location.reload()))();
}

/** Starts the lock once; later calls only update the dependencies. */
export function startWorkspaceLock(next: LockDeps): void {
  deps = next;
  if (started) return;
  started = true;
  const manager = locks();
  if (inShell() || !manager) {
    setState("leader");
    return;
  }
  let flag: string | null = null;
  try {
    flag = sessionStorage.getItem(TAKEOVER_KEY);
    sessionStorage.removeItem(TAKEOVER_KEY);
  } catch {
    // no session storage: no take-over in progress
  }
  const options: LockOptions = flag === "1" ? { steal: true } : { ifAvailable: true };
  manager
    .request(LOCK_NAME, options, async (lock) => {
      if (!lock) {
        setState("blocked");
        waitThenReload(manager);
        return;
      }
      setState("leader");
      await never();
    })
    .catch(async (error: unknown) => {
      // The request's promise rejects when another tab steals the lock.
      if (state !== "leader") {
        console.error("[norla] workspace lock request failed:", error);
        return;
      }
      deps.stopSync?.();
      try {
        await deps.flush();
      } catch (flushError) {
        console.error("[norla] saving before giving up the workspace failed:", flushError);
      }
      deps.stopSaving?.();
      setState("blocked");
      waitThenReload(manager);
    });
}

function waitThenReload(manager: LockManager): void {
  manager
    .request(LOCK_NAME, async () => {
      reload();
      await never();
    })
    .catch(() => undefined);
}

/** Makes this tab the owner: steals the lock, then reloads to start afresh as owner. */
export async function takeOverWorkspace(): Promise<void> {
  try {
    sessionStorage.setItem(TAKEOVER_KEY, "1");
  } catch {
    // the reload then asks politely and stays blocked; nothing is lost
  }
  locks()
    ?.request(LOCK_NAME, { steal: true }, never)
    .catch(() => undefined);
  await new Promise((resolve) => setTimeout(resolve, TAKEOVER_RELOAD_DELAY_MS));
  reload();
}
