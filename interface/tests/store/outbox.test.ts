import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LocalStore } from "../../src/store/localStore";
import { TABLES } from "../../src/store/snapshot";
import type { ChunkEntry } from "../../src/store/chunks";
import { CHUNKS, OLD_CHUNKS, allMutations, chunkOf, decodeChunk, emptyDecoded, encodeChunk, newSeries, seriesId } from "../../src/store/chunks";
import { Outbox } from "../../src/store/outbox";
import type { Tables } from "../../src/store/tables";
import { FaultyIdb } from "./faultyIdb";
import { itemRow, MemoryStorage } from "./helpers";

beforeEach(() => vi.stubGlobal("localStorage", new MemoryStorage()));
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

type Stored = { mo: number; id: string; key: string; row?: unknown };

/** One store's records, straight from the database. */
function storeRecords(idb: FaultyIdb, name: string): Promise<unknown[]> {
  return new Promise((resolve, reject) => {
    const req = idb.factory.open("norla");
    req.onsuccess = () => {
      const db = req.result;
      const get = db.transaction(name, "readonly").objectStore(name).getAll();
      get.onsuccess = () => {
        db.close();
        resolve(get.result);
      };
      get.onerror = () => reject(get.error);
    };
  });
}

/** A fresh store holding 3,000 imported to-dos, i0 to i2999, with their import not yet saved. */
async function importedStore(): Promise<{ idb: FaultyIdb; store: LocalStore; rows: ReturnType<typeof itemRow>[] }> {
  const idb = new FaultyIdb();
  const store = new LocalStore(idb.persistence());
  await store.ready;
  const rows = Array.from({ length: 3000 }, (_, i) => itemRow("i" + i, "todo", {}));
  store.importData({ items: rows }, "replace");
  return { idb, store, rows };
}

/** The stored outbox entries (kept in each table's chunk texts, beside their rows), oldest first. */
async function storedOutbox(idb: FaultyIdb): Promise<Stored[]> {
  const out: Stored[] = [];
  for (const table of TABLES) {
    const d = emptyDecoded();
    for (const record of await storeRecords(idb, table)) decodeChunk(table, record, d);
    const { mutations, mo } = allMutations(d);
    mutations.forEach((m, i) => out.push({ mo: mo[i], id: m.id, key: m.key, row: m.row }));
  }
  return out.sort((x, y) => x.mo - y.mo);
}

/** A database of an older version (2 to 5 share their stores; 6 has no outbox store) holding these records. */
function writeVersion2(idb: FaultyIdb, records: Record<string, [string, unknown][]>, version = 2, outboxStore = true): Promise<void> {
  return new Promise((resolve, reject) => {
    const req = idb.factory.open("norla", version);
    const names = [...TABLES, ...(outboxStore ? ["outbox"] : []), "meta"];
    req.onupgradeneeded = () => {
      for (const name of names) req.result.createObjectStore(name);
    };
    req.onsuccess = () => {
      const db = req.result;
      const tx = db.transaction(names, "readwrite");
      // Chunk records are keyed by number, older per-row records by text.
      for (const [name, rows] of Object.entries(records)) for (const [k, v] of rows) tx.objectStore(name).put(v, /^\d+$/.test(k) ? Number(k) : k);
      tx.oncomplete = () => {
        db.close();
        resolve();
      };
      tx.onerror = () => reject(tx.error);
    };
  });
}

const a = itemRow("a", "todo", { status: "todo" });
const b = itemRow("b", "todo", { status: "todo" });

describe("outbox entries are stored beside their rows, without the row the table holds", () => {
  it("a never-synced planner stores each row once; reading the outbox gives the rows", async () => {
    const idb = new FaultyIdb();
    const store = new LocalStore(idb.persistence());
    await store.ready;
    const item = store.createItem("todo", "t");
    store.updateItem(item.id, "changed", null);
    store.importData({ items: [a] }, "upsert");
    await store.durable();
    const records = await storedOutbox(idb);
    expect(records).toHaveLength(2);
    expect(records.every((r) => r.row === undefined)).toBe(true);
    expect(store.peekOutbox().map((m) => m.row)).toEqual([store.getItem(item.id), a]);
    const again = new LocalStore(idb.persistence());
    await again.ready;
    expect(again.peekOutbox()).toEqual(store.peekOutbox());
  });

  it("a large planner and its outbox are stored in at most 256 records per table, and a save keeps every other entry", async () => {
    const { idb, store, rows } = await importedStore();
    await store.durable();
    const records = await storeRecords(idb, "items");
    expect(records.length).toBeLessThanOrEqual(CHUNKS);
    // Rows of the usual shape are kept by column.
    expect(records.every((r) => (r as { x: unknown[] }).x.length === 0)).toBe(true);
    expect((await storedOutbox(idb)).map((s) => s.key)).toEqual(rows.map((r) => r.id));
    store.updateItem("i7", "changed", null);
    store.ackOutbox(store.peekOutbox().slice(0, 10).map((m) => m.id));
    await store.durable();
    const again = new LocalStore(idb.persistence());
    await again.ready;
    expect(again.peekOutbox()).toEqual(store.peekOutbox());
    expect(again.peekOutbox().at(-1)?.key).toBe("i7");
    expect(again.db.items).toEqual(store.db.items);
  });

  it("an import's outbox costs a chunk four values: its ids are one series; entries that leave it are stored on their own", async () => {
    const { idb, store } = await importedStore();
    await store.durable();
    type Rec = { n: number; s?: { k: number }; u?: unknown; m: unknown[] };
    const records = (await storeRecords(idb, "items")) as Rec[];
    expect(records.every((r) => r.n < 2 || (r.s?.k === r.n && r.u === undefined && r.m.length === 0))).toBe(true);
    const ids = store.peekOutbox().map((m) => m.id);
    expect(new Set(ids).size).toBe(3000);
    for (const id of ids) expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);

    // One row edited (a new entry of its own), ten acknowledged, one purged: the rest stay in their series.
    store.updateItem("i7", "changed", null);
    store.ackOutbox(ids.slice(0, 10));
    store.hardDeleteItem("i20");
    await store.durable();
    const after = (await storeRecords(idb, "items")) as Rec[];
    const i7 = after.find((r) => (r as unknown as { c: unknown[] }).c[0] !== undefined && String((r as unknown as { c: unknown[] }).c[0]).split("\u001f").includes("i7"))!;
    expect(i7.s?.k).toBe(i7.n - 1);
    const again = new LocalStore(idb.persistence());
    await again.ready;
    expect(again.peekOutbox()).toEqual(store.peekOutbox());
    expect(again.peekOutbox().map((m) => m.key).slice(0, 2)).toEqual(["i10", "i11"]);
    expect(again.peekOutbox().slice(-2).map((m) => [m.key, m.op])).toEqual([
      ["i7", "upsert"],
      ["i20", "purge"],
    ]);
    expect(again.db.items).toEqual(store.db.items);
  });

  it("a signed-in local planner's rows enter the outbox as one series", async () => {
    const idb = new FaultyIdb();
    const store = new LocalStore(idb.persistence());
    await store.ready;
    store.importData({ items: Array.from({ length: 200 }, (_, i) => itemRow("i" + i, "todo", {})) }, "replace");
    store.ackOutbox(store.peekOutbox().map((m) => m.id));
    expect(store.seedOutboxFromState()).toBe(200);
    await store.durable();
    const again = new LocalStore(idb.persistence());
    await again.ready;
    expect(again.peekOutbox()).toEqual(store.peekOutbox());
    expect(again.peekOutbox().map((m) => m.row)).toEqual(store.db.items);
  });

  it("a store whose load failed adds to the stored outbox without losing what it could not read", async () => {
    const idb = new FaultyIdb();
    const store = new LocalStore(idb.persistence());
    await store.ready;
    store.importData({ items: Array.from({ length: 600 }, (_, i) => itemRow("i" + i, "todo", {})) }, "replace");
    await store.durable();
    const before = store.peekOutbox();
    const persistence = idb.persistence();
    vi.spyOn(persistence, "load").mockRejectedValueOnce(new Error("could not be read"));
    vi.spyOn(console, "error").mockImplementation(() => {});
    const blind = new LocalStore(persistence);
    await blind.ready;
    const added = blind.createItem("todo", "while blind");
    await blind.durable();
    const after = new LocalStore(idb.persistence());
    await after.ready;
    // (A blind store cannot know the stored positions, so only membership is promised.)
    expect(after.peekOutbox().map((m) => m.key).sort()).toEqual([...before.map((m) => m.key), added.id].sort());
    // Places stored twice were numbered afresh when the outbox was first read, and saved so.
    await after.durable();
    const third = new LocalStore(idb.persistence());
    await third.ready;
    expect(third.peekOutbox()).toEqual(after.peekOutbox());
  });

  it("the upgrade from version 2 drops rows the table holds unchanged and keeps one that differs", async () => {
    const idb = new FaultyIdb();
    const stale = { ...b, title: "local, overtaken by a pull" };
    await writeVersion2(idb, {
      items: [
        ["a", { o: 0, r: a }],
        ["b", { o: 1, r: b }],
      ],
      outbox: [
        ["items:a", { o: 0, m: { id: "m1", table: "items", op: "upsert", key: "a", row: a, at: "x" } }],
        ["items:b", { o: 1, m: { id: "m2", table: "items", op: "upsert", key: "b", row: stale, at: "x" } }],
        ["items:c", { o: 2, m: { id: "m3", table: "items", op: "purge", key: "c", at: "x" } }],
      ],
      meta: [["state", { version: 2, sync: { deviceId: "d", lastPulledSeq: 0 } }]],
    });
    const store = new LocalStore(idb.persistence());
    await store.ready;
    const records = await storedOutbox(idb);
    expect(records.map((r) => r.row !== undefined)).toEqual([false, true, false]);

    expect(store.peekOutbox().map((m) => [m.id, m.row])).toEqual([
      ["m1", a],
      ["m2", stale],
      ["m3", undefined],
    ]);
  });

  it("the upgrade from chunks of row objects keeps rows, order, outbox and sync record", async () => {
    const idb = new FaultyIdb();
    const c = itemRow("c", "todo", { status: "todo" });
    await writeVersion2(
      idb,
      {
        items: [
          ["chunk:1", [{ o: 2, r: c }, { o: 0, r: a }]],
          ["chunk:7", [{ o: 1, r: b }, { o: 3, r: { title: "no id" } }]],
        ],
        outbox: [
          ["chunk:3", [{ o: 5, m: { id: "m2", table: "items", op: "upsert", key: "a", at: a.updated_at } }]],
          ["chunk:4", [{ o: 4, m: { id: "m1", table: "items", op: "purge", key: "gone", at: "x" } }]],
        ],
        meta: [["state", { version: 2, sync: { deviceId: "d", lastPulledSeq: 3 } }]],
      },
      5,
    );
    vi.spyOn(console, "error").mockImplementation(() => {});
    const store = new LocalStore(idb.persistence());
    await store.ready;
    expect(store.db.items.map((i) => i.id)).toEqual(["a", "b", "c"]);
    expect(store.peekOutbox().map((m) => [m.id, m.key, m.row])).toEqual([
      ["m1", "gone", undefined],
      ["m2", "a", a],
    ]);
    expect(store.syncState()).toEqual({ deviceId: "d", lastPulledSeq: 3 });
    const db = await new Promise<IDBDatabase>((resolve) => {
      const req = idb.factory.open("norla");
      req.onsuccess = () => resolve(req.result);
    });
    expect(db.objectStoreNames.contains("outbox")).toBe(false);
    db.close();
  });

  const SERIES = "00000000-0000-4000-8000-";
  const row6 = (id: string, updated: string) => [id, "todo", id, "{}", false, null, "user", "t0", updated, null];
  // Layout 7 onwards: a column of texts is stored joined; any other column as its list.
  const joinedColumns = (ids: string[]) =>
    row6("", "").map((_, f) => {
      const values = ids.map((id) => row6(id, "t-" + id)[f]);
      return values.every((v) => typeof v === "string") ? values.join("\u001f") : values;
    });
  it.each([
    // Layout 6: every column a list, upserts as flat triples [row number, place, id].
    [
      6,
      (ids: string[], places: number[], mutationIds: string[]) => ({
        n: ids.length,
        o: ids.map((_, i) => i),
        c: row6("", "").map((_, f) => ids.map((id) => row6(id, "t-" + id)[f])),
        x: [],
        u: ids.flatMap((_, i) => [i, places[i], mutationIds[i]]),
        m: [],
      }),
    ],
    // Layout 7: columns of texts joined, upserts as rows 0 to k-1 with their places and ids joined.
    [
      7,
      (ids: string[], places: number[], mutationIds: string[]) => ({
        n: ids.length,
        o: ids.map((_, i) => i),
        c: joinedColumns(ids),
        x: [],
        u: { r: ids.length, o: places.join(","), i: mutationIds.join("\u001f") },
        m: [],
      }),
    ],
    // Layout 8: upserts whose ids are one series, as four values.
    [
      8,
      (ids: string[], places: number[]) => ({
        n: ids.length,
        o: ids.map((_, i) => i),
        c: joinedColumns(ids),
        x: [],
        s: { k: ids.length, d: places[0], p: SERIES, b: 0 },
        m: [],
      }),
    ],
  ])("a database of layout %i opens with its rows and outbox; a chunk that changes is written in the newest form", async (version, record) => {
    const idb = new FaultyIdb();
    await writeVersion2(
      idb,
      {
        items: [[String(chunkOf("p")), record(["p"], [1], [SERIES + "000000000001"])]].concat(chunkOf("q") === chunkOf("p") ? [] : [[String(chunkOf("q")), record(["q"], [0], [SERIES + "000000000000"])]]) as [string, unknown][],
        meta: [["state", { version: 2, sync: { deviceId: "d", lastPulledSeq: 0 } }]],
      },
      version,
      false,
    );
    const store = new LocalStore(idb.persistence());
    await store.ready;
    expect(store.db.items.map((i) => i.id).sort()).toEqual(["p", "q"]);
    expect(store.peekOutbox().map((m) => [m.id, m.key, m.at])).toEqual([
      [SERIES + "000000000000", "q", "t-q"],
      [SERIES + "000000000001", "p", "t-p"],
    ]);
    store.updateItem("p", "changed", null);
    await store.durable();
    const written = (await storeRecords(idb, "items")).find((r) => (r as { c: unknown[] }).c[0] === "p") as { c: unknown[]; u: { i: unknown } };
    expect(written.c[2]).toBe("changed");
    expect(written.u.i).toEqual(expect.any(String));
    const again = new LocalStore(idb.persistence());
    await again.ready;
    expect(again.peekOutbox()).toEqual(store.peekOutbox());
    expect(again.db.items).toEqual(store.db.items);
  });

  it("a database of 1,024 chunks per table moves its rows and outbox into the fewer chunks of today", async () => {
    const idb = new FaultyIdb();
    const rows = Array.from({ length: 600 }, (_, i) => itemRow("i" + i, "todo", {}));
    const series = newSeries("3058a338-dab2-4b3b-9bdf-b443db0dc841");
    const groups = new Map<number, Map<string, ChunkEntry>>();
    rows.forEach((row, i) => {
      const c = chunkOf(row.id, OLD_CHUNKS);
      if (!groups.has(c)) groups.set(c, new Map());
      // Rows 0-299 pending as one import's series, 300-309 each with an id of its own, the rest synced.
      const m = i < 310 ? { id: i < 300 ? seriesId(series.p, series.b, i) : `m-${i}`, table: "items" as const, op: "upsert" as const, key: row.id, at: "2030-01-01T00:00:00.000Z" } : undefined;
      groups.get(c)!.set(row.id, { o: i, row, mo: i, m });
    });
    if (!groups.has(chunkOf("gone", OLD_CHUNKS))) groups.set(chunkOf("gone", OLD_CHUNKS), new Map());
    groups.get(chunkOf("gone", OLD_CHUNKS))!.set("gone", { o: -1, mo: 310, m: { id: "p-gone", table: "items", op: "purge", key: "gone", at: "t" } });
    await writeVersion2(
      idb,
      {
        items: [...groups].map(([c, g]): [string, unknown] => [String(c), encodeChunk("items", g)]).concat([["5000", { junk: true }]]),
        meta: [["state", { version: 2, sync: { deviceId: "d", lastPulledSeq: 4 } }]],
      },
      9,
      false,
    );
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const store = new LocalStore(idb.persistence());
    await store.ready;
    expect(errors).toHaveBeenCalledWith(expect.stringContaining("1 unreadable"));
    expect(store.db.items).toEqual(rows);
    const outbox = store.peekOutbox();
    expect(outbox.map((m) => m.key)).toEqual([...rows.slice(0, 310).map((r) => r.id), "gone"]);
    expect(outbox[7].id).toBe(seriesId(series.p, series.b, 7));
    expect(outbox[305].id).toBe("m-305");
    const records = await storeRecords(idb, "items");
    expect(records.length).toBeLessThanOrEqual(CHUNKS);
    // Each key is held once: a write and a reload leave no second copy behind.
    store.updateItem("i42", "changed", null);
    await store.durable();
    const again = new LocalStore(idb.persistence());
    await again.ready;
    expect(again.db.items).toEqual(store.db.items);
    expect(again.peekOutbox()).toEqual(store.peekOutbox());
    expect(again.syncState().lastPulledSeq).toBe(4);
    // The record the move could not read is kept as it was, for a version that can.
    expect(again.unreadEntries).toBe(1);
    expect(await storeRecords(idb, "unread")).toEqual([
      { store: "items", key: 5000, layout: 9, deviceId: "d", reason: "unreadable", at: expect.any(String), record: { junk: true } },
    ]);
  });

  it("a write right after start, before the loaded outbox is indexed, goes to its end", async () => {
    const idb = new FaultyIdb();
    const store = new LocalStore(idb.persistence());
    await store.ready;
    store.importData({ items: Array.from({ length: 50 }, (_, i) => itemRow("i" + i, "todo", {})) }, "replace");
    await store.durable();
    const again = new LocalStore(idb.persistence());
    await again.ready;
    again.updateItem("i3", "changed", null);
    const keys = again.peekOutbox().map((m) => m.key);
    expect(keys).toHaveLength(50);
    expect(keys.at(-1)).toBe("i3");
    expect(keys.slice(0, 3)).toEqual(["i0", "i1", "i2"]);
  });

  it("a loaded outbox is made and indexed a slice at a time in idle steps, in outbox order, and a use between steps finishes it", async () => {
    const idb = new FaultyIdb();
    const store = new LocalStore(idb.persistence());
    await store.ready;
    store.importData({ items: Array.from({ length: 3000 }, (_, i) => itemRow("i" + i, "todo", {})), relations: [] }, "replace");
    store.updateItem("i5", "late", null);
    await store.durable();
    const expected = [...store.peekOutbox()].map((m) => [m.id, m.key, m.at]);
    const loaded = (await idb.persistence().load())!;
    const fresh = () => {
      const outbox = new Outbox({} as Tables, () => undefined);
      outbox.load({ entries: loaded.snapshot.outbox, order: loaded.outboxOrder, upserts: loaded.lazyOutbox });
      return outbox;
    };
    const stepped = fresh();
    let steps = 1;
    while (!stepped.index(0)) steps += 1;
    // One chunk record's entries per step while they are made, then 1,024 indexed per step.
    expect(steps).toBeGreaterThan(100);
    expect([...stepped.entries.values()].map(({ m }) => [m.id, m.key, m.at])).toEqual(expected);
    expect(stepped.next).toBe(3001);

    const used = fresh();
    for (let i = 0; i < 50; i++) used.index(0);
    used.record("items", "upsert", "i9", "now");
    expect([...used.entries.values()].map(({ m }) => m.key)).toEqual([...expected.map(([, key]) => key).filter((k) => k !== "i9"), "i9"]);
  });

  it("rows numbered again by a store whose load failed are put in order at the next start", async () => {
    const idb = new FaultyIdb();
    const store = new LocalStore(idb.persistence());
    await store.ready;
    store.importData({ items: [a, b] }, "replace");
    await store.durable();
    const persistence = idb.persistence();
    vi.spyOn(persistence, "load").mockRejectedValueOnce(new Error("could not be read"));
    vi.spyOn(console, "error").mockImplementation(() => {});
    const blind = new LocalStore(persistence);
    await blind.ready;
    // Positions 0 and 1 again, beside the stored rows a and b.
    blind.importData({ items: [itemRow("x", "todo", {}), itemRow("y", "todo", {})] }, "upsert");
    await blind.durable();

    const after = new LocalStore(idb.persistence());
    await after.ready;
    expect(after.db.items.map((i) => i.id).sort()).toEqual(["a", "b", "x", "y"]);
    after.updateItem("b", "changed", null);
    after.deleteItem("x");
    await after.durable();
    const order = after.db.items.map((i) => i.id);
    const next = new LocalStore(idb.persistence());
    await next.ready;
    expect(next.db.items.map((i) => i.id)).toEqual(order);
    expect(next.getItem("b").title).toBe("changed");
    expect(next.peekOutbox()).toEqual(after.peekOutbox());
  });

  it.each([
    ["a pulled row", (s: LocalStore) => s.applyRemote([{ table: "items", key: "a", row: { ...a, title: "from the service", updated_at: "2031-01-01T00:00:00.000Z" } }])],
    ["a full download", (s: LocalStore) => s.replaceAll({ items: [{ ...a, title: "from the service" }] }, 9)],
    ["a pulled removal that replaces it", (s: LocalStore) => s.replaceAll({ items: [] }, 9)],
  ])("%s that overtakes a pending change leaves that change's row to push, also after a reload", async (_what, pull) => {
    const idb = new FaultyIdb();
    const store = new LocalStore(idb.persistence());
    await store.ready;
    store.importData({ items: [a] }, "upsert");
    await store.durable();
    const [pending] = store.peekOutbox();
    pull(store);
    expect(store.peekOutbox()).toEqual([pending]);
    await store.durable();
    const again = new LocalStore(idb.persistence());
    await again.ready;
    expect(again.peekOutbox()).toEqual([pending]);
  });
});
