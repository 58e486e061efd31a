import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MockInstance } from "vitest";
import { LocalStore } from "../../src/store/localStore";
import { emptySnapshot } from "../../src/store/snapshot";
import type { Item } from "../../src/store/types";
import { FaultyIdb } from "./faultyIdb";
import { comparable, itemRow, MemoryStorage } from "./helpers";

let errors: MockInstance<typeof console.error>;
beforeEach(() => {
  vi.stubGlobal("localStorage", new MemoryStorage());
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const good = (id: string): Item => itemRow(id, "todo", { status: "todo" });

/** An item whose id IndexedDB cannot take as a key (or that this store cannot key). */
const BAD_IDS: [string, unknown][] = [
  ["missing", undefined],
  ["null", null],
  ["boolean", true],
  ["object", { a: 1 }],
  ["empty text", ""],
  ["number", 7],
];

function badItem(id: unknown): Item {
  const row = { ...good("x") } as Record<string, unknown>;
  if (id === undefined) delete row.id;
  else row.id = id;
  return row as unknown as Item;
}

/** Each path that admits rows from outside, given a good and a bad item. */
const PATHS: [string, (s: LocalStore, rows: Item[]) => void, RegExp | null][] = [
  ["import_data upsert", (s, rows) => void s.importData({ items: rows }, "upsert"), null],
  ["import_data replace", (s, rows) => void s.importData({ items: rows }, "replace"), null],
  ["replaceAll", (s, rows) => s.replaceAll({ items: rows }, 5), /downloaded row refused/],
  ["applyRemote", (s, rows) => s.applyRemote(rows.map((r) => ({ table: "items", key: (r as { id: string }).id, row: r }))), /pulled change refused/],
];

const cases = PATHS.flatMap(([name, admit, logged]) => BAD_IDS.map(([what, id]) => [name, what, admit, logged, id] as const));

describe("rows without a usable key", () => {
  it.each(cases)("%s refuses an item with a %s id, keeps the good row and keeps saving", async (_name, _what, admit, logged, id) => {
    const idb = new FaultyIdb();
    const store = new LocalStore(idb.persistence());
    await store.ready;
    admit(store, [good("a"), badItem(id), good("b")]);
    expect(store.db.items.map((i) => i.id)).toEqual(["a", "b"]);
    await store.durable();
    const later = store.createItem("todo", "later");
    await store.durable();
    expect((await idb.onDisk())!.snapshot.items.map((i) => i.id)).toEqual(["a", "b", later.id]);
    if (logged) expect(errors.mock.calls.some((c) => logged.test(String(c[0])))).toBe(true);
  });

  it("the import reports each refused row and counts it skipped", async () => {
    const idb = new FaultyIdb();
    const store = new LocalStore(idb.persistence());
    await store.ready;
    const report = store.importData(
      {
        items: [good("a"), badItem(null), null as unknown as Item],
        tags: [{ id: true, name: "t", color: null, created_at: "x", updated_at: "x" } as never],
        relations: [{ from_id: "a", to_id: "a", rel_type: "parent", created_at: "x", updated_at: "x" } as never],
        chats: [{ id: {}, title: "c", created_at: "x", updated_at: "x" } as never],
        chat_messages: [{ id: 3, chat_id: "none", role: "user", content: "", created_at: "x" } as never],
        item_tags: [{ item_id: "a", tag_id: null } as never],
      },
      "upsert",
    );
    expect(report.created.items).toBe(1);
    expect(report.skipped).toBe(7);
    expect(report.errors).toContain("items row without a usable key (null) skipped");
    expect(report.errors).toContain("tags row without a usable key (true) skipped");
    expect(report.errors).toContain("relations row without a usable key (undefined) skipped");
    expect(report.errors).toContain("chats row without a usable key ({}) skipped");
    expect(report.errors).toContain("item_tag references missing endpoint: item=a tag=null");
    await store.durable();
    expect((await idb.onDisk())!.snapshot.items.map((i) => i.id)).toEqual(["a"]);
  });

  it("merge gives rows new ids, so an item without one is taken under a new id", async () => {
    const idb = new FaultyIdb();
    const store = new LocalStore(idb.persistence());
    await store.ready;
    const report = store.importData({ items: [badItem(undefined)] }, "merge");
    expect(report.created.items).toBe(1);
    await store.durable();
    expect((await idb.onDisk())!.snapshot.items).toHaveLength(1);
  });

  it("a pulled row whose id differs from the change's key is refused", async () => {
    const idb = new FaultyIdb();
    const store = new LocalStore(idb.persistence());
    await store.ready;
    store.applyRemote([
      { table: "items", key: "a", row: good("b") },
      { table: "items", key: "c", row: good("c") },
    ]);
    expect(store.db.items.map((i) => i.id)).toEqual(["c"]);
  });
});

/** Writes a database in the one-record layout of version 1. */
function writeOldLayout(idb: FaultyIdb, value: unknown): Promise<void> {
  return new Promise((resolve, reject) => {
    const req = idb.factory.open("norla", 1);
    req.onupgradeneeded = () => req.result.createObjectStore("snapshot");
    req.onsuccess = () => {
      const db = req.result;
      const tx = db.transaction("snapshot", "readwrite");
      tx.objectStore("snapshot").put(value, "main");
      tx.oncomplete = () => {
        db.close();
        resolve();
      };
      tx.onerror = () => reject(tx.error);
    };
    req.onerror = () => reject(req.error);
  });
}

describe("the upgrade from the one-record layout", () => {
  it("skips and reports rows that cannot be stored, keeps the good ones and keeps saving", async () => {
    const idb = new FaultyIdb();
    await writeOldLayout(idb, {
      ...emptySnapshot("device-1"),
      items: [good("a"), badItem(undefined), null, badItem({}), good("b")],
      relations: [{ id: "r", from_id: "a", to_id: "b", rel_type: "parent", created_at: "x", updated_at: "x" }, { from_id: "a" }],
      itemTags: [{ item_id: "a" }],
      outbox: [null, { id: "m", table: "items", op: "purge", key: "gone", at: "x" }, { id: "n", table: "nope", op: "purge", key: "k", at: "x" }],
    });
    const store = new LocalStore(idb.persistence());
    await store.ready;
    expect(store.db.items.map((i) => i.id)).toEqual(["a", "b"]);
    expect(store.db.relations.map((r) => r.id)).toEqual(["r"]);
    expect(store.db.itemTags).toEqual([]);
    expect(store.peekOutbox().map((m) => m.id)).toEqual(["m"]);
    expect(store.syncState().deviceId).toBe("device-1");
    const logged = errors.mock.calls.map((c) => String(c[0]));
    expect(logged.filter((t) => t.startsWith("[norla] upgrading the stored planner: "))).toHaveLength(7);
    expect(logged.some((t) => t.includes("starting empty"))).toBe(false);
    const later = store.createItem("todo", "later");
    await store.durable();
    expect((await idb.onDisk())!.snapshot.items.map((i) => i.id)).toEqual(["a", "b", later.id]);
  });
});

describe("replaceAll with a duplicated id", () => {
  it("the later row replaces the earlier one in its place, in memory and on disk", async () => {
    const idb = new FaultyIdb();
    const store = new LocalStore(idb.persistence());
    await store.ready;
    const first = { ...good("a"), title: "first" };
    const later = { ...good("a"), title: "later" };
    store.replaceAll({ items: [first, good("b"), later], relations: [] }, 3);
    expect(store.db.items.map((i) => [i.id, i.title])).toEqual([
      ["a", "later"],
      ["b", "b"],
    ]);
    expect(store.getItem("a").title).toBe("later");
    await store.durable();
    expect(comparable((await idb.onDisk())!.snapshot)).toBe(comparable(store.db));
  });
});
