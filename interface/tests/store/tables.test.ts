import { describe, expect, it } from "vitest";
import { Table } from "../../src/store/tables";
import type { Tag } from "../../src/store/types";

function rng(seed: number) {
  return () => {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    return seed / 0x7fffffff;
  };
}

const tag = (id: string, name: string): Tag => ({ id, name, color: null, created_at: "x", updated_at: "x" });

// The table changes its array in place; a plain list of [key, row] pairs in
// order, changed the obvious way, must always agree with it.
describe("a table changed in place", () => {
  it.each([1, 2, 3, 4, 5, 6])("agrees with a plain ordered list (seed %i)", (seed) => {
    const r = rng(seed);
    const table = new Table<Tag>("tags");
    let model: [string, Tag][] = [];
    for (let step = 0; step < 400; step++) {
      const op = r();
      if (op < 0.9) {
        const changes = new Map<string, Tag | null>();
        const n = r() < 0.1 ? 40 : 1 + Math.floor(r() * 3);
        for (let i = 0; i < n; i++) {
          const key = "k" + Math.floor(r() * 60);
          changes.set(key, r() < 0.35 ? null : tag(key, "v" + step));
        }
        table.apply(changes);
        for (const [key, row] of changes) {
          const at = model.findIndex(([k]) => k === key);
          if (row === null) {
            if (at >= 0) model.splice(at, 1);
          } else if (at >= 0) model[at] = [key, row];
          else model.push([key, row]);
        }
      } else {
        // A whole new table: kept keys in a new order, some new ones.
        const rows = model.filter(() => r() < 0.7).map(([, row]) => row);
        if (r() < 0.5) rows.reverse();
        rows.push(tag("n" + step, "new"));
        table.replace(rows);
        model = rows.map((row) => [row.id, row]);
      }
      expect(table.rows).toEqual(model.map(([, row]) => row));
      expect([...table.index.keys()].sort()).toEqual(model.map(([k]) => k).sort());
      for (const [k, row] of model) expect(table.get(k)).toBe(row);
      const positions = table.rows.map((row) => table.index.get(row.id)!.o);
      expect(positions).toEqual(positions.slice().sort((a, b) => a - b));
    }
  });
});
