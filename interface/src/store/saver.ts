// Saving the store: one save at a time, each taking every change not yet
// known to be on disk, so that each completed transaction leaves the disk
// equal to the memory at the moment it was taken (complete and consistent,
// even after a failed one). Failed saves are retried on their own, waiting
// longer each time; a flush resolves only once its changes are stored.

import type { Persistence, SaveBatch } from "./persistence";
import { isEmptyBatch } from "./persistence";
import { PendingChanges } from "./pending";

/** Background retries of a failed save wait from 0.5 s, doubling, up to 30 s. */
const RETRY_FIRST_MS = 500;
const RETRY_MAX_MS = 30_000;

export class Saver {
  /** A save is already queued for this microtask turn. */
  queued = false;
  pending = new PendingChanges();
  private saving: Promise<void> | null = null;
  private nextSave: Promise<void> | null = null;
  private retryTimer: ReturnType<typeof setTimeout> | undefined;
  private retryDelay = RETRY_FIRST_MS;
  private stopped = false;
  /** The next save is one that someone waits on to be durable. */
  private wantStrict = false;

  constructor(
    private readonly persistence: Persistence,
    /** The pending changes as a batch, read from the tables as they are now. */
    private readonly read: (pending: PendingChanges) => SaveBatch,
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
   * every change made before it is on disk. `strict` asks the database to
   * flush that save to disk before it completes.
   */
  now(strict = false): Promise<void> {
    this.queued = false;
    return this.request(strict);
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

  private request(strict = false): Promise<void> {
    if (this.stopped) {
      return this.pending.isEmpty() ? Promise.resolve() : Promise.reject(new Error("saving stopped: another tab owns the workspace"));
    }
    if (strict) this.wantStrict = true;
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
    if (this.wantStrict) batch.strict = true;
    this.wantStrict = false;
    const run = (async () => {
      if (!isEmptyBatch(batch)) await this.persistence.save(batch);
      pending.confirm(batch, upTo);
    })();
    this.saving = run;
    run.then(
      () => {
        if (this.saving === run) this.saving = null;
        this.retryDelay = RETRY_FIRST_MS;
      },
      () => {
        if (this.saving === run) this.saving = null;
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
