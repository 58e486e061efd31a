// Saving the store: one save at a time, each taking every change not yet
// known to be on disk, so that each completed transaction leaves the disk
// equal to the memory at the moment it was taken (complete and consistent,
// even after a failed one). Failed saves are retried on their own, waiting
// longer each time; a flush resolves only once its changes are stored.

import type { Persistence, SaveBatch } from "./persistence";
import { isEmptyBatch } from "./persistence";
import { PendingChanges } from "./pending";

/**
 * Background retries of a failed save wait from 0.5 s, doubling, up to 5 s:
 * a try costs one transaction, and once storage is back the planner should
 * say so within seconds, not half a minute.
 */
const RETRY_FIRST_MS = 500;
const RETRY_MAX_MS = 5_000;
/**
 * A save still running after this long counts as failing from its start: a
 * storage process that hangs loses edits as surely as one that refuses them.
 */
const STALL_MS = 2_000;

export class Saver {
  /** A save is already queued for this microtask turn. */
  queued = false;
  pending = new PendingChanges();
  private saving: Promise<void> | null = null;
  private nextSave: Promise<void> | null = null;
  private retryTimer: ReturnType<typeof setTimeout> | undefined;
  private retryDelay = RETRY_FIRST_MS;
  private stopped = false;
  /** When saves began failing or hanging (ms since the epoch), or null while they succeed. */
  failingSince: number | null = null;
  private readonly watchers = new Set<() => void>();

  constructor(
    private readonly persistence: Persistence,
    /** The pending changes as a batch, read from the tables as they are now. */
    private readonly read: (pending: PendingChanges) => SaveBatch,
    /**
     * Whether saves ask the database to flush to disk before they complete.
     * Asked of every save, not only of those someone waits on: a caller that
     * waits after a background save has begun gets that save's promise, so a
     * relaxed one would be what it was told is stored.
     */
    private readonly strict: () => boolean = () => false,
  ) {}

  /** Queues one save for the end of this microtask turn. */
  later(): void {
    if (this.queued || this.stopped) return;
    this.queued = true;
    queueMicrotask(() => {
      if (!this.queued) return;
      this.queued = false;
      this.request().catch((error) => console.error("[norla] local store persist failed:", error));
    });
  }

  /**
   * Saves now; resolves when a save taken after this call has completed, so
   * every change made before it is on disk.
   */
  now(): Promise<void> {
    this.queued = false;
    return this.request();
  }

  /** Calls the watcher whenever saves begin or stop failing; returns a function that stops it. */
  watch(watcher: () => void): () => void {
    this.watchers.add(watcher);
    return () => this.watchers.delete(watcher);
  }

  private failing(now: boolean, since = Date.now()): void {
    if (now === (this.failingSince !== null)) return;
    this.failingSince = now ? since : null;
    for (const watcher of [...this.watchers]) watcher();
  }

  /** Stops all saving for the rest of the page's life. */
  stop(): void {
    this.stopped = true;
    this.queued = false;
    if (this.retryTimer !== undefined) clearTimeout(this.retryTimer);
    this.retryTimer = undefined;
  }

  /** Forgets everything pending (the tables were emptied without a save). */
  reset(): void {
    this.pending = new PendingChanges();
  }

  private request(): Promise<void> {
    if (this.stopped) {
      return this.pending.isEmpty() ? Promise.resolve() : Promise.reject(new Error("saving stopped: another tab owns the workspace"));
    }
    if (this.nextSave) return this.nextSave;
    if (!this.saving) return this.start();
    const next = this.saving
      .then(
        () => undefined,
        () => undefined,
      )
      .then(() => {
        this.nextSave = null;
        return this.stopped ? this.request() : this.start();
      });
    this.nextSave = next;
    return next;
  }

  private start(): Promise<void> {
    const pending = this.pending;
    const upTo = pending.stamp;
    const batch = this.read(pending);
    if (this.strict()) batch.strict = true;
    const run = (async () => {
      if (!isEmptyBatch(batch)) await this.persistence.save(batch);
      pending.confirm(batch, upTo);
    })();
    this.saving = run;
    const began = Date.now();
    const stalled = setTimeout(() => {
      if (this.saving === run) this.failing(true, began);
    }, STALL_MS);
    const settled = () => clearTimeout(stalled);
    run.then(settled, settled);
    run.then(
      () => {
        if (this.saving === run) this.saving = null;
        this.retryDelay = RETRY_FIRST_MS;
        this.failing(false);
      },
      () => {
        if (this.saving === run) this.saving = null;
        this.failing(true);
        this.retryLater();
      },
    );
    return run;
  }

  /** After a failed save its rows stay pending and are tried again on their own, waiting longer each time. */
  private retryLater(): void {
    if (this.stopped || this.retryTimer !== undefined) return;
    const delay = this.retryDelay;
    this.retryDelay = Math.min(delay * 2, RETRY_MAX_MS);
    this.retryTimer = setTimeout(() => {
      this.retryTimer = undefined;
      if (this.pending.isEmpty() || this.stopped) return;
      this.request().catch((error) => console.error("[norla] local store persist failed:", error));
    }, delay);
  }
}
