import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { IDBFactory, IDBKeyRange } from "fake-indexeddb";
import { LocalStore } from "../../src/store/localStore";
import { LEGACY_LOCAL_KEY, MemoryPersistence, mergeBatch } from "../../src/store/persistence";
import { IndexedDbPersistence } from "../../src/store/indexedDb";
import type { LoadResult, SaveBatch } from "../../src/store/persistence";
import { emptySnapshot } from "../../src/store/snapshot";
import type { StoreSnapshot } from "../../src/store/snapshot";
import type { Item } from "../../src/store/types";
import { branch, comparable, itemRow, settled } from "./helpers";

class MemoryStorage {
  private map = new Map<string, string>();
  getItem(k: string) {
    return this.map.has(k) ? (this.map.get(k) as string) : null;
  }
  setItem(k: string, v: string) {
    this.map.set(k, String(v));
  }
  removeItem(k: string) {
    this.map.delete(k);
  }
}

let factory: IDBFactory;
beforeEach(() => {
  factory = new IDBFactory();
  vi.stubGlobal("localStorage", new MemoryStorage());
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

async function open(): Promise<{ store: LocalStore; persistence: IndexedDbPersistence }> {
  const persistence = new IndexedDbPersistence(factory, IDBKeyRange);
  const store = new LocalStore(persistence);
  await store.ready;
  await store.flush();
  return { store, persistence };
}

/** What a fresh start would read from disk (its outbox made whole and in order). */
async function onDisk(): Promise<LoadResult | null> {
  return settled(await new IndexedDbPersistence(factory).load());
}


const item = (id: string, extra: Partial<Item> = {}): Item => itemRow(id, "todo", { status: "todo" }, extra);

/** Writes a database in the one-record layout of version 1. */
function writeOldLayout(value: unknown): Promise<void> {
  return new Promise((resolve, reject) => {
    const req = factory.open("norla", 1);
    req.onupgradeneeded = () => req.result.createObjectStore("snapshot");
    req.onsuccess = () => {
      const db = req.result;
      const tx = db.transaction("snapshot", "readwrite");
      if (value !== undefined) tx.objectStore("snapshot").put(value, "main");
      tx.oncomplete = () => {
        db.close();
        resolve();
      };
      tx.onerror = () => reject(tx.error);
    };
    req.onerror = () => reject(req.error);
  });
}

describe("IndexedDB persistence", () => {
  it("first start saves an empty store with a new device id", async () => {
    const { store } = await open();
    const disk = await onDisk();
    expect(disk?.snapshot).toEqual({ ...emptySnapshot(store.syncState().deviceId) });
    const again = await open();
    expect(again.store.syncState().deviceId).toBe(store.syncState().deviceId);
  });

  it("takes over the one-record layout inside the upgrade, templates becoming routines", async () => {
    const old = {
      ...emptySnapshot("device-1"),
      items: [
        item("t", { type: "template", properties: '{"template_id":"x","paused":false}' }),
        item("spawned", { properties: '{"status":"todo","template_id":"t"}' }),
        item("plain"),
      ],
      relations: [{ id: "r", from_id: "a", to_id: "b", rel_type: "parent", created_at: "x", updated_at: "x" }],
      sync: { deviceId: "device-1", lastPulledSeq: 9 },
      outbox: [{ id: "m", table: "items", op: "purge", key: "gone", at: "x" }],
    };
    delete (old as Partial<StoreSnapshot>).chats;
    await writeOldLayout(old);
    const { store } = await open();
    expect(store.getItem("t").type).toBe("routine");
    expect(JSON.parse(store.getItem("t").properties)).toEqual({ paused: false, routine_id: "x" });
    expect(JSON.parse(store.getItem("spawned").properties)).toEqual({ status: "todo", routine_id: "t" });
    expect(store.syncState()).toEqual({ deviceId: "device-1", lastPulledSeq: 9 });
    expect(store.peekOutbox().map((m) => m.key)).toEqual(["gone"]);
    expect(store.db.chats).toEqual([]);

    const db = await new Promise<IDBDatabase>((resolve) => {
      const req = factory.open("norla");
      req.onsuccess = () => resolve(req.result);
    });
    expect(db.objectStoreNames.contains("snapshot")).toBe(false);
    db.close();
    expect(comparable((await onDisk())!.snapshot)).toBe(comparable(store.db));
  });

  it("takes over the local-storage copy and removes it only once the rows are saved", async () => {
    const copy = { items: [item("a"), item("b")], tags: [{ id: "t", name: "n", color: null, created_at: "x", updated_at: "x" }], itemTags: [{ item_id: "a", tag_id: "t" }] };
    localStorage.setItem(LEGACY_LOCAL_KEY, JSON.stringify(copy));

    // An upgrade that does not complete keeps the copy.
    const failing = new IDBFactory();
    const realOpen = failing.open.bind(failing);
    vi.spyOn(failing, "open").mockImplementation((name: string, version?: number) => {
      const req = realOpen(name, version);
      req.addEventListener("upgradeneeded", () => req.transaction?.abort());
      return req;
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    const broken = new LocalStore(new IndexedDbPersistence(failing));
    await broken.ready;
    expect(localStorage.getItem(LEGACY_LOCAL_KEY)).not.toBeNull();

    const { store } = await open();
    expect(store.db.items.map((i) => i.id)).toEqual(["a", "b"]);
    expect(store.db.itemTags).toEqual(copy.itemTags);
    expect(localStorage.getItem(LEGACY_LOCAL_KEY)).toBeNull();
    expect((await onDisk())!.snapshot.items).toHaveLength(2);
  });

  it("ten commands in one synchronous run are one transaction", async () => {
    const { store, persistence } = await open();
    const before = persistence.transactions;
    for (let i = 0; i < 10; i++) store.createItem("todo", "t" + i);
    await store.flush();
    expect(persistence.transactions - before).toBe(1);
    expect((await onDisk())!.snapshot.items).toHaveLength(10);
  });

  const operations: [string, (s: LocalStore) => void][] = [
    ["a purge", (s) => s.hardDeleteItems([s.db.items[0].id])],
    ["an import in mode replace", (s) => s.importData({ items: [item("n1"), item("n2")], tags: [] }, "replace")],
    ["a reset for another account", (s) => s.resetForNewAccount()],
    ["updates that move rows to the outbox's end", (s) => {
      s.updateItem(s.db.items[2].id, "changed", null);
      s.tagItem(s.db.items[1].id, s.db.tags[0].id);
    }],
  ];

  it.each(operations)("after %s the disk holds exactly the store's state", async (_, change) => {
    const { store } = await open();
    branch(store);
    store.createTag("t");
    store.createChat("c");
    await store.flush();
    change(store);
    await store.flush();
    const disk = (await onDisk())!;
    expect(comparable(disk.snapshot)).toBe(comparable(store.db));
  });

  it("a failed load keeps every stored row and the sync record through later changes", async () => {
    const { store } = await open();
    branch(store);
    store.claimOwner("owner");
    await store.flush();
    const saved = (await onDisk())!.snapshot;

    class UnreadableOnce extends IndexedDbPersistence {
      override load(): Promise<LoadResult | null> {
        return Promise.reject(new Error("record could not be read"));
      }
    }
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const blind = new LocalStore(new UnreadableOnce(factory));
    await blind.ready;
    expect(error).toHaveBeenCalledWith("[norla] local store load failed; starting empty:", expect.any(Error));
    const added = blind.createItem("todo", "new while blind");
    blind.wipeAllData();
    blind.createItem("todo", "kept");
    blind.importData({ items: [] }, "replace");
    blind.createItem("todo", "later");
    await blind.flush();

    const after = (await onDisk())!.snapshot;
    expect(after.items.filter((i) => i.id !== added.id && i.title !== "later")).toEqual(saved.items);
    expect(after.items.some((i) => i.title === "later")).toBe(true);
    expect(after.relations).toEqual(saved.relations);
    expect(after.sync).toEqual(saved.sync);

    // Switching accounts then leaves none of the unread state in the new workspace, nor does the next start.
    blind.resetForNewAccount();
    const fresh = blind.createItem("todo", "after reset");
    await blind.flush();
    const next = new LocalStore(new IndexedDbPersistence(factory));
    await next.ready;
    expect(next.db.items.map((i) => i.id)).toEqual([fresh.id]);
    expect(next.db.relations).toEqual([]);
    expect(next.syncState().deviceId).toBe(blind.syncState().deviceId);
    expect(next.syncState().ownerUserId).toBeUndefined();
    expect(next.unreadEntries).toBe(0);
  });

  it("a failed transaction is written again with the next change", async () => {
    const { store, persistence } = await open();
    const realSave = persistence.save.bind(persistence);
    const spy = vi.spyOn(persistence, "save").mockImplementationOnce(() => Promise.reject(new Error("disk full")));
    const first = store.createItem("todo", "first");
    await expect(store.flush()).rejects.toThrow("disk full");
    spy.mockImplementation(realSave);
    store.createItem("todo", "second");
    await store.flush();
    expect((await onDisk())!.snapshot.items.map((i) => i.id)).toContain(first.id);
  });
});

describe("batches merged while they wait", () => {
  const a = item("a");
  const b = item("b");
  const c = item("c");
  const up = (row: Item, o: number) => ({ o, m: { id: "m-" + row.id + o, table: "items" as const, op: "upsert" as const, key: row.id, at: row.updated_at } });
  const whole = (rows: Item[], outbox: [Item, number][]): SaveBatch => ({
    rows: {},
    outbox: new Map([["tags:t", { o: 9, m: { id: "mt", table: "tags", op: "purge", key: "t", at: "x" } }]]),
    whole: { items: { rows: rows.map((r, i) => [r.id, { o: i, r }]), outbox: outbox.map(([r, o]) => ["items:" + r.id, up(r, o)]) } },
    meta: null,
  });
  const keyed = (rows: [string, Item | null][], outbox: [string, ReturnType<typeof up> | null][]): SaveBatch => ({
    rows: { items: new Map(rows.map(([k, r], i) => [k, r ? { o: 10 + i, r } : null])) },
    outbox: new Map(outbox),
    meta: null,
  });
  const cases: [string, () => SaveBatch, () => SaveBatch][] = [
    ["a whole table, then changed keys", () => whole([a, b], [[a, 0]]), () => keyed([["b", null], ["c", c]], [["items:a", null], ["items:c", up(c, 5)]])],
    ["changed keys, then a whole table", () => keyed([["b", b], ["c", c]], [["items:c", up(c, 1)]]), () => whole([a], [[a, 2]])],
    ["a whole table twice", () => whole([a, b], [[b, 0]]), () => whole([c], [])],
  ];
  it.each(cases)("%s: one merged save stores what the two in turn store", async (_, first, second) => {
    const inTurn = new MemoryPersistence();
    await inTurn.save(first());
    await inTurn.save(second());
    const merged = new MemoryPersistence();
    await merged.save(mergeBatch(first(), second()));
    // (No sync record was saved: each read makes up a device id.)
    expect({ ...merged.snapshot!, sync: null }).toEqual({ ...inTurn.snapshot!, sync: null });
  });
});

describe("memory persistence", () => {
  it("counts one save per turn and keeps copies apart from the live state", async () => {
    const persistence = new MemoryPersistence();
    const store = new LocalStore(persistence);
    await store.ready;
    await store.flush();
    const saves = persistence.saves;
    for (let i = 0; i < 10; i++) store.createItem("todo", "t" + i);
    await new Promise((r) => setTimeout(r, 0));
    expect(persistence.saves - saves).toBe(1);
    const held = persistence.snapshot!;
    held.items[0].title = "spoiled";
    expect(store.db.items[0].title).toBe("t0");
    expect(persistence.snapshot!.items[0].title).toBe("t0");
  });
});

describe("demo mode", () => {
  it("runs on memory, seeds the sample workspace and never opens IndexedDB", async () => {
    const watched = new IDBFactory();
    const opened = vi.spyOn(watched, "open");
    vi.stubGlobal("indexedDB", watched);
    localStorage.setItem("norla_demo", "on");
    vi.resetModules();
    const { localStore, runCommand } = await import("../../src/store/instance");
    const { seedDemoWorkspace } = await import("../../src/store/demo");
    const fresh = await import("../../src/store/persistence");
    expect(localStore.persistence).toBeInstanceOf(fresh.MemoryPersistence);
    await seedDemoWorkspace(runCommand);
    const types = new Set(localStore.db.items.map((i) => i.type));
    expect([...types].sort()).toEqual(["goal", "project", "routine", "todo"]);
    expect(localStore.db.chats).toHaveLength(2);
    expect(localStore.db.tags.length).toBeGreaterThan(0);
    await localStore.flush();
    expect(opened).not.toHaveBeenCalled();
  });
});
