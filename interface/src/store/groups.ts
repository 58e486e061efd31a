// Rows of one table grouped by a value they carry (a relation by its parent,
// its child or either end; a tag link by its item or its tag), each group in
// table order. Built on first read, brought along by one-row writes, dropped
// by bulk changes to be built again when next read.

import type { RowChange, Table } from "./tables";

/** Beyond this many rows changed at once building afresh is as cheap. */
const MAX_MOVES = 16;

export class GroupIndex<R> {
  private map: Map<string, R[]> | null = null;

  constructor(
    private readonly table: Table<R>,
    /** The groups a row belongs to (none, one or more, without repeats). */
    private readonly groupsOf: (row: R) => readonly string[],
    private readonly keyOf: (row: R) => string,
  ) {}

  /** The group's rows in table order; the live list, not to be changed. */
  get(group: string): readonly R[] {
    return this.built().get(group) ?? NONE;
  }

  changed(changes: readonly RowChange<R>[]): void {
    if (!this.map) return;
    if (changes.length > MAX_MOVES) {
      this.map = null;
      return;
    }
    // Every old row out first: the lists then hold only rows the table holds, so positions order them.
    for (const c of changes) {
      if (c.old === undefined) continue;
      for (const g of this.groupsOf(c.old)) {
        const list = this.map.get(g);
        const at = list ? list.indexOf(c.old) : -1;
        if (!list || at < 0) continue;
        list.splice(at, 1);
        if (list.length === 0) this.map.delete(g);
      }
    }
    for (const c of changes) {
      if (c.row === null) continue;
      for (const g of this.groupsOf(c.row)) {
        const list = this.map.get(g);
        if (list) list.splice(this.insertionPoint(list, c.o), 0, c.row);
        else this.map.set(g, [c.row]);
      }
    }
  }

  drop(): void {
    this.map = null;
  }

  private built(): Map<string, R[]> {
    if (this.map) return this.map;
    const map = new Map<string, R[]>();
    for (const row of this.table.rows) {
      for (const g of this.groupsOf(row)) {
        const list = map.get(g);
        if (list) list.push(row);
        else map.set(g, [row]);
      }
    }
    this.map = map;
    return map;
  }

  /** First index whose row sits after position o in the table. */
  private insertionPoint(list: readonly R[], o: number): number {
    let lo = 0;
    let hi = list.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.positionOf(list[mid]) <= o) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  private positionOf(row: R): number {
    return this.table.index.get(this.keyOf(row))?.o ?? -1;
  }
}

const NONE: readonly never[] = [];
