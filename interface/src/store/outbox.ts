// The outbox of changes not yet accepted by the service: at most one entry
// per row. An "upsert" entry holds no row of its own: the row it pushes is
// the table's current row, read when the outbox is read. So a never-synced
// planner stores (and loads) each row once, not twice. Only when a row with
// a pending entry is replaced or removed from outside (a pull, a full
// download) does the entry keep the local row it had to push.

import type { Moment, TableName, TableRows } from "./types";
import type { Mutation } from "./snapshot";
import type { StoredMutation } from "./persistence";
import { outboxKey } from "./persistence";
import { newId } from "./model";
import type { Tables } from "./tables";

export class Outbox {
  private held = new Map<string, StoredMutation>();
  next = 0;
  private list: Mutation[] | null = null;
  /**
   * Entries as loaded, not yet put in the map: a never-synced planner has an
   * entry for every row, and indexing them all is left to the first use
   * (or to idle time after start) rather than delaying the start.
   */
  private loaded: { entries: readonly Mutation[]; order: readonly number[] } | null = null;
  /** How many of the loaded entries are indexed already. */
  private indexed = 0;

  constructor(
    private readonly tables: Tables,
    /** Told of every outbox key whose record changed, so it gets saved. */
    private readonly touched: (table: TableName, key: string) => void,
  ) {}

  /** Entries by outbox key, oldest first. */
  get entries(): Map<string, StoredMutation> {
    if (this.loaded) this.index();
    return this.held;
  }

  get size(): number {
    return this.held.size + (this.loaded ? this.loaded.entries.length - this.indexed : 0);
  }

  has(table: TableName, key: string): boolean {
    return this.entries.has(outboxKey(table, key));
  }

  /** Replaces any entry for the row by a new one at the end. */
  record(table: TableName, op: Mutation["op"], key: string, at: Moment): void {
    const k = outboxKey(table, key);
    this.entries.delete(k);
    this.entries.set(k, { m: { id: newId(), table, op, key, at }, o: this.next++ });
    this.touched(table, k);
    this.list = null;
  }

  /** Appends prepared entries (an import's); they replace any for the same rows. */
  appendAll(mutations: Iterable<[string, Mutation]>): void {
    for (const [k, m] of mutations) {
      this.entries.delete(k);
      // An entry without a row of its own is taken as it is (entries are replaced, never changed).
      const entry = m.row === undefined ? m : { id: m.id, table: m.table, op: m.op, key: m.key, at: m.at };
      this.entries.set(k, { m: entry, o: this.next++ });
      this.touched(m.table, k);
    }
    this.list = null;
  }

  /** Drops the entries for these outbox keys. */
  removeKeys(keys: Iterable<string>): void {
    const entries = this.entries;
    for (const k of keys) {
      const e = entries.get(k);
      if (e === undefined) continue;
      entries.delete(k);
      this.touched(e.m.table, k);
    }
    this.list = null;
  }

  ack(ids: readonly string[]): void {
    const acked = new Set(ids);
    for (const [k, e] of this.entries) {
      if (!acked.has(e.m.id)) continue;
      this.entries.delete(k);
      this.touched(e.m.table, k);
    }
    this.list = null;
  }

  clear(): void {
    this.removeKeys([...this.entries.keys()]);
  }

  /** Pending local times by outbox key. */
  pendingAt(): Map<string, Moment> {
    const at = new Map<string, Moment>();
    for (const [k, e] of this.entries) at.set(k, e.m.at);
    return at;
  }

  /**
   * A row with a pending upsert is about to change (or go) from outside: the
   * entry keeps the local row it pushes.
   */
  keepLocalRow(table: TableName, key: string, local: TableRows[TableName]): void {
    const k = outboxKey(table, key);
    const e = this.entries.get(k);
    if (!e || e.m.op !== "upsert" || e.m.row !== undefined) return;
    e.m = { ...e.m, row: local };
    this.touched(table, k);
    this.list = null;
  }

  /** The entries oldest first, each upsert with the row it pushes. Cached until the next change. */
  mutations(): Mutation[] {
    if (this.list) return this.list;
    const out: Mutation[] = [];
    for (const { m } of this.entries.values()) {
      if (m.op !== "upsert") {
        out.push(m);
        continue;
      }
      const row = m.row ?? this.tables[m.table].get(m.key);
      // An upsert of a row that is neither held nor kept has nothing to push.
      if (row !== undefined) out.push({ id: m.id, table: m.table, op: m.op, key: m.key, row, at: m.at });
    }
    this.list = out;
    return out;
  }

  /** Rows changed in the tables: the materialised list is stale. */
  stale(): void {
    this.list = null;
  }

  /** Installs entries as loaded (oldest first, with their positions); they are indexed on first use. */
  load(entries: readonly Mutation[], order: readonly number[]): void {
    this.held = new Map();
    let next = 0;
    // A loop, not Math.max(...order): a spread overflows the stack on large outboxes.
    for (const o of order) if (o >= next) next = o + 1;
    this.next = next;
    this.loaded = entries.length > 0 ? { entries, order } : null;
    this.indexed = 0;
    this.list = null;
  }

  /**
   * Indexes loaded entries, in order, for at most about `budgetMs` (all of
   * them by default); true once all are. Any other use of the outbox
   * finishes the work first, so the map always keeps the outbox's order.
   */
  index(budgetMs = Infinity): boolean {
    const loaded = this.loaded;
    if (!loaded) return true;
    const { entries, order } = loaded;
    const end = budgetMs === Infinity ? Infinity : performance.now() + budgetMs;
    let i = this.indexed;
    while (i < entries.length) {
      const m = entries[i];
      this.held.set(outboxKey(m.table, m.key), { m, o: order[i] });
      i += 1;
      if ((i & 1023) === 0 && performance.now() > end) break;
    }
    this.indexed = i;
    if (i < entries.length) return false;
    this.loaded = null;
    return true;
  }
}
