// Self-update as the user sees it: one observable update state, the checks
// that fill it (shortly after start, then every six hours), and installing the
// found version with its download progress, then relaunching. The shell's
// updater does the fetching, verification and installation; this file owns
// the flow and every text of it.

import { create } from "zustand";
import { facility, inShell, invoke, listen } from "../platform";

export type UpdatePhase = "idle" | "checking" | "available" | "downloading" | "installing" | "error";

export interface UpdateState {
  phase: UpdatePhase;
  /** The version the last check found. */
  version: string | null;
  notes: string | null;
  /** Download progress, 0 to 1. */
  progress: number;
  error: string | null;
  /** The user chose "Later" for this version. */
  dismissed: boolean;
}

/** The first check waits until start-up is long over. */
export const FIRST_CHECK_MS = 10_000;
export const CHECK_EVERY_MS = 21_600_000;

export const BANNER_PHASES: readonly UpdatePhase[] = ["available", "downloading", "installing", "error"];

const INITIAL: UpdateState = {
  phase: "idle",
  version: null,
  notes: null,
  progress: 0,
  error: null,
  dismissed: false,
};

export const useUpdateStore = create<UpdateState>(() => ({ ...INITIAL }));

/** What the shell's check answers for a newer version. */
export interface FoundUpdate {
  id: number;
  version: string;
  currentVersion: string;
  notes: string | null;
  date: string | null;
}

/** One step of a download, as the shell's updater reports it. */
export type DownloadEvent =
  | { event: "Started"; data?: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export const DOWNLOAD_EVENT = "updater:download";

let pending: FoundUpdate | null = null;

function failureText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

function busy(phase: UpdatePhase): boolean {
  return phase === "checking" || phase === "downloading" || phase === "installing";
}

/** Whether the banner shows: a found version, not put off, in a phase worth telling. */
export function bannerVisible(state: UpdateState): boolean {
  return BANNER_PHASES.includes(state.phase) && !state.dismissed && state.version !== null;
}

/** Whether the settings row offers the update (it ignores "Later"). */
export function updateOffered(state: UpdateState): boolean {
  return BANNER_PHASES.includes(state.phase) && state.version !== null;
}

/** Runs one check; never overlaps another check or an install. */
export async function checkForUpdate(): Promise<void> {
  if (!inShell()) return;
  const store = useUpdateStore;
  if (busy(store.getState().phase)) return;
  const before = store.getState().version;
  store.setState({ phase: "checking", error: null });
  try {
    const found = await invoke<FoundUpdate | null>(facility.checkUpdate);
    if (!found) {
      pending = null;
      store.setState({ phase: "idle", version: null, notes: null });
      return;
    }
    pending = found;
    store.setState((state) => ({
      phase: "available",
      version: found.version,
      notes: found.notes ?? null,
      dismissed: found.version !== before ? false : state.dismissed,
    }));
  } catch (error) {
    // A failed check tells no one; the next scheduled one tries again.
    store.setState({ phase: "idle", error: failureText(error) });
  }
}

/** Downloads and installs the found version, then relaunches into it. */
export async function installUpdate(): Promise<void> {
  if (!inShell() || !pending) return;
  const store = useUpdateStore;
  if (busy(store.getState().phase)) return;
  const update = pending;
  store.setState({ phase: "downloading", progress: 0, error: null });
  let total = 0;
  let received = 0;
  const follow = (event: DownloadEvent) => {
    switch (event.event) {
      case "Started":
        total = event.data?.contentLength ?? 0;
        break;
      case "Progress":
        received += event.data.chunkLength;
        if (total > 0) store.setState({ progress: Math.min(1, received / total) });
        break;
      case "Finished":
        store.setState({ phase: "installing", progress: 1 });
        break;
    }
  };
  const stop = listen<DownloadEvent & { id: number }>(DOWNLOAD_EVENT, (event) => {
    if (event.id === update.id) follow(event);
  });
  try {
    await invoke(facility.downloadAndInstall, { id: update.id });
    await invoke(facility.restart);
  } catch (error) {
    store.setState({ phase: "error", error: failureText(error) });
  } finally {
    stop();
  }
}

/** "Later": hides the banner until another version is found. */
export function dismissUpdate(): void {
  useUpdateStore.setState({ dismissed: true });
}

let running: (() => void) | null = null;

/** Checks 10 s from now and every 6 hours, inside the shell, once; the returned function stops both. */
export function startUpdateSchedule(): () => void {
  if (!inShell() || running) return () => {};
  const first = setTimeout(() => void checkForUpdate(), FIRST_CHECK_MS);
  const every = setInterval(() => void checkForUpdate(), CHECK_EVERY_MS);
  const stop = () => {
    clearTimeout(first);
    clearInterval(every);
    if (running === stop) running = null;
  };
  running = stop;
  return stop;
}

/** The version as the settings row shows it: no build metadata, never empty. */
export function displayVersion(text: string): string {
  return (text.split("+")[0] ?? "").trim() || "0.1.0";
}

/** Back to the start, for tests. */
export function resetUpdates(): void {
  running?.();
  pending = null;
  useUpdateStore.setState({ ...INITIAL });
}
