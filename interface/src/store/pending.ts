// The keys whose latest change is not yet known to be on disk. Each key
// carries the stamp of its latest change, so a save that completes forgets
// only what it wrote: a key changed again while the save was in flight stays.

import type { TableName } from "./types";
import type { SaveBatch } from "./persistence";
import { TABLES } from "./snapshot";

export class PendingChanges {
  readonly rows = {} as Record<TableName, Map<string, number>>;
  readonly outbox = new Map<string, number>();
  /** Stamp of the latest change of the sync record; 0 when it is saved. */
  meta = 0;
  /** The latest stamp handed out. */
  stamp = 0;

  constructor() {
    for (const table of TABLES) this.rows[table] = new Map();
  }

  row(table: TableName, key: string): void {
    this.rows[table].set(key, ++this.stamp);
  }

  outboxKey(key: string): void {
    this.outbox.set(key, ++this.stamp);
  }

  markMeta(): void {
    this.meta = ++this.stamp;
  }

  isEmpty(): boolean {
    return this.meta === 0 && this.outbox.size === 0 && TABLES.every((t) => this.rows[t].size === 0);
  }

  /** A batch taken when the stamps stood at `upTo` is on disk. */
  confirm(batch: SaveBatch, upTo: number): void {
    for (const table of TABLES) {
      const pending = this.rows[table];
      for (const key of batch.rows[table]?.keys() ?? []) {
        if ((pending.get(key) ?? Infinity) <= upTo) pending.delete(key);
      }
    }
    for (const key of batch.outbox.keys()) {
      if ((this.outbox.get(key) ?? Infinity) <= upTo) this.outbox.delete(key);
    }
    // The batch carried the sync record, or was taken knowing it must not.
    if (this.meta <= upTo) this.meta = 0;
  }
}
