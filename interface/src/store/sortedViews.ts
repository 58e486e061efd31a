// Read views of the items kept in order across writes: list order (with one
// view per filter of "list_items") and newest change first (for search). The
// link tables' groups are in groups.ts. A one-row write moves one row in each built
// view by binary search; a bulk change drops them to be built again on the
// next read. Ties are broken by table position, so a view kept up to date
// and one sorted afresh always agree.

import type { Item } from "./types";
import { NULL_SORT_ORDER } from "./types";
import type { RowChange, Table } from "./tables";

type Compare = (a: Item, b: Item) => number;

/** Beyond this many rows changed at once a fresh sort is as cheap. */
const MAX_MOVES = 16;

export class ItemViews {
  private listOrder: Item[] | null = null;
  private newest: Item[] | null = null;
  private filtered = new Map<string, { type: string | null; all: boolean; rows: Item[] }>();
  private readonly byList: Compare;
  private readonly byNewest: Compare;
  /** Position of a row no longer in the table, while it is taken out of the views. */
  private leaving: { row: Item; o: number } | null = null;

  constructor(private readonly items: Table<Item>) {
    const o = (item: Item) => (this.leaving?.row === item ? this.leaving.o : (this.items.index.get(item.id)?.o ?? -1));
    this.byList = (a, b) => compareListOrder(a, b) || o(a) - o(b);
    this.byNewest = (a, b) => compareText(b.updated_at, a.updated_at) || o(a) - o(b);
  }

  /** Items of one type (all when null), live or all, in list order. A fresh array. */
  list(type: string | null, all: boolean): Item[] {
    const key = (type ?? "") + (type === null ? "*" : "=") + (all ? "all" : "live");
    let view = this.filtered.get(key);
    if (!view) {
      view = { type, all, rows: this.inListOrder().filter((i) => matches(i, type, all)) };
      this.filtered.set(key, view);
    }
    return view.rows.slice();
  }

  inListOrder(): Item[] {
    this.listOrder ??= this.items.rows.slice().sort(this.byList);
    return this.listOrder;
  }

  /** Items by latest change first; the live view, not to be changed. */
  newestFirst(): Item[] {
    this.newest ??= this.items.rows.slice().sort(this.byNewest);
    return this.newest;
  }

  /** Brings the built views up to date with changes just applied to the table. */
  changed(changes: readonly RowChange<Item>[]): void {
    if (changes.length > MAX_MOVES) {
      this.drop();
      return;
    }
    for (const c of changes) {
      this.leaving = c.old !== undefined ? { row: c.old, o: c.o } : null;
      const ok =
        this.move(this.listOrder, this.byList, c, () => true) &&
        this.move(this.newest, this.byNewest, c, () => true) &&
        [...this.filtered.values()].every((v) => this.move(v.rows, this.byList, c, (i) => matches(i, v.type, v.all)));
      this.leaving = null;
      if (!ok) {
        this.drop();
        return;
      }
    }
  }

  drop(): void {
    this.listOrder = null;
    this.newest = null;
    this.filtered.clear();
  }

  /** Takes the old row out of one view and puts the new one in; false when the view lost its order. */
  private move(rows: Item[] | null, compare: Compare, c: RowChange<Item>, member: (i: Item) => boolean): boolean {
    if (!rows) return true;
    if (c.old !== undefined && member(c.old)) {
      const at = find(rows, c.old, compare);
      if (at < 0) return false;
      rows.splice(at, 1);
    }
    if (c.row !== null && member(c.row)) rows.splice(insertionPoint(rows, c.row, compare), 0, c.row);
    return true;
  }
}

function matches(item: Item, type: string | null, all: boolean): boolean {
  return (type === null || item.type === type) && (all || !item.deleted);
}

/** Manual list order: ascending position (none counts as very late), then oldest first. */
export function compareListOrder(a: Item, b: Item): number {
  return (a.sort_order ?? NULL_SORT_ORDER) - (b.sort_order ?? NULL_SORT_ORDER) || compareText(a.created_at, b.created_at);
}

export function compareText(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

/** First index whose row sorts after `row`. */
function insertionPoint<T>(rows: readonly T[], row: T, compare: (a: T, b: T) => number): number {
  let lo = 0;
  let hi = rows.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (compare(rows[mid], row) <= 0) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** Index of this very row object, found by binary search (rows with odd fields may sort oddly: then a scan). */
function find<T>(rows: readonly T[], row: T, compare: (a: T, b: T) => number): number {
  let lo = 0;
  let hi = rows.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (compare(rows[mid], row) < 0) lo = mid + 1;
    else hi = mid;
  }
  if (rows[lo] === row) return lo;
  return rows.indexOf(row);
}
