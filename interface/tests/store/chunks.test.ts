import { describe, expect, it } from "vitest";
import type { ChunkEntry } from "../../src/store/chunks";
import { allMutations, byPosition, decodeChunk, emptyDecoded, encodeChunk, newSeries, readChunk, seriesId } from "../../src/store/chunks";
import type { Mutation } from "../../src/store/snapshot";
import type { Item, TableName } from "../../src/store/types";
import { itemRow } from "./helpers";

const item = itemRow("a", "todo", { status: "todo" });
const upsert = (key: string, at: string, row?: unknown): Mutation => ({ id: "m-" + key, table: "items", op: "upsert", key, at, ...(row ? { row: row as never } : {}) });

/** Encodes, clones as the database would, and reads back. */
function roundTrip(table: TableName, entries: [string, ChunkEntry][]): Map<string, ChunkEntry> {
  const record = encodeChunk(table, new Map(entries));
  return readChunk(table, structuredClone(record)).entries;
}

describe("chunk records", () => {
  const cases: [string, TableName, [string, ChunkEntry][]][] = [
    ["a row of the usual shape", "items", [["a", { o: 3, row: item, mo: -1 }]]],
    ["a row with a field more and its pending change", "items", [["b", { o: 1, row: { ...item, id: "b", extra: [1] } as never, m: upsert("b", item.updated_at), mo: 7 }]]],
    ["fields in another order", "relations", [["r", { o: 0, row: { to_id: "y", id: "r", from_id: "x", rel_type: "parent", created_at: "c", updated_at: "u" } as never, mo: -1 }]]],
    ["a change made at another moment than the row's", "items", [["a", { o: 0, row: item, m: upsert("a", "2030-01-01T00:00:00.000Z"), mo: 2 }]]],
    ["an upsert that keeps the local row it pushes", "items", [["a", { o: 0, row: item, m: upsert("a", "x", { ...item, title: "mine" }), mo: 0 }]]],
    ["a purge of a row no longer held", "items", [["gone", { o: -1, m: { id: "p", table: "items", op: "purge", key: "gone", at: "t" }, mo: 4 }]]],
    ["a tag link and its change", "item_tags", [["i:t", { o: 0, row: { item_id: "i", tag_id: "t" }, m: { id: "q", table: "item_tags", op: "upsert", key: "i:t", at: "t" }, mo: 0 }]]],
    ["a title that is not text and odd values", "items", [["a", { o: 0, row: { ...item, title: 42 as never, sort_order: undefined as never }, mo: -1 }]]],
    [
      "texts holding the separator, empty and missing ones",
      "items",
      [
        ["a", { o: 0, row: { ...item, title: "one\u001ftwo" }, m: upsert("a", item.updated_at), mo: 0 }],
        ["b", { o: 1, row: { ...item, id: "b", title: "" }, m: upsert("b", item.updated_at), mo: 1 }],
        ["c", { o: 2, row: { ...item, id: "c", title: null }, mo: -1 }],
      ],
    ],
    [
      "many rows and their changes",
      "relations",
      Array.from({ length: 40 }, (_, i): [string, ChunkEntry] => {
        const row = { id: "r" + i, from_id: "x", to_id: "y" + i, rel_type: "parent", created_at: "c", updated_at: "u" + i };
        return ["r" + i, { o: i * 2, row, mo: 40 - i, m: i % 3 === 0 ? undefined : { id: "m" + i, table: "relations", op: "upsert", key: "r" + i, at: "u" + i } }];
      }),
    ],
  ];
  // An import's upserts: ids of one series counted by place, one moment.
  const series = newSeries("3058a338-dab2-4b3b-9bdf-fffffffffffe");
  const imported = (id: string, o: number, mo: number, at = "2030-01-01T00:00:00.000Z", p = series.p): [string, ChunkEntry] => [
    id,
    { o, row: { ...item, id }, mo, m: { id: seriesId(p, series.b, mo), table: "items", op: "upsert", key: id, at } },
  ];
  cases.push(
    ["an import's upserts, their ids crossing the end of the counter", "items", [imported("a", 0, 1), imported("b", 5, 6), imported("c", 9, 10)]],
    [
      "two series, one moment the rows' own, and entries of neither",
      "items",
      [
        imported("a", 0, 3),
        imported("b", 1, 4, item.updated_at),
        imported("c", 2, 5, item.updated_at),
        imported("d", 3, 9),
        imported("e", 4, 6, item.updated_at, "00000000-0000-4000-8000-"),
        ["f", { o: 5, row: { ...item, id: "f" }, mo: 7, m: upsert("f", item.updated_at) }],
      ],
    ],
  );

  it("an import's upserts are stored as their series: a few values for the record", () => {
    const record = encodeChunk("items", new Map([imported("z", 4, 7), imported("a", 0, 3), imported("b", 2, 9)]))!;
    // z and a share the distance from position to place; b is on its own.
    expect(record.s).toEqual({ k: 2, d: 3, p: series.p, b: series.b, a: "2030-01-01T00:00:00.000Z" });
    expect(record.c[0]).toBe("z\u001fa\u001fb");
    expect(record.m).toHaveLength(6);
    expect(seriesId(series.p, series.b, 1)).toBe("3058a338-dab2-4b3b-9bdf-ffffffffffff");
    expect(seriesId(series.p, series.b, 2)).toBe("3058a338-dab2-4b3b-9bdf-000000000000");
  });

  it.each([
    ["more rows than the record holds", { k: 9 }],
    ["a distance that is no whole number", { d: 0.5 }],
    ["a prefix of another length", { p: "abc" }],
    ["a start beyond the counter", { b: 2 ** 48 }],
    ["a moment that is no text", { a: 5 }],
  ])("a series with %s counts as one bad entry; the rows are kept", (_, change) => {
    const record = structuredClone(encodeChunk("items", new Map([imported("a", 0, 1), imported("b", 1, 2)]))!);
    Object.assign(record.s!, change);
    const d = emptyDecoded();
    decodeChunk("items", record, d);
    expect(d.rows).toHaveLength(2);
    expect(allMutations(d).mutations).toEqual([]);
    expect(d.bad).toBe(1);
  });

  it.each(cases)("%s reads back as written", (_, table, entries) => {
    const back = roundTrip(table, entries);
    // (Rows of a series come first in the record.)
    expect([...back.keys()].sort()).toEqual(entries.map(([k]) => k).sort());
    for (const [k, e] of entries) {
      const got = back.get(k)!;
      if (e.row !== undefined) {
        expect(got.row).toEqual(e.row);
        expect(Object.keys(got.row!)).toEqual(Object.keys(e.row));
        expect(got.o).toBe(e.o);
      } else {
        expect(got.row).toBeUndefined();
      }
      expect(got.m).toEqual(e.m);
      if (e.m) expect(got.mo).toBe(e.mo);
    }
  });

  it("rows of the usual shape are kept by column, other shapes whole", () => {
    const record = encodeChunk(
      "items",
      new Map<string, ChunkEntry>([
        ["a", { o: 0, row: item, mo: -1 }],
        ["b", { o: 1, row: { ...item, id: "b", extra: 1 } as never, mo: -1 }],
      ]),
    )!;
    expect(record.n).toBe(1);
    // A column of texts is one text; other columns stay lists.
    expect(record.c[0]).toBe("a");
    expect(record.c[4]).toEqual([false]);
    expect(record.x).toEqual([1, { ...item, id: "b", extra: 1 }]);
    expect(encodeChunk("items", new Map())).toBeNull();
    // Columns that repeat values are dictionaries: the distinct values, and a code per row.
    const four = encodeChunk(
      "items",
      new Map(["a", "b", "c", "d"].map((id, o): [string, ChunkEntry] => [id, { o, row: { ...item, id, deleted: o === 2, sort_order: [null, -0, 0, NaN][o] }, mo: -1 }])),
    )!;
    expect(four.c[0]).toBe("a\u001fb\u001fc\u001fd");
    expect(four.c[1]).toEqual({ v: ["todo"], i: "\0\0\0\0" });
    expect(four.c[4]).toEqual({ v: [false, true], i: "\0\0\u0001\0" });
    // -0 is not told apart from 0 by a dictionary: such a column stays a list.
    expect(four.c[9]).toEqual([null, -0, 0, NaN]);
    const back = readChunk("items", structuredClone(four)).entries;
    expect(Object.is((back.get("b")!.row as Item).sort_order, -0)).toBe(true);
    expect((back.get("c")!.row as Item).deleted).toBe(true);
  });

  it("entries that cannot be read are counted and left out; the rest is kept", () => {
    const record = structuredClone(
      encodeChunk(
        "items",
        new Map<string, ChunkEntry>([
          ["a", { o: 0, row: item, m: upsert("a", item.updated_at), mo: 1 }],
          ["b", { o: 1, row: { ...item, id: "b" }, mo: -1 }],
        ]),
      )!,
    );
    record.c[0] = ["a", null]; // row b lost its key
    record.m.push(0, 1, 5, 1, 0, 0); // an id that is not text
    record.m.push("k", 2, "id", 9, "t", 0); // an unknown op
    const d = emptyDecoded();
    decodeChunk("items", record, d);
    expect(d.rows.map((r) => (r as { id: string }).id)).toEqual(["a"]);
    expect(allMutations(d).mutations.map((m) => m.key)).toEqual(["a"]);
    expect(d.bad).toBe(3);
    const junk = emptyDecoded();
    decodeChunk("items", { o: [1] }, junk);
    decodeChunk("items", "text", junk);
    expect(junk).toEqual({ ...emptyDecoded(), bad: 2 });
  });
});

describe("chunk records as written before layout 7, and damaged ones", () => {
  /** A record as layout 6 wrote it: every column a list, upserts as flat triples. */
  const v6 = {
    n: 2,
    o: [4, 1],
    c: [["a", "b"], ["todo", "todo"], ["a", "b"], ['{"status":"todo"}', "{}"], [false, false], [null, null], ["user", "user"], ["t0", "t0"], ["t1", "t2"], [null, 3]],
    x: [],
    u: [1, 7, "m-b", 0, 9, "m-a"],
    m: [],
  };

  it("reads rows and upserts of the older form", () => {
    const d = emptyDecoded();
    decodeChunk("items", structuredClone(v6), d);
    expect(d.rows.map((r) => (r as { id: string }).id)).toEqual(["a", "b"]);
    expect(d.o).toEqual([4, 1]);
    expect(d.bad).toBe(0);
    const { mutations, mo } = allMutations(d);
    expect(mutations).toEqual([
      { id: "m-b", table: "items", op: "upsert", key: "b", at: "t2" },
      { id: "m-a", table: "items", op: "upsert", key: "a", at: "t1" },
    ]);
    expect(mo).toEqual([7, 9]);
  });

  it.each([
    ["an id that is no text", { ...v6, u: [1, 7, 5, 0, 9, "m-a"] }, ["m-a"], 1],
    ["an upsert of a row the record lacks", { ...v6, u: [1, 7, "m-b", 6, 9, "m-a"] }, ["m-b"], 1],
    ["joined ids one short", { ...v6, u: { r: [1, 0], o: [7, 9], i: "m-b" } }, [], 2],
    ["joined ids and a place that is no number", { ...v6, u: { r: [1, 0], o: [7, "9"], i: "m-b\u001fm-a" } }, ["m-b"], 1],
    ["upserts of no known form", { ...v6, u: { r: [1] } }, [], 1],
    ["a place that is no number, in the usual form", { ...v6, u: { r: 2, o: "7,x", i: "m-a\u001fm-b" } }, ["m-a"], 1],
    ["more rows named than the record holds", { ...v6, u: { r: 3, o: "7,8,9", i: "m-a\u001fm-b\u001fm-c" } }, [], 1],
    // A column that cannot be read loses the record: each of its rows counts.
    ["a column of another length", { ...v6, c: [...v6.c.slice(0, 9), "3"] }, [], 2],
    ["a dictionary code beyond its values", { ...v6, c: [...v6.c.slice(0, 9), { v: [null], i: "\0\u0001" }] }, [], 2],
    ["a dictionary of another length", { ...v6, c: [...v6.c.slice(0, 9), { v: [null], i: "\0" }] }, [], 2],
    ["a trailing part of a triple", { ...v6, u: [1, 7, "m-b", 0, 9, "m-a", 1] }, ["m-b", "m-a"], 1],
    ["a trailing part of an odd row's pair", { ...v6, x: [5, { ...v6, id: "z" }, 6] }, ["m-b", "m-a"], 1],
    ["a trailing part of a change's six values", { ...v6, m: ["gone", 3, "m-g", 0, "t"] }, ["m-b", "m-a"], 1],
  ])("%s: the rest is kept", (_, record, ids, bad) => {
    const d = emptyDecoded();
    decodeChunk("items", structuredClone(record), d);
    const made = allMutations(d);
    expect(made.mutations.map((m) => m.id)).toEqual(ids);
    expect(d.bad + made.bad).toBe(bad);
  });

  it("only items whose type or properties name a template are offered for upgrading", () => {
    const plain = encodeChunk("items", new Map([["a", { o: 0, row: item, mo: -1 }]]));
    const old = encodeChunk("items", new Map([["b", { o: 0, row: { ...item, id: "b", properties: '{"template_id":"t"}' }, mo: -1 }]]));
    const d = emptyDecoded();
    decodeChunk("items", structuredClone(plain), d);
    expect(d.maybeOld).toEqual([]);
    decodeChunk("items", structuredClone(old), d);
    expect(d.maybeOld.map((r) => (r as { id: string }).id)).toEqual(["b"]);
  });
});

describe("ordering loaded rows by position", () => {
  it.each([
    ["ascending already", [1, 4, 9], ["a", "b", "c"], [1, 4, 9], ["a", "b", "c"], false],
    ["shuffled", [9, 1, 4], ["c", "a", "b"], [1, 4, 9], ["a", "b", "c"], false],
    ["a position stored twice", [5, 2, 5], ["x", "y", "z"], [0, 1, 2], ["y", "x", "z"], true],
    ["a position that is no number", [2, NaN, 1], ["b", "z", "a"], [0, 1, 2], ["a", "b", "z"], true],
    ["positions beyond packing", [2 ** 40, 3], ["b", "a"], [3, 2 ** 40], ["a", "b"], false],
    ["sparse positions", [5_000_000, 3, 70], ["c", "a", "b"], [3, 70, 5_000_000], ["a", "b", "c"], false],
    ["a dense position stored twice", [3, 1, 3, 0], ["x", "b", "y", "a"], [0, 1, 2, 3], ["a", "b", "x", "y"], true],
    ["nothing", [], [], [], [], false],
  ] as [string, number[], string[], number[], string[], boolean][])("%s", (_, positions, values, wantP, wantV, renumbered) => {
    const out = byPosition(positions.slice(), values.slice());
    expect(out.values).toEqual(wantV);
    expect(out.positions).toEqual(wantP);
    expect(out.renumbered).toBe(renumbered);
  });

  it("a large shuffled table comes out in order", () => {
    const n = 100_000;
    const positions = Array.from({ length: n }, (_, i) => ((i * 7919) % n) * 3);
    const out = byPosition(positions.slice(), positions.map(String));
    expect(out.renumbered).toBe(false);
    expect(out.positions.every((p, i) => i === 0 || p > out.positions[i - 1])).toBe(true);
    expect(out.values.every((v, i) => v === String(out.positions[i]))).toBe(true);
  });
});

describe("every record the encoder writes reads back whole (seeded random entries)", () => {
  const FIELD_NAMES: Record<TableName, string[]> = {
    items: ["id", "type", "title", "properties", "deleted", "deleted_at", "created_by", "created_at", "updated_at", "sort_order"],
    relations: ["id", "from_id", "to_id", "rel_type", "created_at", "updated_at"],
    tags: ["id", "name", "color", "created_at", "updated_at"],
    item_tags: ["item_id", "tag_id"],
    chats: ["id", "title", "created_at", "updated_at"],
    chat_messages: ["id", "chat_id", "role", "content", "metadata", "created_at"],
  };
  const TEXTS = ["", "a", "todo", "x\u001fy", "\u001f", "a:b", "::", "ü🎉", "2024-01-01T00:00:00.000Z", "x".repeat(300), "\0"];
  const VALUES: unknown[] = [...TEXTS, 0, -0, NaN, Infinity, -1.5, 2 ** 53, null, undefined, true, false, { a: [1] }, [1, "x"], []];

  function rng(seed: number) {
    return () => {
      seed = (seed * 1103515245 + 12345) & 0x7fffffff;
      return seed / 0x7fffffff;
    };
  }

  function randomEntries(seed: number): [TableName, Map<string, ChunkEntry>] {
    const random = rng(seed);
    const pick = <T,>(list: readonly T[]): T => list[Math.floor(random() * list.length)];
    const table = pick(Object.keys(FIELD_NAMES) as TableName[]);
    const fields = FIELD_NAMES[table];
    const entries = new Map<string, ChunkEntry>();
    const { p, b } = newSeries("0c1d2e3f-4a5b-4c6d-8e7f-ffffffffff00");
    // A few shared values per field make dictionary columns likely.
    const usual = fields.map(() => Array.from({ length: 3 }, () => pick(VALUES)));
    const count = 1 + Math.floor(random() * 60);
    let place = Math.floor(random() * 5);
    for (let i = 0; i < count; i++) {
      const id = `k${i}${pick(["", ":", "\u001f", "é"])}${Math.floor(random() * 1e6)}`;
      const row: Record<string, unknown> = {};
      for (const [f, name] of fields.entries()) {
        if (name === "id") row.id = id;
        else if (name === "item_id") row.item_id = id;
        else if (name === "tag_id") row.tag_id = pick(["t", "t:1", "ü"]);
        else row[name] = random() < 0.7 ? pick(usual[f]) : pick(VALUES);
      }
      const shape = random();
      // (The store keeps no row without its key: a missing field is never a key.)
      if (shape < 0.05 && table !== "item_tags") delete row[fields[fields.length - 1]];
      else if (shape < 0.1) row.extra = pick(VALUES);
      const key = table === "item_tags" ? `${row.item_id}:${row.tag_id}` : id;
      const held = random() < 0.9;
      const entry: ChunkEntry = { o: held ? i * 3 + Math.floor(random() * 3) : -1, mo: -1 };
      if (held) entry.row = row as never;
      const change = random();
      const mo = place++;
      const updated = typeof row.updated_at === "string" ? row.updated_at : undefined;
      if (!held || change < 0.15) {
        entry.m = { id: "p" + i, table, op: "purge", key, at: pick(TEXTS) };
        entry.mo = mo;
      } else if (change < 0.45) {
        entry.m = { id: seriesId(p, b, mo), table, op: "upsert", key, at: updated ?? "2030-01-01T00:00:00.000Z" };
        entry.mo = mo;
      } else if (change < 0.65) {
        entry.m = { id: "u" + i + pick(["", "\u001f"]), table, op: "upsert", key, at: random() < 0.5 && updated ? updated : pick(TEXTS) };
        entry.mo = mo;
      } else if (change < 0.75) {
        entry.m = { id: "own" + i, table, op: "upsert", key, at: pick(TEXTS), row: { ...row, title: pick(VALUES) } as never };
        entry.mo = mo;
      }
      entries.set(key, entry);
    }
    return [table, entries];
  }

  it.each(Array.from({ length: 200 }, (_, i) => i + 1))("seed %i", (seed) => {
    const [table, entries] = randomEntries(seed);
    const record = structuredClone(encodeChunk(table, entries));
    const d = emptyDecoded();
    decodeChunk(table, record, d);
    const made = allMutations(d);
    expect(d.bad + made.bad).toBe(0);
    const back = readChunk(table, record).entries;
    expect([...back.keys()].sort()).toEqual([...entries.keys()].sort());
    for (const [k, e] of entries) {
      const got = back.get(k)!;
      expect(got.row).toEqual(e.row);
      if (e.row !== undefined) {
        expect(Object.keys(got.row!)).toEqual(Object.keys(e.row));
        expect(got.o).toBe(e.o);
      }
      expect(got.m).toEqual(e.m);
      if (e.m) expect(got.mo).toBe(e.mo);
    }
  });
});
