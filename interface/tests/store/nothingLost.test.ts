// What the store must never lose: rows in a record it cannot read, edits
// made after the browser closed the database connection, changes whose
// moment is not text, and the second of two tag links that share a key.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LocalStore } from "../../src/store/localStore";
import { chunkOf, decodeChunk, emptyDecoded, encodeChunk } from "../../src/store/chunks";
import type { UnreadRecord } from "../../src/store/indexedDb";
import { DB_VERSION, IndexedDbPersistence, UNREAD_STORE } from "../../src/store/indexedDb";
import { MemoryPersistence } from "../../src/store/persistence";
import type { SaveBatch } from "../../src/store/persistence";
import { IDBKeyRange } from "fake-indexeddb";
import type { Item } from "../../src/store/types";
import { FaultyIdb } from "./faultyIdb";
import { MemoryStorage, itemRow, settle } from "./helpers";

let errors: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  vi.stubGlobal("localStorage", new MemoryStorage());
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

async function openStore(idb: FaultyIdb): Promise<LocalStore> {
  const store = new LocalStore(idb.persistence());
  await store.ready;
  return store;
}

/** A saved store of `count` to-dos, t0 to t(count-1). */
async function plannerOf(count: number): Promise<{ idb: FaultyIdb; rows: Item[] }> {
  const idb = new FaultyIdb();
  const store = await openStore(idb);
  const rows = Array.from({ length: count }, (_, i) => itemRow("t" + i, "todo", { status: "todo" }));
  store.importData({ items: rows }, "replace");
  store.ackOutbox(store.peekOutbox().map((m) => m.id));
  await store.durable();
  return { idb, rows };
}

/** Gives the items record of `chunk` one title too many, as a damaged write would; returns the damaged record and its row ids. */
async function damageChunk(idb: FaultyIdb, chunk: number): Promise<{ record: unknown; ids: string[] }> {
  const { keys, values } = await idb.records("items");
  const record = structuredClone(values[keys.indexOf(chunk)]) as { n: number; c: unknown[] };
  const d = emptyDecoded();
  decodeChunk("items", record, d);
  const titles = record.c[2];
  record.c[2] = typeof titles === "string" ? titles + "\u001fone too many" : [...(titles as unknown[]), "one too many"];
  await idb.put("items", chunk, record);
  return { record, ids: d.rows.map((r) => (r as Item).id) };
}

/** An id of a new row that lands in `chunk`. */
function idIn(chunk: number, prefix: string): string {
  for (let i = 0; ; i++) if (chunkOf(prefix + i) === chunk) return prefix + i;
}

async function setAside(idb: FaultyIdb): Promise<UnreadRecord[]> {
  return (await idb.records(UNREAD_STORE)).values as UnreadRecord[];
}

describe("a record that cannot be read", () => {
  it("is reported by its rows, kept byte for byte through an edit in its chunk and a whole-table import, and nothing readable is lost", async () => {
    const { idb, rows } = await plannerOf(3000);
    const chunk = chunkOf("t7");
    const { record, ids } = await damageChunk(idb, chunk);
    expect(ids.length).toBeGreaterThan(1);

    const store = await openStore(idb);
    expect(store.unreadEntries).toBe(ids.length);
    expect(errors).toHaveBeenCalledWith(`[norla] ${ids.length} stored entries could not be read; they are kept unchanged in the local database`);
    const readable = rows.filter((r) => !ids.includes(r.id));
    expect(store.db.items).toHaveLength(readable.length);

    // An edit of a row in the damaged chunk, then an import large enough to be written as a whole table.
    const neighbour = itemRow(idIn(chunk, "n"), "todo", { status: "todo" });
    store.importData({ items: [neighbour] }, "upsert");
    await store.durable();
    const more = Array.from({ length: 600 }, (_, i) => itemRow("m" + i, "todo", { status: "todo" }));
    store.importData({ items: more }, "upsert");
    await store.durable();

    const again = await openStore(idb);
    const held = new Set(again.db.items.map((i) => i.id));
    expect([...readable, neighbour, ...more].every((r) => held.has(r.id))).toBe(true);
    expect(again.unreadEntries).toBe(ids.length);
    const aside = await setAside(idb);
    expect(aside).toHaveLength(1);
    expect(aside[0]).toMatchObject({ store: "items", key: chunk, layout: DB_VERSION, reason: "unreadable", deviceId: store.syncState().deviceId });
    expect(aside[0].record).toEqual(record);
  });

  it("a record set aside that reads whole again gives its rows and changes back, once", async () => {
    const idb = new FaultyIdb();
    const store = await openStore(idb);
    store.createItem("todo", "held");
    await store.durable();
    const lost = itemRow("lost", "todo", { status: "todo" });
    const record = encodeChunk("items", new Map([["lost", { o: 50, row: lost, mo: 9, m: { id: "m-lost", table: "items", op: "upsert", key: "lost", at: lost.updated_at } }]]));
    const entry: UnreadRecord = { store: "items", key: 3, layout: DB_VERSION, deviceId: store.syncState().deviceId, reason: "unreadable", at: "2026-01-01T00:00:00.000Z", record };
    await idb.put(UNREAD_STORE, undefined, entry);
    // Another workspace's, or one an account switch set aside, stays where it is.
    await idb.put(UNREAD_STORE, undefined, { ...entry, deviceId: "another", record: encodeChunk("items", new Map([["x", { o: 1, row: itemRow("x", "todo", {}), mo: -1 }]])) });

    const back = await openStore(idb);
    expect(back.getItem("lost")).toEqual(lost);
    expect(back.peekOutbox().map((m) => m.id)).toContain("m-lost");
    await back.durable();
    expect((await setAside(idb)).map((e) => e.deviceId)).toEqual(["another"]);
    const next = await openStore(idb);
    expect(next.getItem("lost")).toEqual(lost);
    expect(next.peekOutbox().map((m) => m.id)).toContain("m-lost");
    expect(() => next.getItem("x")).toThrow("Item not found: x");
  });

  it("a switch to another account leaves the unread rows out of the new workspace for good", async () => {
    const { idb } = await plannerOf(600);
    const { record } = await damageChunk(idb, chunkOf("t1"));
    const store = await openStore(idb);
    store.claimOwner("user-a");
    store.resetForNewAccount();
    const fresh = store.createItem("todo", "user B's first");
    await store.durable();
    const next = await openStore(idb);
    expect(next.db.items.map((i) => i.id)).toEqual([fresh.id]);
    expect(next.unreadEntries).toBe(0);
    expect(next.syncState().ownerUserId).toBeUndefined();
    const aside = await setAside(idb);
    expect(aside.map((e) => [e.reason, e.record])).toEqual([["account switch", record]]);
  });
});

describe("a database connection the browser closed", () => {
  it.each([
    ["closed (its next transaction fails)", false],
    ["ended with a close event (the storage process went)", true],
  ])("%s: the next writes are on disk once durable() resolves, without a reload", async (_, forced) => {
    const idb = new FaultyIdb();
    const store = await openStore(idb);
    const before = store.createItem("todo", "before");
    await store.durable();
    idb.dropConnections(forced);
    const after = store.createItem("todo", "after");
    store.updateItem(before.id, "changed after", null);
    await store.durable();
    expect(store.savesFailingSince).toBeNull();
    const disk = (await idb.onDisk())!.snapshot;
    expect(disk.items.map((i) => i.title)).toEqual(["changed after", "after"]);
    expect(disk.items[1].id).toBe(after.id);
  });

  it("ended by the browser, storage is reached through a fresh factory (WebKit reconnects only a new document)", async () => {
    const idb = new FaultyIdb();
    const renew = vi.fn(() => idb.factory);
    const store = new LocalStore(new IndexedDbPersistence(idb.factory, IDBKeyRange, renew));
    await store.ready;
    store.createItem("todo", "before");
    await store.durable();
    expect(renew).not.toHaveBeenCalled();
    idb.dropConnections(true);
    store.createItem("todo", "after");
    await store.durable();
    expect(renew).toHaveBeenCalledTimes(1);
    expect((await idb.onDisk())!.snapshot.items.map((i) => i.title)).toEqual(["before", "after"]);
  });

  it("a save that hangs counts as failing from its start, until it completes", async () => {
    let finish: () => void = () => {};
    class Hanging extends MemoryPersistence {
      hang = false;
      override async save(batch: SaveBatch): Promise<void> {
        if (this.hang) await new Promise<void>((r) => (finish = r));
        return super.save(batch);
      }
    }
    const persistence = new Hanging();
    const store = new LocalStore(persistence);
    await store.ready;
    await store.flush();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    persistence.hang = true;
    const began = Date.now();
    store.createItem("todo", "stuck");
    await vi.advanceTimersByTimeAsync(1999);
    expect(store.savesFailingSince).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(store.savesFailingSince).toBe(began);
    finish();
    await vi.advanceTimersByTimeAsync(0);
    expect(store.savesFailingSince).toBeNull();
  });

  it("a failing opening is tried again, and saves that keep failing are told to watchers until one succeeds", async () => {
    const idb = new FaultyIdb();
    const store = await openStore(idb);
    const seen: (number | null)[] = [];
    store.onSaveTrouble(() => seen.push(store.savesFailingSince));
    idb.failWhen(() => true);
    const item = store.createItem("todo", "waits");
    await expect(store.durable()).rejects.toThrow(/IndexedDB transaction/);
    expect(store.savesFailingSince).not.toBeNull();
    idb.heal();
    await store.durable();
    expect(seen).toEqual([expect.any(Number), null]);
    expect((await idb.onDisk())!.snapshot.items.map((i) => i.id)).toEqual([item.id]);
  });
});

describe("values the database keeps but could not read back", () => {
  it("a change whose row has a moment that is not text is stored with a text moment and found at the next start", async () => {
    const idb = new FaultyIdb();
    const store = await openStore(idb);
    const odd = { ...itemRow("odd", "todo", { status: "todo" }), updated_at: 1_700_000_000 as never, created_at: 5 as never };
    store.importData({ items: [odd] }, "upsert");
    store.ackOutbox(store.peekOutbox().map((m) => m.id));
    expect(store.seedOutboxFromState()).toBe(1);
    await store.durable();
    const next = await openStore(idb);
    const [entry] = next.peekOutbox();
    expect(entry).toMatchObject({ table: "items", op: "upsert", key: "odd", row: odd });
    expect(entry.at).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    await settle();
    expect(errors).not.toHaveBeenCalled();
  });

  it("two tag links whose ids join to one key: the second is refused with its reason, the first kept", async () => {
    const idb = new FaultyIdb();
    const store = await openStore(idb);
    const items = [itemRow("a:b", "todo", {}), itemRow("a", "todo", {})];
    const tags = [
      { id: "c", name: "one", color: null, created_at: "t", updated_at: "t" },
      { id: "b:c", name: "two", color: null, created_at: "t", updated_at: "t" },
    ];
    const report = store.importData({ items, tags, item_tags: [{ item_id: "a:b", tag_id: "c" }, { item_id: "a", tag_id: "b:c" }] }, "upsert");
    expect(report.created.item_tags).toBe(1);
    expect(report.skipped).toBe(1);
    expect(report.errors).toEqual(["item_tag key collides with another link: item=a tag=b:c"]);
    expect(() => store.tagItem("a", "b:c")).toThrow("item_tag key collides with another link: item=a tag=b:c");
    store.tagItem("a:b", "c");
    await store.durable();
    const next = await openStore(idb);
    expect(next.db.itemTags).toEqual([{ item_id: "a:b", tag_id: "c" }]);
  });
});
