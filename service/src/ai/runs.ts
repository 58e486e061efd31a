// Assistant runs in progress and the answers to their confirmations. A run
// is recorded in the database while it lasts, so the answer may reach any
// node: that node checks that the run is the asker's and sends the answer on
// the poke channel, where the node running it picks it up.

import { randomUUID } from "node:crypto";
import type { Db } from "../storage/db";

/** Runs older than this are left over from a node that died; the sweep removes them. */
const STALE_RUN_MS = 24 * 3_600_000;

export type ConfirmOutcome = "approved" | "refused" | "timeout";

export class Run {
  readonly controller = new AbortController();
  /** Why the run was stopped before it finished, if it was. */
  stoppedBy: "client" | "service" | "timeout" | null = null;
  private waiting = new Map<string, (outcome: ConfirmOutcome) => void>();

  constructor(
    readonly id: string,
    readonly userId: string,
  ) {}

  get signal(): AbortSignal {
    return this.controller.signal;
  }

  stop(reason: "client" | "service" | "timeout"): void {
    if (this.signal.aborted) return;
    this.stoppedBy = reason;
    this.controller.abort();
  }

  /** Waits for the user's answer to one call; a stop of the run refuses it. */
  ask(toolUseId: string, timeoutMs: number): Promise<ConfirmOutcome> {
    if (this.signal.aborted) return Promise.resolve("refused");
    return new Promise((resolve) => {
      const finish = (outcome: ConfirmOutcome) => {
        clearTimeout(timer);
        this.signal.removeEventListener("abort", onAbort);
        if (this.waiting.get(toolUseId) === finish) this.waiting.delete(toolUseId);
        resolve(outcome);
      };
      const onAbort = () => finish("refused");
      const timer = setTimeout(() => finish("timeout"), timeoutMs);
      this.signal.addEventListener("abort", onAbort, { once: true });
      this.waiting.set(toolUseId, finish);
    });
  }

  /** The owner's answer; anything else (another user, a call not waiting) is dropped. */
  answer(userId: string, toolUseId: string, approved: boolean): void {
    if (userId !== this.userId) return;
    this.waiting.get(toolUseId)?.(approved ? "approved" : "refused");
  }
}

export class RunRegistry {
  private runs = new Map<string, Run>();
  private unsubscribe: () => void;

  constructor(
    private readonly db: Db,
    private readonly now: () => Date,
  ) {
    this.unsubscribe = db.onPoke((poke) => {
      const answer = poke.runAnswer;
      if (answer) this.runs.get(answer.runId)?.answer(poke.userId, answer.toolUseId, answer.approved);
    });
  }

  get size(): number {
    return this.runs.size;
  }

  async begin(userId: string): Promise<Run> {
    const run = new Run(randomUUID(), userId);
    await this.db.run(`INSERT INTO ai_runs (id, user_id, started_at) VALUES (?, ?, ?)`, [run.id, userId, this.now().toISOString()]);
    this.runs.set(run.id, run);
    return run;
  }

  async end(run: Run): Promise<void> {
    this.runs.delete(run.id);
    await this.db.run(`DELETE FROM ai_runs WHERE id = ?`, [run.id]);
  }

  /** Hands the answer to the run's node; false when the user has no such run in progress. */
  answer(userId: string, runId: string, toolUseId: string, approved: boolean): Promise<boolean> {
    return this.db.transaction(async (tx) => {
      const rows = await tx.all(`SELECT id FROM ai_runs WHERE id = ? AND user_id = ?`, [runId, userId]);
      if (rows.length === 0) return false;
      tx.poke({ userId, seq: 0, runAnswer: { runId, toolUseId, approved } });
      return true;
    });
  }

  /** Stops every run of this node (the node is stopping). */
  stopAll(): void {
    for (const run of this.runs.values()) run.stop("service");
  }

  close(): void {
    this.unsubscribe();
  }
}

/** Removes runs a dead node left behind. */
export async function pruneRuns(db: Db, now: Date): Promise<number> {
  return db.run(`DELETE FROM ai_runs WHERE started_at < ?`, [new Date(now.getTime() - STALE_RUN_MS).toISOString()]);
}
