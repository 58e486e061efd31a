import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LocalStore } from "../../src/store/localStore";
import { TABLES } from "../../src/store/snapshot";
import { FaultyIdb } from "./faultyIdb";
import { itemRow } from "./helpers";

class MemoryStorage {
  private map = new Map<string, string>();
  getItem(k: string) {
    return this.map.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.map.set(k, String(v));
  }
  removeItem(k: string) {
    this.map.delete(k);
  }
}

beforeEach(() => vi.stubGlobal("localStorage", new MemoryStorage()));
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

/** The stored outbox records, straight from the database. */
function storedOutbox(idb: FaultyIdb): Promise<{ o: number; m: Record<string, unknown> }[]> {
  return new Promise((resolve, reject) => {
    const req = idb.factory.open("norla");
    req.onsuccess = () => {
      const db = req.result;
      const get = db.transaction("outbox", "readonly").objectStore("outbox").getAll();
      get.onsuccess = () => {
        db.close();
        resolve(get.result);
      };
      get.onerror = () => reject(get.error);
    };
  });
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
