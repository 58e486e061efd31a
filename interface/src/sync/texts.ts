// What the account layer and its screens say: the sign-in error texts, the
// confirmation before another account's changes are discarded, and the
// synchronisation status line.

import type { SyncStatus, SyncStatusName } from "./engine";
import { ApiError, NetworkError } from "./errors";

export const SIGN_IN_CANCELLED = "Sign-in cancelled: this device has unsynced changes from another account.";
export const NOT_ALLOWED = "This Google account isn't allowed to sign in.";
export const CANT_REACH = "Can't reach Norla right now. Check your connection and try again.";

/** The text `lastAuthError` shows for a failed sign-in step. */
export function signInErrorText(error: unknown): string {
  if (error instanceof ApiError) {
    if (error.status === 403) return NOT_ALLOWED;
    const body = error.body as { error?: unknown; message?: unknown } | null;
    if (body && typeof body === "object") {
      if (typeof body.error === "string" && body.error) return body.error;
      if (typeof body.message === "string" && body.message) return body.message;
    }
    return error.message;
  }
  const message = error instanceof Error ? error.message : String(error);
  if (error instanceof NetworkError || /failed to fetch|networkerror|load failed/i.test(message)) return CANT_REACH;
  return message;
}

export function discardConfirmation(count: number, email: string): string {
  return (
    "This device has " +
    count +
    " unsynced change" +
    (count === 1 ? "" : "s") +
    " from the account that was signed in before. Signing in as " +
    email +
    " discards them and loads this account's data instead." +
    "\n\n" +
    "Cancel to sign out, then sign in with the previous account to sync them first."
  );
}

const LABELS: Record<SyncStatusName, string> = {
  stopped: "Not syncing",
  syncing: "Syncing…",
  idle: "Up to date",
  live: "Up to date",
  offline: "Offline — will retry",
  unauthenticated: "Signed out",
  error: "Sync error — retrying",
};

/** Pushes of more than one batch show their count and a bar. */
const PROGRESS_SHOWN_ABOVE = 500;

export interface StatusLine {
  text: string;
  /** Fill of the progress bar (0–1), or null when none is shown. */
  progress: number | null;
}

export function statusLine(sync: SyncStatus, now: Date = new Date()): StatusLine {
  const parts: string[] = [];
  const big = sync.progress !== null && sync.progress.total > PROGRESS_SHOWN_ABOVE ? sync.progress : null;
  parts.push(LABELS[sync.status] + (big ? " " + big.done + " of " + big.total + " changes" : ""));
  if (!big && sync.pending > 0) parts.push(sync.pending + " change" + (sync.pending === 1 ? "" : "s") + " pending");
  if (sync.status === "idle" || sync.status === "live") parts.push("synced " + syncedAge(sync.lastSyncedAt, now));
  return { text: parts.join(" · "), progress: big ? Math.min(1, big.done / big.total) : null };
}

export function syncedAge(at: string | null, now: Date): string {
  if (at === null) return "never";
  const then = new Date(at);
  const seconds = Math.floor((now.getTime() - then.getTime()) / 1000);
  if (seconds < 5) return "just now";
  if (seconds < 60) return seconds + "s ago";
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return minutes + "m ago";
  const hours = Math.floor(minutes / 60);
  if (hours < 48) return hours + "h ago";
  return then.toLocaleDateString();
}
