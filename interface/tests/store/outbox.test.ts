import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LocalStore } from "../../src/store/localStore";
import { TABLES } from "../../src/store/snapshot";
import { decodeChunk, emptyDecoded } from "../../src/store/chunks";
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

/** The stored outbox entries (kept in each table's chunk texts, beside their rows), oldest first. */
async function storedOutbox(idb: FaultyIdb): Promise<Stored[]> {
  const out: Stored[] = [];
  for (const table of TABLES) {
    const d = emptyDecoded();
    for (const record of await storeRecords(idb, table)) decodeChunk(table, record, d);
    d.mutations.forEach((m, i) => out.push({ mo: d.mo[i], id: m.id, key: m.key, row: m.row }));
  }
  return out.sort((x, y) => x.mo - y.mo);
}

/** A database of an older version (2 to 5 share their stores) holding these records. */
function writeVersion2(idb: FaultyIdb, records: Record<string, [string, unknown][]>, version = 2): Promise<void> {
  return new Promise((resolve, reject) => {
    const req = idb.factory.open("norla", version);
    req.onupgradeneeded = () => {
      for (const name of [...TABLES, "outbox", "meta"]) req.result.createObjectStore(name);
    };
    req.onsuccess = () => {
      const db = req.result;
      const tx = db.transaction([...TABLES, "outbox", "meta"], "readwrite");
      for (const [name, rows] of Object.entries(records)) for (const [k, v] of rows) tx.objectStore(name).put(v, k);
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

  it("a large planner and its outbox are stored in at most 1,024 records per table, and a save keeps every other entry", async () => {
    const idb = new FaultyIdb();
    const store = new LocalStore(idb.persistence());
    await store.ready;
    const rows = Array.from({ length: 3000 }, (_, i) => itemRow("i" + i, "todo", {}));
    store.importData({ items: rows }, "replace");
    await store.durable();
    const records = await storeRecords(idb, "items");
    expect(records.length).toBeLessThanOrEqual(1024);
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
