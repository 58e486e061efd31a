import { describe, expect, it, vi } from "vitest";
import { makeStore } from "./helpers";
import { LocalStore } from "../../src/store/localStore";
import { MemoryPersistence } from "../../src/store/persistence";

function rng(seed: number) {
  return () => {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    return seed / 0x7fffffff;
  };
}

// The store keeps list and search order up to date across one-row writes
// instead of re-sorting; a store freshly loaded from the same state sorts
// from scratch and must agree after any sequence of writes.
describe("sorted views after writes", () => {
  it.each([1, 2, 3, 4, 5, 6, 7, 8])("agree with a fresh sort (seed %i)", async (seed) => {
    vi.useFakeTimers({ now: new Date("2024-01-01T00:00:00.000Z"), toFake: ["Date"] });
    const r = rng(seed);
    const { store } = await makeStore();
    const words = ["plan", "plane", "explain", "plan b"];
    for (let step = 0; step < 300; step++) {
      if (r() < 0.5) vi.advanceTimersByTime(Math.floor(r() * 3));
      const ids = store.db.items.map((i) => i.id);
      const any = () => ids[Math.floor(r() * ids.length)];
      const op = r();
      if (op < 0.25 || ids.length === 0) store.createItem(r() < 0.8 ? "todo" : "project", words[Math.floor(r() * words.length)], '{"status":"todo"}');
      else if (op < 0.3) {
        const projects = store.db.items.filter((i) => i.type === "project");
        const todos = store.db.items.filter((i) => i.type === "todo");
        if (projects.length > 0 && todos.length > 0) {
          store.createRelation(projects[Math.floor(r() * projects.length)].id, todos[Math.floor(r() * todos.length)].id, "parent");
        }
        const relations = store.db.relations;
        if (relations.length > 0 && r() < 0.3) store.deleteRelation(relations[Math.floor(r() * relations.length)].id);
      } else if (op < 0.5) store.updateItem(any(), words[Math.floor(r() * words.length)], null);
      else if (op < 0.7) store.reorderItems([[any(), r() < 0.3 ? null : Math.floor(r() * 5) * 1000]]);
      else if (op < 0.8) store.deleteItem(any());
      else if (op < 0.9) store.hardDeleteItem(any());
      else store.restoreItem(any());
      if (step % 7 === 0) {
        store.listItems(null, true);
        store.listItems("todo", false);
        store.listItems("project", true);
        store.searchItems("plan", true);
        for (const item of store.db.items) store.getChildren(item.id);
      }
    }
    const fresh = new LocalStore(new MemoryPersistence(store.db));
    await fresh.ready;
    vi.useRealTimers();
    expect(store.listItems(null, true).map((i) => i.id)).toEqual(fresh.listItems(null, true).map((i) => i.id));
    expect(store.searchItems("plan", true).map((i) => i.id)).toEqual(fresh.searchItems("plan", true).map((i) => i.id));
    for (const [type, all] of [["todo", false], ["project", true], [null, false]] as const) {
      expect(store.listItems(type, all).map((i) => i.id)).toEqual(fresh.listItems(type, all).map((i) => i.id));
    }
    for (const item of store.db.items) expect(store.getChildren(item.id)).toEqual(fresh.getChildren(item.id));
  });
});
