// One planner table in memory: its rows in table order, and each row's key
// and position. A one-row write changes the array in place (a replace by
// binary search on the positions, an append at the end), so its cost does
// not grow with the table.

import type { TableName, TableRows } from "./types";
import { TABLES, describeBadRow, rowKey, storableKey } from "./snapshot";
import { reportError } from "./errors";

export interface Entry<R> {
  row: R;
  /** Position in the table's order; increases with every appended row. */
  o: number;
}

/** One row's change: what it was (if anything) and what it is now (null when removed). */
export interface RowChange<R> {
  key: string;
  old: R | undefined;
  row: R | null;
  o: number;
}

/** Beyond this many removals at once one pass over the table is cheaper than splicing. */
const SPLICE_LIMIT = 16;

export class Table<R> {
  /** Live rows in table order: read them, never change them. */
  rows: R[] = [];
  /** `order[i]` is the position of `rows[i]`; strictly increasing. */
  private order: number[] = [];
  /** Rows by key; built when first needed after a load (see `index`). */
  private byKey: Map<string, Entry<R>> | null = new Map();
  next = 0;
  /** Bumped on every change; derived caches compare it. */
  version = 0;

  constructor(readonly name: TableName) {}

  /** Each row and its position by key. A loaded table builds it on first use, not at start. */
  get index(): Map<string, Entry<R>> {
    if (this.byKey) return this.byKey;
    const index = new Map<string, Entry<R>>();
    const { rows, order } = this;
    for (let i = 0; i < rows.length; i++) index.set(rowKey(this.name, rows[i]), { row: rows[i], o: order[i] });
    this.byKey = index;
    return index;
  }

  get(key: string): R | undefined {
    return this.index.get(key)?.row;
  }

  has(key: string): boolean {
    return this.index.has(key);
  }

  /** Replaces, appends or (for null) removes rows by key. */
  apply(changes: ReadonlyMap<string, R | null>): RowChange<R>[] {
    const out: RowChange<R>[] = [];
    const removed: number[] = [];
    for (const [key, row] of changes) {
      const entry = this.index.get(key);
      if (entry) {
        out.push({ key, old: entry.row, row, o: entry.o });
        if (row === null) {
          this.index.delete(key);
          removed.push(entry.o);
        } else {
          this.rows[this.at(entry.o)] = row;
          this.index.set(key, { row, o: entry.o });
        }
      } else if (row !== null) {
        const o = this.next++;
        this.rows.push(row);
        this.order.push(o);
        this.index.set(key, { row, o });
        out.push({ key, old: undefined, row, o });
      }
    }
    if (removed.length > SPLICE_LIMIT) {
      const gone = new Set(removed);
      const rows: R[] = [];
      const order: number[] = [];
      for (let i = 0; i < this.rows.length; i++) {
        if (gone.has(this.order[i])) continue;
        rows.push(this.rows[i]);
        order.push(this.order[i]);
      }
      this.rows = rows;
      this.order = order;
    } else {
      for (const o of removed) {
        const i = this.at(o);
        this.rows.splice(i, 1);
        this.order.splice(i, 1);
      }
    }
    if (out.length > 0) this.version += 1;
    return out;
  }

  /**
   * Installs a whole new table. A row that keeps its key and stays in order
   * keeps its position (and so its stored record); returns the keys whose
   * stored record changes.
   */
  replace(rows: R[]): string[] {
    const old = this.index;
    const index = new Map<string, Entry<R>>();
    const order: number[] = [];
    const changed: string[] = [];
    let last = -1;
    for (const row of rows) {
      const key = rowKey(this.name, row);
      const before = old.get(key);
      if (before && before.o > last && !index.has(key)) {
        index.set(key, { row, o: before.o });
        last = before.o;
        if (before.row !== row) changed.push(key);
      } else {
        last = this.next++;
        index.set(key, { row, o: last });
        changed.push(key);
      }
      order.push(last);
    }
    for (const key of old.keys()) if (!index.has(key)) changed.push(key);
    this.byKey = index;
    this.rows = rows;
    this.order = order;
    this.version += 1;
    return changed;
  }

  /** Rows as loaded, with their stored positions (in ascending order). */
  load(rows: R[], positions: readonly number[]): void {
    let next = 0;
    // A loop, not Math.max(...positions): a spread overflows the stack on large tables.
    for (let i = 0; i < positions.length; i++) if (positions[i] >= next) next = positions[i] + 1;
    this.byKey = rows.length > 0 ? null : new Map();
    this.rows = rows;
    this.order = positions.slice();
    this.next = next;
    this.version += 1;
  }

  clear(): void {
    this.load([], []);
  }

  /** Index in `rows` of the row at position o. */
  private at(o: number): number {
    let lo = 0;
    let hi = this.order.length - 1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      const v = this.order[mid];
      if (v === o) return mid;
      if (v < o) lo = mid + 1;
      else hi = mid - 1;
    }
    throw new Error(`table ${this.name}: no row at position ${o}`);
  }
}

export type Tables = { [T in TableName]: Table<TableRows[T]> };

export function makeTables(): Tables {
  const tables = {} as Record<TableName, Table<unknown>>;
  for (const name of TABLES) tables[name] = new Table(name);
  return tables as Tables;
}

/**
 * The rows of a whole table from outside: rows without a usable key are
 * reported and left out, and a later row with the key of an earlier one
 * takes its place.
 */
export function keyedRows<T extends TableName>(table: T, rows: unknown): TableRows[T][] {
  const out: TableRows[T][] = [];
  const at = new Map<string, number>();
  for (const row of Array.isArray(rows) ? rows : []) {
    const key = storableKey(table, row);
    if (key === null) {
      reportError("downloaded row refused: " + describeBadRow(table, row), new Error("unusable key"));
      continue;
    }
    const earlier = at.get(key);
    if (earlier === undefined) {
      at.set(key, out.length);
      out.push(row as TableRows[T]);
    } else {
      out[earlier] = row as TableRows[T];
    }
  }
  return out;
}
