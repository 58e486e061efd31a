// The keys whose latest change is not yet known to be on disk. Each key
// carries the stamp of its latest change, so a save that completes forgets
// only what it wrote: a key changed again while the save was in flight stays.

import type { TableName } from "./types";
import type { SaveBatch } from "./persistence";
import { TABLES } from "./snapshot";

export class PendingChanges {
  readonly rows = {} as Record<TableName, Map<string, number>>;
  /** Outbox keys by the table of their row. */
  readonly outbox = {} as Record<TableName, Map<string, number>>;
  /** Tables replaced as a whole (stamp of the latest replacement; 0 when saved): their keys are not listed one by one. */
  readonly whole = {} as Record<TableName, number>;
  /** Stamp of the latest change of the sync record; 0 when it is saved. */
  meta = 0;
  /** Stamp of the latest replacement of the whole stored state (an account switch); 0 when it is saved. */
  reset = 0;
  /** Which stored records that replacement sets aside first (see `SaveBatch.reset`). */
  resetAside: "unreadable" | "all" = "unreadable";
  /** The latest stamp handed out. */
  stamp = 0;

  constructor() {
    for (const table of TABLES) {
      this.rows[table] = new Map();
      this.outbox[table] = new Map();
      this.whole[table] = 0;
    }
  }

  row(table: TableName, key: string): void {
    this.rows[table].set(key, ++this.stamp);
  }

  outboxKey(table: TableName, key: string): void {
    this.outbox[table].set(key, ++this.stamp);
  }

  markWhole(table: TableName): void {
    this.whole[table] = ++this.stamp;
  }

  /** Changed keys of one table, rows and outbox entries together (infinite for a replaced table). */
  count(table: TableName): number {
    return this.whole[table] > 0 ? Infinity : this.rows[table].size + this.outbox[table].size;
  }

  markMeta(): void {
    this.meta = ++this.stamp;
  }

  /** The stored state is to be replaced whole: every table and the sync record. */
  markReset(aside: "unreadable" | "all"): void {
    if (this.reset === 0 || aside === "all") this.resetAside = aside;
    for (const table of TABLES) this.markWhole(table);
    this.markMeta();
    this.reset = ++this.stamp;
  }

  isEmpty(): boolean {
    return this.meta === 0 && this.reset === 0 && TABLES.every((t) => this.count(t) === 0);
  }

  /** A batch taken when the stamps stood at `upTo` is on disk. */
  confirm(batch: SaveBatch, upTo: number): void {
    const forget = (pending: Map<string, number>, keys: Iterable<string>) => {
      for (const key of keys) if ((pending.get(key) ?? Infinity) <= upTo) pending.delete(key);
    };
    // Keeps only the keys changed after the batch was taken (usually none).
    const later = (pending: Map<string, number>) => {
      const kept = new Map<string, number>();
      for (const [key, stamp] of pending) if (stamp > upTo) kept.set(key, stamp);
      return kept;
    };
    for (const table of TABLES) {
      if (batch.whole?.[table]) {
        // The whole table was written as it stood: every change made until then is in.
        this.rows[table] = later(this.rows[table]);
        this.outbox[table] = later(this.outbox[table]);
        if (this.whole[table] <= upTo) this.whole[table] = 0;
      } else {
        forget(this.rows[table], batch.rows[table]?.keys() ?? []);
      }
    }
    for (const key of batch.outbox.keys()) {
      const table = key.slice(0, key.indexOf(":")) as TableName;
      const pending = this.outbox[table];
      if (pending && (pending.get(key) ?? Infinity) <= upTo) pending.delete(key);
    }
    // The batch carried the sync record, or was taken knowing it must not.
    if (this.meta <= upTo) this.meta = 0;
    if (this.reset <= upTo) this.reset = 0;
  }
}
