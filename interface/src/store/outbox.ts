// The outbox of changes not yet accepted by the service: at most one entry
// per row. An "upsert" entry holds no row of its own: the row it pushes is
// the table's current row, read when the outbox is read. So a never-synced
// planner stores (and loads) each row once, not twice. Only when a row with
// a pending entry is replaced or removed from outside (a pull, a full
// download) does the entry keep the local row it had to push.

import type { Moment, TableName, TableRows } from "./types";
import type { Change, Mutation } from "./snapshot";
import type { StoredMutation } from "./persistence";
import { outboxKey } from "./persistence";
import { newId, nowIso } from "./model";
import type { Tables } from "./tables";
import type { PendingUpserts } from "./chunks";
import { byPosition, newSeries, seriesId, upsertsOf } from "./chunks";

/**
 * The outbox as loaded: entries with their places (in any order), and the
 * usual upserts still in the form they were read in.
 */
export interface LoadedOutbox {
  entries: readonly Mutation[];
  order: readonly number[];
  upserts?: readonly PendingUpserts[];
}

export class Outbox {
  private held = new Map<string, StoredMutation>();
  private nextPlace = 0;
  private list: Mutation[] | null = null;
  /**
   * Entries as loaded, not yet in the map: a never-synced planner has an
   * entry for every row, and making and indexing them all is left to the
   * first use (or to idle time after start) rather than delaying the start.
   */
  private loaded: LoadedOutbox | null = null;
  /** How many entries the loaded outbox holds. */
  private loadedCount = 0;
  /** The loaded entries being made, then made and put in order, and how many of them are indexed already. */
  private making: LoadedOrder | null = null;
  private sorted: { entries: Mutation[]; order: number[]; renumbered: boolean } | null = null;
  private indexed = 0;

  constructor(
    private readonly tables: Tables,
    /** Told of every outbox key whose record changed, so it gets saved. */
    private readonly touched: (table: TableName, key: string) => void,
    /** Loaded places were found shared (after a failed load): every entry was touched and wants saving. */
    private readonly renumbered: () => void = () => undefined,
    /** Loaded entries of these tables could not be read (they stay as they are in storage). */
    private readonly unread: (tables: ReadonlySet<TableName>, count: number) => void = () => undefined,
  ) {}

  /** Entries by outbox key, oldest first. */
  get entries(): Map<string, StoredMutation> {
    if (this.loaded) this.index();
    return this.held;
  }

  get size(): number {
    if (!this.loaded) return this.held.size;
    return this.held.size + (this.sorted ? this.sorted.entries.length : this.loadedCount) - this.indexed;
  }

  /** The place the next entry gets. */
  get next(): number {
    if (this.loaded) this.index();
    return this.nextPlace;
  }

  has(table: TableName, key: string): boolean {
    return this.entries.has(outboxKey(table, key));
  }

  /** Replaces any entry for the row by a new one at the end. */
  record(table: TableName, op: Mutation["op"], key: string, at: Moment): void {
    const k = outboxKey(table, key);
    this.entries.delete(k);
    this.entries.set(k, { m: { id: newId(), table, op, key, at: textMoment(at) }, o: this.nextPlace++ });
    this.touched(table, k);
    this.list = null;
  }

  /**
   * Appends many changes at once (an import's); they replace any entries for
   * the same rows. Their ids are one series counted by place (see chunks.ts),
   * so the database keeps a chunk's worth of them in four values.
   */
  appendAll(changes: Iterable<[string, Change]>): void {
    const entries = this.entries;
    const { p, b } = newSeries(newId());
    for (const [k, c] of changes) {
      entries.delete(k);
      const o = this.nextPlace++;
      entries.set(k, { m: { id: seriesId(p, b, o), table: c.table, op: c.op, key: c.key, at: textMoment(c.at) }, o });
      this.touched(c.table, k);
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

  /** Installs entries as loaded; they are made, ordered and indexed on first use. */
  load(loaded: LoadedOutbox): void {
    this.held = new Map();
    this.nextPlace = 0;
    this.loadedCount = loaded.entries.length;
    for (const block of loaded.upserts ?? []) this.loadedCount += block.rows.length;
    this.loaded = this.loadedCount > 0 ? loaded : null;
    this.making = null;
    this.sorted = null;
    this.indexed = 0;
    this.list = null;
  }

  /**
   * Makes, orders and indexes loaded entries for at most about `budgetMs`
   * (all of them by default); true once all are. Any other use of the
   * outbox finishes the work first, so the map always keeps the outbox's
   * order.
   */
  index(budgetMs = Infinity): boolean {
    const loaded = this.loaded;
    if (!loaded) return true;
    const end = budgetMs === Infinity ? Infinity : performance.now() + budgetMs;
    if (!this.sorted) {
      const making = (this.making ??= new LoadedOrder(loaded));
      if (!making.make(end)) return false;
      this.making = null;
      this.sorted = this.sort(making);
      if (performance.now() > end) return false;
    }
    const sorted = this.sorted;
    const { entries, order } = sorted;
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
    this.sorted = null;
    if (sorted.renumbered) {
      for (const [k, e] of this.held) this.touched(e.m.table, k);
      this.renumbered();
    }
    return true;
  }

  /** Puts the made entries in outbox order. */
  private sort(making: LoadedOrder): { entries: Mutation[]; order: number[]; renumbered: boolean } {
    const out = making.finish();
    if (out.bad > 0) {
      console.error(`[norla] ${out.bad} stored outbox entries could not be read; they are kept unchanged in the local database`);
      this.unread(making.badTables, out.bad);
    }
    const n = out.order.length;
    this.nextPlace = n > 0 ? out.order[n - 1] + 1 : 0;
    return out;
  }
}

/**
 * The moment of a change as the database stores it: text. Another value (an
 * imported row's numeric `updated_at`) would be stored, then refused at the
 * next load, so the change is dated now instead.
 */
function textMoment(at: unknown): Moment {
  return typeof at === "string" && at !== "" ? at : nowIso();
}

/**
 * A loaded outbox's entries, oldest first, with their places. Places stored
 * twice (or not as numbers) are numbered afresh, and `renumbered` says so;
 * `bad` counts entries that could not be read.
 */
export function orderLoaded(loaded: LoadedOutbox): { entries: Mutation[]; order: number[]; renumbered: boolean; bad: number } {
  const making = new LoadedOrder(loaded);
  making.make(Infinity);
  return making.finish();
}

/** A loaded outbox's entries made a few blocks at a time (each block is one chunk record's), then put in order. */
class LoadedOrder {
  private entries: Mutation[] = [];
  private order: number[] = [];
  private bad = 0;
  /** Tables of the entries that could not be read. */
  readonly badTables = new Set<TableName>();
  private block = 0;

  constructor(private readonly loaded: LoadedOutbox) {}

  /** Makes blocks until all are made (true) or the clock passes `end`. */
  make(end: number): boolean {
    const blocks = this.loaded.upserts ?? [];
    while (this.block < blocks.length) {
      const block = blocks[this.block++];
      const made = upsertsOf(block);
      this.bad += made.bad;
      if (made.bad > 0) this.badTables.add(block.table);
      for (let k = 0; k < made.mutations.length; k++) {
        this.entries.push(made.mutations[k]);
        this.order.push(made.mo[k]);
      }
      if (this.block < blocks.length && performance.now() > end) return false;
    }
    return true;
  }

  finish(): { entries: Mutation[]; order: number[]; renumbered: boolean; bad: number } {
    const { entries, order, loaded } = this;
    for (let k = 0; k < loaded.entries.length; k++) {
      entries.push(loaded.entries[k]);
      order.push(loaded.order[k]);
    }
    const out = byPosition(order, entries);
    return { entries: out.values, order: out.positions, renumbered: out.renumbered, bad: this.bad };
  }
}
