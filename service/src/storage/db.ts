// The one seam between the service and its database. Everything above it is
// written once, in portable SQL with "?" placeholders; an engine runs that
// SQL on SQLite or PostgreSQL and carries pokes between the service's nodes.

export type SqlValue = string | number | null;

export interface Queryable {
  /** Rows of a SELECT (or of a statement with RETURNING). */
  all<T = Record<string, unknown>>(sql: string, params?: readonly SqlValue[]): Promise<T[]>;
  /** Runs a statement; answers the number of rows it changed. */
  run(sql: string, params?: readonly SqlValue[]): Promise<number>;
}

export interface Tx extends Queryable {
  /** Sends a poke once, and only if, this transaction commits. */
  poke(poke: Poke): void;
}

/** "Something of this user changed": every stream of the user except the sender's pulls. */
export interface Poke {
  userId: string;
  seq: number;
  /** The session that made the change; its own streams are not poked. */
  sessionId?: string | null;
  /** The device that pushed, when it said; streams opened for that device are not poked. */
  deviceId?: string | null;
  /** Not a change: the session was signed out, its streams end. */
  endSession?: string | null;
  /** Not a change: the answer to an assistant run's confirmation, for the node running it. */
  runAnswer?: RunAnswer | null;
}

export interface RunAnswer {
  runId: string;
  toolUseId: string;
  approved: boolean;
}

export type PokeListener = (poke: Poke) => void;

export interface Db extends Queryable {
  readonly engine: "sqlite" | "postgres";
  /**
   * Runs `work` in one transaction that serialises with every other writer of
   * the same rows; it commits when `work` resolves and rolls back when it
   * throws. `work` may be run again after a serialisation failure, so it
   * must not have effects outside the transaction.
   */
  transaction<T>(work: (tx: Tx) => Promise<T>): Promise<T>;
  /** Pokes committed on any node reach every listener on every node. */
  onPoke(listener: PokeListener): () => void;
  close(): Promise<void>;
}

/** A poke that travels as text between nodes. */
export function encodePoke(poke: Poke): string {
  const a = poke.runAnswer ? [poke.runAnswer.runId, poke.runAnswer.toolUseId, poke.runAnswer.approved] : null;
  return JSON.stringify({ u: poke.userId, q: poke.seq, s: poke.sessionId ?? null, d: poke.deviceId ?? null, e: poke.endSession ?? null, a });
}

export function decodePoke(text: string): Poke | null {
  try {
    const v = JSON.parse(text) as { u?: unknown; q?: unknown; s?: unknown; d?: unknown; e?: unknown; a?: unknown };
    if (typeof v.u !== "string" || typeof v.q !== "number") return null;
    const a = Array.isArray(v.a) && v.a.length === 3 && typeof v.a[0] === "string" && typeof v.a[1] === "string" ? v.a : null;
    return {
      userId: v.u,
      seq: v.q,
      sessionId: typeof v.s === "string" ? v.s : null,
      deviceId: typeof v.d === "string" ? v.d : null,
      endSession: typeof v.e === "string" ? v.e : null,
      runAnswer: a ? { runId: a[0] as string, toolUseId: a[1] as string, approved: a[2] === true } : null,
    };
  } catch {
    return null;
  }
}

/** Calls every listener; one that throws does not keep the others from hearing. */
export class PokeFanout {
  private listeners = new Set<PokeListener>();

  add(listener: PokeListener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  emit(poke: Poke): void {
    for (const listener of [...this.listeners]) {
      try {
        listener(poke);
      } catch (error) {
        console.error("[service] poke listener failed:", error);
      }
    }
  }
}
