import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LocalStore } from "../../src/store/localStore";
import { TABLES } from "../../src/store/snapshot";
import { FaultyIdb } from "./faultyIdb";
import { itemRow, MemoryStorage } from "./helpers";

beforeEach(() => vi.stubGlobal("localStorage", new MemoryStorage()));
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

type Stored = { o: number; m: Record<string, unknown> };

/** One store's records, straight from the database. */
function outboxRecords(idb: FaultyIdb, name = "outbox"): Promise<unknown[]> {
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

/** The stored outbox entries, oldest first. */
async function storedOutbox(idb: FaultyIdb): Promise<Stored[]> {
  return ((await outboxRecords(idb)) as Stored[][]).flat().sort((x, y) => x.o - y.o);
}

/** A database of version 2 holding these records. */
function writeVersion2(idb: FaultyIdb, records: Record<string, [string, unknown][]>): Promise<void> {
  return new Promise((resolve, reject) => {
    const req = idb.factory.open("norla", 2);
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

describe("outbox records hold no row the table holds", () => {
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
    expect(records.every((r) => !("row" in r.m))).toBe(true);
    expect(store.peekOutbox().map((m) => m.row)).toEqual([store.getItem(item.id), a]);
    const again = new LocalStore(idb.persistence());
    await again.ready;
    expect(again.peekOutbox()).toEqual(store.peekOutbox());
  });

  it("a large planner and its outbox are stored in at most a thousand records per store, and a save keeps every other entry", async () => {
    const idb = new FaultyIdb();
    const store = new LocalStore(idb.persistence());
    await store.ready;
    const rows = Array.from({ length: 3000 }, (_, i) => itemRow("i" + i, "todo", {}));
    store.importData({ items: rows }, "replace");
    await store.durable();
    const records = await outboxRecords(idb);
    expect(records.length).toBeLessThanOrEqual(1024);
    expect((await outboxRecords(idb, "items")).length).toBeLessThanOrEqual(1024);
    expect((await storedOutbox(idb)).map((s) => s.m.key)).toEqual(rows.map((r) => r.id));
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
    expect(records.map((r) => "row" in r.m)).toEqual([false, true, false]);
    expect((await outboxRecords(idb)).every(Array.isArray)).toBe(true);
    expect(store.peekOutbox().map((m) => [m.id, m.row])).toEqual([
      ["m1", a],
      ["m2", stale],
      ["m3", undefined],
    ]);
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
