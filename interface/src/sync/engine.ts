// Carries the local store's outbox to the service and the service's changes
// back: one cycle at a time (push everything, then pull everything; the
// first one for an account uploads the local rows and takes the service's
// snapshot), debounced pushes after local changes, retries with back-off,
// and a change stream whose pokes ask for a cycle. A change leaves the
// outbox only when the service answered for exactly that mutation.

import type { StoreChange, SyncState, Mutation, RemoteChange } from "../store/snapshot";
import type { ServerSnapshot } from "../store/localStore";
import type { PullResponse, PushRequest, PushResponse, SnapshotResponse } from "./api";
import { AccountMismatchError, NetworkError, isAbort, messageOf, statusOf } from "./errors";

/** What the engine uses of the local store. */
export interface SyncStore {
  readonly ready: Promise<void>;
  syncState(): SyncState;
  claimOwner(userId: string): void;
  onChange(listener: (change: StoreChange) => void): () => void;
  peekOutbox(): Mutation[];
  ackOutbox(ids: readonly string[]): void;
  setLastPulledSeq(n: number): void;
  seedOutboxFromState(): number;
  applyRemote(changes: readonly RemoteChange[]): void;
  replaceAll(snapshot: ServerSnapshot, serverSeq: number): void;
}

/** What the engine uses of the service client. */
export interface SyncApi {
  sync: {
    push(request: PushRequest, signal?: AbortSignal): Promise<PushResponse>;
    pull(since: number, limit: number, deviceId?: string, tz?: string, signal?: AbortSignal): Promise<PullResponse>;
    snapshot(signal?: AbortSignal): Promise<SnapshotResponse>;
    stream(onEvent: (name: string, data: string) => void, signal?: AbortSignal, onActivity?: () => void): Promise<void>;
  };
}

export type SyncStatusName = "stopped" | "syncing" | "live" | "idle" | "offline" | "error" | "unauthenticated";
export type FailureKind = "offline" | "error" | "unauthenticated";

export interface SyncStatus {
  status: SyncStatusName;
  pending: number;
  progress: { done: number; total: number } | null;
  lastSyncedAt: string | null;
  error: string | null;
}

export interface SyncSettings {
  pullLimit: number;
  pushBatch: number;
  pushDebounceMs: number;
  backoff: { baseMs: number; maxMs: number };
  live: boolean;
  timeZone?: string;
  log: (message: string, detail?: unknown) => void;
  /**
   * Longest wait for one answer before the request counts as a network
   * failure: a service that accepted the connection and went silent must
   * not hold the cycle (and every later one) forever.
   */
  requestTimeoutMs: number;
  /** The same for the snapshot, which can be large. */
  snapshotTimeoutMs: number;
  /** A change stream silent this long is opened again (the service sends a comment every 15 s). */
  streamIdleMs: number;
  /** Whether the platform reports being online. */
  online: () => boolean;
  now: () => Date;
}

export const INITIAL_STATUS: SyncStatus = { status: "stopped", pending: 0, progress: null, lastSyncedAt: null, error: null };

/** Wait after a stream ended normally before opening it again. */
const STREAM_REOPEN_MS = 200;

export function deviceTimeZone(): string | undefined {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || undefined;
  } catch {
    return undefined;
  }
}

export function defaultSettings(): SyncSettings {
  return {
    pullLimit: 1000,
    pushBatch: 500,
    pushDebounceMs: 250,
    backoff: { baseMs: 1000, maxMs: 60_000 },
    live: true,
    timeZone: deviceTimeZone(),
    log: () => undefined,
    requestTimeoutMs: 60_000,
    snapshotTimeoutMs: 600_000,
    streamIdleMs: 60_000,
    online: () => typeof navigator === "undefined" || navigator.onLine !== false,
    now: () => new Date(),
  };
}

/** 1 s, 2 s, 4 s, … up to the maximum. */
export function backoffMs(failures: number, backoff: { baseMs: number; maxMs: number }): number {
  return Math.min(backoff.maxMs, backoff.baseMs * 2 ** Math.max(0, failures - 1));
}

export function classifyFailure(error: unknown, online: boolean): FailureKind {
  if (statusOf(error) === 401) return "unauthenticated";
  if (!online || error instanceof NetworkError) return "offline";
  return "error";
}

export class SyncEngine {
  readonly settings: SyncSettings;

  private abort: AbortController | null = null;
  private userId: string | null = null;
  private unsubscribeStore: (() => void) | null = null;
  private pushTimer: ReturnType<typeof setTimeout> | null = null;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private cycleInFlight: Promise<void> | null = null;
  private cycling = false;
  private cycleRequested = false;
  private streamConnected = false;
  private failure: { kind: FailureKind; message: string } | null = null;
  private failures = 0;
  private lastSyncedAt: string | null = null;
  private pushRun: { done: number; total: number } | null = null;
  private state: SyncStatus = INITIAL_STATUS;
  private listeners = new Set<(status: SyncStatus) => void>();

  constructor(
    private readonly store: SyncStore,
    private readonly api: SyncApi,
    settings: Partial<SyncSettings> = {},
  ) {
    this.settings = { ...defaultSettings(), ...settings };
  }

  get current(): SyncStatus {
    return this.state;
  }

  /** The user the engine runs for, or null while stopped. */
  get runningFor(): string | null {
    return this.abort ? this.userId : null;
  }

  onState(listener: (status: SyncStatus) => void): () => void {
    this.listeners.add(listener);
    this.call(listener, this.state);
    return () => this.listeners.delete(listener);
  }

  async start(userId: string): Promise<void> {
    if (this.abort && this.userId !== userId) this.stop();
    if (this.abort && this.userId === userId) {
      if (this.failure?.kind !== "unauthenticated") {
        await this.cycleInFlight?.catch(() => undefined);
        return;
      }
      this.stop();
    }
    const abort = new AbortController();
    this.abort = abort;
    this.userId = userId;
    this.failure = null;
    this.failures = 0;
    await this.store.ready;
    if (this.abort !== abort) return;

    const owner = this.store.syncState().ownerUserId;
    if (owner && owner !== userId) {
      this.stop();
      throw new AccountMismatchError(owner, userId);
    }
    if (!owner) this.store.claimOwner(userId);

    // Undo and redo are the person's edits too: they go out like any other.
    this.unsubscribeStore = this.store.onChange((change) => {
      if (change.source !== "remote") this.schedulePush();
    });
    this.publish();
    const first = this.requestCycle();
    if (this.settings.live) void this.streamLoop(abort.signal);
    await first.catch(() => undefined);
  }

  stop(): void {
    this.abort?.abort();
    this.abort = null;
    this.userId = null;
    this.unsubscribeStore?.();
    this.unsubscribeStore = null;
    this.clearTimers();
    this.cycleRequested = false;
    this.streamConnected = false;
    this.pushRun = null;
    this.publish();
  }

  /** A cycle now, forgetting the back-off; nothing while stopped or signed out by the service. */
  syncNow(): Promise<void> {
    if (!this.abort || this.failure?.kind === "unauthenticated") return Promise.resolve();
    this.failures = 0;
    if (this.retryTimer !== null) clearTimeout(this.retryTimer);
    this.retryTimer = null;
    return this.requestCycle();
  }

  // ---- Scheduling ----------------------------------------------------------

  private schedulePush(): void {
    this.publish();
    if (!this.abort || this.pushTimer !== null || this.failure?.kind === "unauthenticated") return;
    this.pushTimer = setTimeout(() => {
      this.pushTimer = null;
      this.background();
    }, this.settings.pushDebounceMs);
  }

  private scheduleRetry(): void {
    if (!this.abort || this.retryTimer !== null) return;
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      this.background();
    }, backoffMs(this.failures, this.settings.backoff));
  }

  /** A cycle asked for by a timer or the stream; dropped after the service said the session is gone. */
  private background(): void {
    if (this.failure?.kind === "unauthenticated") return;
    this.requestCycle().catch(() => undefined);
  }

  private requestCycle(): Promise<void> {
    if (!this.abort) return Promise.resolve();
    if (this.cycleInFlight) {
      this.cycleRequested = true;
      return this.cycleInFlight;
    }
    this.cycling = true;
    const run = (async () => {
      try {
        do {
          this.cycleRequested = false;
          await this.cycle();
        } while (this.cycleRequested && this.abort);
      } finally {
        this.cycling = false;
        this.cycleInFlight = null;
        this.publish();
      }
    })();
    this.cycleInFlight = run;
    return run;
  }

  private clearTimers(): void {
    if (this.pushTimer !== null) clearTimeout(this.pushTimer);
    if (this.retryTimer !== null) clearTimeout(this.retryTimer);
    this.pushTimer = null;
    this.retryTimer = null;
  }

  // ---- One cycle -----------------------------------------------------------

  private async cycle(): Promise<void> {
    const abort = this.abort;
    if (!abort || abort.signal.aborted) return;
    const signal = abort.signal;
    this.publish();
    try {
      if (this.store.syncState().bootstrapped) {
        await this.pushAll(signal);
        await this.pullAll(signal);
      } else {
        await this.bootstrap(signal);
      }
      if (signal.aborted) return;
      this.failures = 0;
      this.failure = null;
      this.lastSyncedAt = this.settings.now().toISOString();
    } catch (error) {
      if (signal.aborted) return;
      const kind = classifyFailure(error, this.settings.online());
      this.failure = { kind, message: messageOf(error) };
      if (kind !== "unauthenticated") this.failures += 1;
      this.settings.log("sync " + kind + (kind === "unauthenticated" ? "" : " (attempt " + this.failures + ")"), messageOf(error));
      this.publish();
      if (kind !== "unauthenticated") this.scheduleRetry();
      throw error;
    }
  }

  private async bootstrap(signal: AbortSignal): Promise<void> {
    const seeded = this.store.seedOutboxFromState();
    if (seeded > 0) this.settings.log("seeded " + seeded + " local rows into outbox for first sync");
    await this.pushAll(signal);
    const snapshot = await this.call_(signal, this.settings.snapshotTimeoutMs, (s) => this.api.sync.snapshot(s));
    checkSnapshot(snapshot);
    this.store.replaceAll(snapshot, snapshot.serverSeq);
    this.settings.log("bootstrapped from snapshot", snapshot.serverSeq);
  }

  private async pushAll(signal: AbortSignal): Promise<void> {
    const size = this.store.peekOutbox().length;
    if (size > 0 && !this.pushRun) {
      this.pushRun = { done: 0, total: size };
      this.publish();
    }
    for (;;) {
      const batch = this.store.peekOutbox().slice(0, this.settings.pushBatch);
      if (batch.length === 0) {
        this.pushRun = null;
        this.publish();
        return;
      }
      const { deviceId } = this.store.syncState();
      const request: PushRequest = { deviceId, mutations: batch };
      if (this.settings.timeZone) request.timeZone = this.settings.timeZone;
      const answer = await this.call_(signal, this.settings.requestTimeoutMs, (s) => this.api.sync.push(request, s));
      checkPush(answer);
      // Only ids of this batch: an answer naming anything else removes nothing.
      const sent = new Set(batch.map((m) => m.id));
      const acked: string[] = answer.applied.filter((id) => sent.has(id));
      for (const r of answer.rejected) {
        if (!sent.has(r.mutationId)) continue;
        acked.push(r.mutationId);
        if (r.reason !== "stale") this.settings.log("mutation " + r.mutationId + " rejected: " + r.reason, r.detail);
      }
      const before = this.store.peekOutbox().length;
      if (acked.length > 0) this.store.ackOutbox(acked);
      const left = before - this.store.peekOutbox().length;
      if (this.pushRun) this.pushRun.done += left;
      this.publish();
      if (acked.length === 0) throw new Error("server acknowledged nothing; aborting push loop");
    }
  }

  private async pullAll(signal: AbortSignal): Promise<void> {
    for (;;) {
      const { lastPulledSeq: since, deviceId } = this.store.syncState();
      const page = await this.call_(signal, this.settings.requestTimeoutMs, (s) =>
        this.api.sync.pull(since, this.settings.pullLimit, deviceId, this.settings.timeZone, s),
      );
      checkPull(page);
      if (page.changes.length > 0) this.store.applyRemote(page.changes);
      if (page.nextSeq > since) this.store.setLastPulledSeq(page.nextSeq);
      if (!page.hasMore) return;
      // A page that promises more but moves nowhere would be asked for again and again.
      if (page.nextSeq <= since) throw new Error("the service's pull page did not advance (nextSeq " + page.nextSeq + ")");
    }
  }

  /**
   * One request under the engine's abort signal and a time limit. After the
   * engine stopped, its answer never reaches the store.
   */
  private async call_<T>(signal: AbortSignal, timeoutMs: number, work: (signal: AbortSignal) => Promise<T>): Promise<T> {
    signal.throwIfAborted();
    const own = new AbortController();
    const forward = () => own.abort(signal.reason);
    signal.addEventListener("abort", forward, { once: true });
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      own.abort();
    }, timeoutMs);
    try {
      const answer = await work(own.signal);
      signal.throwIfAborted();
      return answer;
    } catch (error) {
      if (timedOut && !signal.aborted) throw new NetworkError("no answer from the service within " + Math.round(timeoutMs / 1000) + " s");
      throw error;
    } finally {
      clearTimeout(timer);
      signal.removeEventListener("abort", forward);
    }
  }

  // ---- The change stream ---------------------------------------------------

  private async streamLoop(signal: AbortSignal): Promise<void> {
    let failures = 0;
    while (!signal.aborted) {
      if (this.failure?.kind === "unauthenticated") return;
      const attempt = new AbortController();
      const forward = () => attempt.abort();
      signal.addEventListener("abort", forward, { once: true });
      let idle: ReturnType<typeof setTimeout> | null = null;
      const alive = () => {
        if (idle !== null) clearTimeout(idle);
        idle = setTimeout(() => attempt.abort(), this.settings.streamIdleMs);
      };
      alive();
      try {
        await this.api.sync.stream(
          (name) => {
            if (signal.aborted) return;
            if (name === "ready") {
              failures = 0;
              this.streamConnected = true;
              this.publish();
              this.background();
            } else if (name === "poke") {
              this.background();
            }
          },
          attempt.signal,
          alive,
        );
        this.streamConnected = false;
        if (signal.aborted) return;
        this.publish();
        await sleep(STREAM_REOPEN_MS, signal);
      } catch (error) {
        this.streamConnected = false;
        if (signal.aborted) return;
        if (!attempt.signal.aborted && classifyFailure(error, this.settings.online()) === "unauthenticated") {
          this.failure = { kind: "unauthenticated", message: messageOf(error) };
          this.clearTimers();
          this.settings.log("sync unauthenticated", messageOf(error));
          this.publish();
          return;
        }
        failures += 1;
        this.publish();
        await sleep(backoffMs(failures, this.settings.backoff), signal);
      } finally {
        if (idle !== null) clearTimeout(idle);
        signal.removeEventListener("abort", forward);
      }
    }
  }

  // ---- Status --------------------------------------------------------------

  private publish(): void {
    const next = this.compute();
    const prev = this.state;
    if (
      next.status === prev.status &&
      next.pending === prev.pending &&
      next.progress?.done === prev.progress?.done &&
      next.progress?.total === prev.progress?.total &&
      next.lastSyncedAt === prev.lastSyncedAt &&
      next.error === prev.error
    )
      return;
    this.state = next;
    for (const listener of [...this.listeners]) this.call(listener, next);
  }

  private compute(): SyncStatus {
    const pending = this.store.peekOutbox().length;
    let status: SyncStatusName;
    if (!this.abort) status = "stopped";
    else if (this.failure?.kind === "unauthenticated") status = "unauthenticated";
    else if (this.cycling) status = "syncing";
    else if (this.failure) status = this.failure.kind;
    else if (this.streamConnected) status = "live";
    else status = "idle";
    const run = this.pushRun;
    const progress = run && status === "syncing" ? { done: run.done, total: Math.max(run.total, run.done + pending) } : null;
    const error = this.failure?.kind === "error" && status !== "stopped" ? this.failure.message : null;
    return { status, pending, progress, lastSyncedAt: this.lastSyncedAt, error };
  }

  private call(listener: (status: SyncStatus) => void, status: SyncStatus): void {
    try {
      listener(status);
    } catch (error) {
      this.settings.log("status listener failed", error);
    }
  }
}

function sleep(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    if (signal.aborted) return resolve();
    const done = () => {
      clearTimeout(timer);
      signal.removeEventListener("abort", done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    signal.addEventListener("abort", done, { once: true });
  });
}

// ---- Answers checked before they touch the store -----------------------------

class MalformedAnswer extends Error {
  override readonly name = "MalformedAnswer";
}

function checkPush(answer: PushResponse): void {
  const ok =
    answer !== null &&
    typeof answer === "object" &&
    Array.isArray(answer.applied) &&
    answer.applied.every((id) => typeof id === "string") &&
    Array.isArray(answer.rejected) &&
    answer.rejected.every((r) => r !== null && typeof r === "object" && typeof r.mutationId === "string");
  if (!ok) throw new MalformedAnswer("the service's push answer is malformed");
}

function checkPull(page: PullResponse): void {
  const ok =
    page !== null &&
    typeof page === "object" &&
    Array.isArray(page.changes) &&
    page.changes.every((c) => c !== null && typeof c === "object" && typeof c.table === "string" && typeof c.key === "string") &&
    typeof page.nextSeq === "number" &&
    Number.isFinite(page.nextSeq) &&
    typeof page.hasMore === "boolean";
  if (!ok) throw new MalformedAnswer("the service's pull page is malformed");
}

const SNAPSHOT_TABLES = ["items", "relations", "tags", "item_tags", "chats", "chat_messages"] as const;

/** A snapshot replaces every table: one missing or mangled would empty a table here. */
function checkSnapshot(snapshot: SnapshotResponse): void {
  const ok =
    snapshot !== null &&
    typeof snapshot === "object" &&
    typeof snapshot.serverSeq === "number" &&
    Number.isFinite(snapshot.serverSeq) &&
    snapshot.serverSeq >= 0 &&
    SNAPSHOT_TABLES.every((t) => Array.isArray(snapshot[t]));
  if (!ok) throw new MalformedAnswer("the service's snapshot is malformed");
}

export { isAbort };
