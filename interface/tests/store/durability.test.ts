import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LocalStore } from "../../src/store/localStore";
import { IndexedDbPersistence } from "../../src/store/indexedDb";
import type { SaveBatch } from "../../src/store/persistence";
import { createCommandRunner } from "../../src/store/commands";
import type { StoreSnapshot } from "../../src/store/snapshot";
import { FaultyIdb } from "./faultyIdb";
import { comparable, itemRow, MemoryStorage, settle } from "./helpers";

beforeEach(() => {
  vi.stubGlobal("localStorage", new MemoryStorage());
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

/** Relations and tag links whose ends are not in the snapshot. */
function danglingLinks(s: StoreSnapshot): string[] {
  const items = new Set(s.items.map((i) => i.id));
  const tags = new Set(s.tags.map((t) => t.id));
  const out: string[] = [];
  for (const r of s.relations) if (!items.has(r.from_id) || !items.has(r.to_id)) out.push("relation " + r.id);
  for (const l of s.itemTags) if (!items.has(l.item_id) || !tags.has(l.tag_id)) out.push(`link ${l.item_id}:${l.tag_id}`);
  return out;
}


/**
 * A back-end that, after every save that completed, reads the whole disk
 * back and records what was inconsistent about it.
 */
class CheckedPersistence extends IndexedDbPersistence {
  problems: string[] = [];
  completed = 0;
  override async save(batch: SaveBatch): Promise<void> {
    await super.save(batch);
    this.completed += 1;
    const disk = await this.load();
    if (disk) this.problems.push(...danglingLinks(disk.snapshot));
  }
}

async function openOn(idb: FaultyIdb, persistence: IndexedDbPersistence = idb.persistence()): Promise<LocalStore> {
  const store = new LocalStore(persistence);
  await store.ready;
  await store.flush();
  return store;
}

describe("durable() tells the truth", () => {
  it("with the first transaction aborted, a project, its to-do and their link all reach the disk before durable() resolves", async () => {
    const idb = new FaultyIdb();
    const persistence = new CheckedPersistence(idb.factory);
    const store = await openOn(idb, persistence);
    idb.failNext(1);
    const { commandClient } = createCommandRunner(store);
    const project = await commandClient.createItem("project", "P", '{"status":"not_started"}');
    const todo = await commandClient.createItem("todo", "T", '{"status":"todo"}');
    await commandClient.createRelation(project.id, todo.id, "parent");
    await store.durable();
    expect(idb.aborted).toBe(1);
    const disk = (await idb.onDisk())!.snapshot;
    expect(disk.items.map((i) => i.id)).toEqual([project.id, todo.id]);
    expect(disk.relations).toHaveLength(1);
    expect(comparable(disk)).toBe(comparable(store.db));
    expect(persistence.problems).toEqual([]);
  });

  it("rejects while the disk keeps refusing, and resolves once the rows are written", async () => {
    const idb = new FaultyIdb();
    const store = await openOn(idb);
    idb.failWhen(() => true);
    const item = store.createItem("todo", "kept in memory");
    await expect(store.durable()).rejects.toThrow(/IndexedDB transaction/);
    await expect(store.flush()).rejects.toThrow(/IndexedDB transaction/);
    idb.heal();
    await store.durable();
    expect((await idb.onDisk())!.snapshot.items.map((i) => i.id)).toEqual([item.id]);
  });

  it("a flush made while a failing save is in flight waits for a save that carries its rows", async () => {
    const idb = new FaultyIdb();
    const store = await openOn(idb);
    idb.failNext(1);
    const first = store.createItem("todo", "first");
    await Promise.resolve(); // the turn's save is now in flight and will abort
    const second = store.createItem("todo", "second");
    await store.flush();
    const disk = (await idb.onDisk())!.snapshot;
    expect(disk.items.map((i) => i.id)).toEqual([first.id, second.id]);
  });

  it("retries failed rows on its own, waiting longer after each failure", async () => {
    const idb = new FaultyIdb();
    const store = await openOn(idb);
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    // fake-indexeddb runs on setImmediate, which stays real.
    const until = async (done: () => boolean) => {
      for (let i = 0; i < 1000 && !done(); i++) await new Promise((r) => setImmediate(r));
      expect(done()).toBe(true);
    };
    idb.failNext(1, 2);
    const item = store.createItem("todo", "no later change comes");
    await until(() => idb.aborted === 1);
    const before = idb.readwrite;
    await vi.advanceTimersByTimeAsync(499);
    expect(idb.readwrite).toBe(before);
    await vi.advanceTimersByTimeAsync(1);
    await until(() => idb.aborted === 2);
    // The second wait is twice as long.
    await vi.advanceTimersByTimeAsync(999);
    expect(idb.readwrite).toBe(before + 1);
    await vi.advanceTimersByTimeAsync(1);
    await until(() => idb.readwrite === before + 2);
    vi.useRealTimers();
    await store.flush();
    expect((await idb.onDisk())!.snapshot.items.map((i) => i.id)).toEqual([item.id]);
    expect(idb.readwrite).toBe(before + 2);
  });

  it("a tab that stopped saving writes nothing more and says so to a flush", async () => {
    const idb = new FaultyIdb();
    const store = await openOn(idb);
    const kept = store.createItem("todo", "saved before the stop");
    await store.flush();
    store.stopSaving();
    const writes = idb.readwrite;
    store.createItem("todo", "after the stop");
    await settle();
    expect(idb.readwrite).toBe(writes);
    await expect(store.flush()).rejects.toThrow("another tab owns the workspace");
    expect((await idb.onDisk())!.snapshot.items.map((i) => i.id)).toEqual([kept.id]);
  });
});

// ---- Randomised: commands and failing transactions ----------------------------

function rng(seed: number) {
  return () => {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    return seed / 0x7fffffff;
  };
}

type Step = (store: LocalStore, pick: <T>(list: readonly T[]) => T | undefined) => void;

const STEPS: Step[] = [
  (s) => void s.createItem("goal", "g", '{"status":"active"}'),
  (s) => void s.createItem("project", "p", '{"status":"not_started"}'),
  (s) => void s.createItem("todo", "t", '{"status":"todo"}'),
  (s, pick) => {
    const item = pick(s.db.items);
    if (item) s.updateItem(item.id, "changed", null);
  },
  (s, pick) => {
    const item = pick(s.db.items);
    if (item) s.deleteItems([item.id]);
  },
  (s, pick) => {
    const item = pick(s.db.items);
    if (item) s.restoreItem(item.id);
  },
  (s, pick) => {
    const item = pick(s.db.items);
    if (item) s.hardDeleteItems([item.id]);
  },
  (s, pick) => {
    const parent = pick(s.db.items.filter((i) => i.type === "project" || i.type === "goal"));
    const child = parent && pick(s.db.items.filter((i) => i.type === (parent.type === "goal" ? "project" : "todo")));
    if (parent && child) s.createRelation(parent.id, child.id, "parent");
  },
  (s, pick) => {
    const relation = pick(s.db.relations);
    if (relation) s.deleteRelation(relation.id);
  },
  (s) => {
    const name = "tag" + s.db.tags.length;
    if (!s.db.tags.some((t) => t.name === name)) s.createTag(name);
  },
  (s, pick) => {
    const item = pick(s.db.items);
    const tag = pick(s.db.tags);
    if (item && tag) s.tagItem(item.id, tag.id);
  },
  (s, pick) => {
    const link = pick(s.db.itemTags);
    if (link) s.untagItem(link.item_id, link.tag_id);
  },
  (s, pick) => {
    const tag = pick(s.db.tags);
    if (tag) s.deleteTag(tag.id);
  },
  (s, pick) => {
    const item = pick(s.db.items);
    if (item) s.reorderItems([[item.id, s.db.items.length]]);
  },
  (s) => {
    const id = "imported-" + s.db.items.length;
    s.importData({ items: [itemRow(id, "todo", { status: "todo" })], relations: [] }, "upsert");
  },
  (s) => s.ackOutbox(s.peekOutbox().slice(0, 3).map((m) => m.id)),
  (s) => s.setLastPulledSeq(s.syncState().lastPulledSeq + 1),
];

/** Changes large enough that their tables are saved whole. */
const LARGE_STEPS: Step[] = [
  (s, pick) => {
    const base = s.db.items.length;
    const items = Array.from({ length: 600 }, (_, i) => itemRow(`bulk-${base}-${i}`, "todo", { status: "todo" }));
    const project = pick(s.db.items.filter((i) => i.type === "project"));
    const relations = project ? items.slice(0, 20).map((t, i) => ({ id: `bulk-rel-${base}-${i}`, from_id: project.id, to_id: t.id, rel_type: "parent", created_at: t.created_at, updated_at: t.updated_at })) : [];
    s.importData({ items, relations }, "upsert");
  },
  (s) => s.ackOutbox(s.peekOutbox().map((m) => m.id)),
  (s) => s.seedOutboxFromState(),
  (s) => s.wipeAllData(),
];

/** Random steps with random transaction failures; after each durable() and at the end, disk and memory agree. */
async function randomRun(seed: number, steps: Step[], count: number): Promise<void> {
  const random = rng(seed);
  const pick = <T,>(list: readonly T[]) => (list.length === 0 ? undefined : list[Math.floor(random() * list.length)]);
  const idb = new FaultyIdb();
  const persistence = new CheckedPersistence(idb.factory);
  const store = await openOn(idb, persistence);
  idb.failWhen(() => random() < 0.35);
  for (let i = 0; i < count; i++) {
    (pick(steps) as Step)(store, pick);
    const r = random();
    if (r < 0.3) await settle();
    else if (r < 0.4) await Promise.resolve();
    else if (r < 0.5) {
      const expected = comparable(store.db);
      const resolved = await store.durable().then(
        () => true,
        () => false,
      );
      // A durable() that resolves has put everything made before it on disk.
      if (resolved) expect(comparable((await idb.onDisk())!.snapshot)).toBe(expected);
    }
  }
  idb.heal();
  await store.durable();
  const disk = (await idb.onDisk())!.snapshot;
  expect(comparable(disk)).toBe(comparable(store.db));
  expect(danglingLinks(disk)).toEqual([]);
  expect(persistence.problems).toEqual([]);
  expect(idb.aborted).toBeGreaterThan(0);
}

describe("random commands with random transaction failures", () => {
  it.each(Array.from({ length: 12 }, (_, i) => i + 1))("seed %i: after durable() memory and disk agree and the disk is consistent", (seed) =>
    randomRun(seed, STEPS, 80),
  );

  it.each(Array.from({ length: 4 }, (_, i) => i + 101))("seed %i, with changes large enough to save tables whole: the same holds", (seed) =>
    randomRun(seed, [...STEPS, ...LARGE_STEPS], 40),
  );
});

describe("strict durability", () => {
  it("every save asks for strict durability, background ones too; turned off, none does", async () => {
    const idb = new FaultyIdb();
    const store = await openOn(idb);
    const before = idb.durabilities.length;
    store.createItem("todo", "saved in the background");
    await settle();
    store.createItem("todo", "an agent waits for this one");
    await store.durable();
    store.strictDurability = false;
    store.createItem("todo", "relaxed");
    await store.durable();
    expect(idb.durabilities.slice(before)).toEqual(["strict", "strict", undefined]);
  });
});
