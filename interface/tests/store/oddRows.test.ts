import { describe, expect, it, vi } from "vitest";
import { LocalStore } from "../../src/store/localStore";
import type { LoadResult, Persistence } from "../../src/store/persistence";
import { emptySnapshot } from "../../src/store/snapshot";
import type { Item } from "../../src/store/types";
import { listMembers, type ListName } from "../../src/store/lists";
import { describeRoutine, nextDueOccurrence, upcomingOccurrences } from "../../src/store/recurrence";
import { rollOverOverdue, spawnDueRoutines, UNTITLED_TASK } from "../../src/store/routines";
import { archiveItem, countDescendants, restoreItemCascade } from "../../src/store/itemOps";
import { itemRow, makeStore } from "./helpers";

const TODAY = "2024-03-10";

/** Rows an import or a pull can bring in although no part of this app writes them. */
const ODD: [string, Record<string, unknown>][] = [
  ["a number title", { title: 42 }],
  ["an object title", { title: { text: "x" } }],
  ["an array title", { title: ["ab"] }],
  ["a boolean title", { title: true }],
  ["no title", { title: undefined }],
  ["number properties", { properties: 7 }],
  ["null properties", { properties: null }],
  ["properties that are not JSON", { properties: "{oops" }],
  ["properties that are an array", { properties: "[1,2]" }],
  ["object properties", { properties: { status: "todo" } }],
  ["no type", { type: undefined }],
  ["an unknown type", { type: "note" }],
  ["no timestamps", { created_at: undefined, updated_at: undefined }],
  ["number timestamps", { created_at: 5, updated_at: 6 }],
  ["a text sort order", { sort_order: "first" }],
  ["deleted as text", { deleted: "yes" }],
];

function odd(id: string, type: string, extra: Record<string, unknown>): Item {
  const row = { ...itemRow(id, type, type === "routine" ? { trigger: { type: "schedule_based", rrule: "FREQ=DAILY" } } : { status: "todo", schedule: { kind: "dated", date: "2024-03-01" } }), ...extra };
  for (const k of Object.keys(extra)) if (extra[k] === undefined) delete (row as Record<string, unknown>)[k];
  return row as unknown as Item;
}

const LISTS: ListName[] = ["inbox", "today", "upcoming", "anytime", "completed", "archive"];

describe("readers tolerate any row an import or a pull can bring in", () => {
  it.each(ODD)("an item with %s breaks no reader", async (_what, extra) => {
    const { store } = await makeStore();
    const project = store.createItem("project", "abc project", '{"status":"not_started"}');
    const rows = ["todo", "routine", "project", "goal"].map((type) => odd("odd-" + type, type, extra));
    store.importData({ items: rows, relations: [{ id: "r1", from_id: project.id, to_id: "odd-todo", rel_type: "parent", created_at: "x", updated_at: "x" }] }, "upsert");
    store.applyRemote([{ table: "items", key: "remote-odd", row: odd("remote-odd", "todo", extra) }]);

    for (const q of ["ab", "abc", "42", "odd"]) {
      expect(() => store.searchItems(q, false)).not.toThrow();
      expect(() => store.searchItems(q, true)).not.toThrow();
    }
    expect(store.searchItems("abc", false).map((i) => i.id)).toContain(project.id);
    expect(() => store.listItems(null, true)).not.toThrow();
    expect(() => store.listItems("todo", false)).not.toThrow();
    expect(() => store.getChildren(project.id)).not.toThrow();
    expect(() => store.cleanupInvalidRelations()).not.toThrow();
    for (const list of LISTS) expect(() => listMembers(list, store.db.items, store.db.relations, TODAY)).not.toThrow();
    for (const item of store.db.items) {
      expect(() => describeRoutine(item, TODAY)).not.toThrow();
      expect(() => nextDueOccurrence(item, TODAY)).not.toThrow();
      expect(() => upcomingOccurrences(item, 5, TODAY)).not.toThrow();
    }
    const report = vi.fn();
    await expect(spawnDueRoutines(store, { today: TODAY, report })).resolves.toEqual(expect.any(Number));
    await expect(rollOverOverdue(store, new Date(2024, 2, 10, 9))).resolves.toEqual(expect.any(Number));
    const byId = (id: string) => store.db.items.find((i) => i.id === id);
    expect(() => countDescendants(byId, (id) => store.getChildren(id), [project.id])).not.toThrow();
    await expect(archiveItem(store, project.id, { today: TODAY })).resolves.toBeDefined();
    await expect(restoreItemCascade(store, project.id, { today: TODAY })).resolves.toBeDefined();
    expect(() => store.exportData()).not.toThrow();
    expect(() => store.seedOutboxFromState()).not.toThrow();
  });

  it.each([
    ["no title", undefined],
    ["a null title", null],
    ["a blank title", "  "],
    ["a number title", 12],
  ])("a routine with %s spawns an \"Untitled Task\"", async (_what, title) => {
    const { store } = await makeStore();
    const routine = odd("r", "routine", { title });
    store.importData({ items: [routine] }, "upsert");
    const report = vi.fn();
    expect(await spawnDueRoutines(store, { today: TODAY, report })).toBe(1);
    expect(report).not.toHaveBeenCalled();
    expect(store.listItems("todo").map((t) => t.title)).toEqual([UNTITLED_TASK]);
  });
});

describe("large planners", () => {
  it("ready resolves for a planner larger than the stack allows to spread", async () => {
    const n = 200_000;
    const snapshot = emptySnapshot("d");
    const base = itemRow("x", "todo", {});
    snapshot.items = Array.from({ length: n }, (_, i) => ({ ...base, id: "i" + i }));
    const positions = Array.from({ length: n }, (_, i) => i);
    const order = { items: positions, relations: [], tags: [], item_tags: [], chats: [], chat_messages: [] };
    snapshot.outbox = snapshot.items.map((item, i) => ({ id: "m" + i, table: "items" as const, op: "upsert" as const, key: item.id, at: "x" }));
    const loaded: LoadResult = { snapshot, order, outboxOrder: positions };
    const persistence: Persistence = { load: async () => loaded, save: async () => {} };
    const store = new LocalStore(persistence);
    await store.ready;
    expect(store.db.items).toHaveLength(n);
    const made = store.createItem("todo", "after");
    expect(store.db.items.at(-1)).toBe(made);
    expect(store.peekOutbox()).toHaveLength(n + 1);
  }, 60_000);
});
