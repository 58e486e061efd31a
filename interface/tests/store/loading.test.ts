import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LocalStore } from "../../src/store/localStore";
import { LEGACY_LOCAL_KEY } from "../../src/store/persistence";
import { TABLES } from "../../src/store/snapshot";
import { FaultyIdb } from "./faultyIdb";
import { itemRow, MemoryStorage } from "./helpers";

beforeEach(() => {
  vi.stubGlobal("localStorage", new MemoryStorage());
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

/** A database in today's layout holding exactly these records. */
function writeCurrentLayout(idb: FaultyIdb, records: Record<string, [string, unknown][]>): Promise<void> {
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
    req.onerror = () => reject(req.error);
  });
}

describe("loading", () => {
  it("takes over the older local copy at any load that finds nothing stored, and removes it once saved", async () => {
    const idb = new FaultyIdb();
    await writeCurrentLayout(idb, {});
    localStorage.setItem(LEGACY_LOCAL_KEY, JSON.stringify({ items: [itemRow("a", "todo", {}), { title: "no id" }] }));
    idb.failNext(1);
    const store = new LocalStore(idb.persistence());
    await store.ready;
    expect(store.db.items.map((i) => i.id)).toEqual(["a"]);
    // The first save failed: the copy stays until one completes.
    await expect(store.flush()).resolves.toBeUndefined();
    expect(localStorage.getItem(LEGACY_LOCAL_KEY)).toBeNull();
    const disk = (await idb.onDisk())!;
    expect(disk.snapshot.items.map((i) => i.id)).toEqual(["a"]);
    expect(disk.snapshot.sync.deviceId).toBe(store.syncState().deviceId);
  });

  it("keeps the copy while no save has completed", async () => {
    const idb = new FaultyIdb();
    localStorage.setItem(LEGACY_LOCAL_KEY, JSON.stringify({ items: [itemRow("a", "todo", {})] }));
    idb.failWhen(() => true);
    const store = new LocalStore(idb.persistence());
    await store.ready;
    await expect(store.flush()).rejects.toThrow();
    expect(localStorage.getItem(LEGACY_LOCAL_KEY)).not.toBeNull();
  });

  it("rows found without a sync record: the device id made at load is saved and kept", async () => {
    const idb = new FaultyIdb();
    await writeCurrentLayout(idb, { items: [["a", { o: 0, r: itemRow("a", "todo", {}) }]] });
    const store = new LocalStore(idb.persistence());
    await store.ready;
    await store.flush();
    const deviceId = store.syncState().deviceId;
    expect((await idb.onDisk())!.snapshot.sync).toEqual({ deviceId, lastPulledSeq: 0 });
    const again = new LocalStore(idb.persistence());
    await again.ready;
    expect(again.syncState().deviceId).toBe(deviceId);
  });
});
