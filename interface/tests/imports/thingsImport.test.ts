import { afterEach, describe, expect, it, vi } from "vitest";
import { importThingsPayload, readThings, scanThings } from "../../src/imports/thingsImport";
import type { ThingsRunner } from "../../src/imports/thingsImport";
import { mapThingsLibrary, THINGS_ID_NAMESPACE } from "../../src/imports/thingsMapping";
import type { ThingsLibrary } from "../../src/imports/thingsMapping";
import { uuidV5 } from "../../src/imports/uuidV5";
import { createCommandRunner } from "../../src/store/commands";
import type { LocalStore } from "../../src/store/localStore";
import { itemRow, makeStore } from "../store/helpers";

const OPTIONS = { timeZone: "UTC", now: "2026-03-15T12:00:00.000Z", today: "2026-03-15" };
const id = (kind: string, thingsId: string) => uuidV5(THINGS_ID_NAMESPACE, `${kind}:${thingsId}`);

function library(parts: Partial<ThingsLibrary>): ThingsLibrary {
  return { areas: [], tags: [], projects: [], todos: [], somedayIds: [], inboxIds: [], ...parts };
}

const LIBRARY = library({
  areas: [{ id: "A", name: "Work" }],
  tags: [{ id: "T", name: "focus" }],
  projects: [
    { id: "P", name: "Launch", childTasks: [{ id: "t1", name: "one", status: "open" }] },
    { id: "Q", name: "Other" },
  ],
  todos: [
    { id: "t1", name: "one", project: { id: "P", name: "Launch" }, tagNames: "focus", area: { id: "A", name: "Work" } },
    { id: "t2", name: "two", project: { id: "P", name: "Launch" } },
  ],
});

/** The real command entry over a real store, with the window events it sends. */
async function setup(store?: LocalStore) {
  const s = store ?? (await makeStore()).store;
  const refreshes: string[] = [];
  (globalThis as unknown as { window: unknown }).window = {
    dispatchEvent: (e: Event) => {
      refreshes.push(e.type);
      return true;
    },
  };
  const { runCommand, runBatch } = createCommandRunner(s);
  const runner: ThingsRunner = { runCommand, runBatch };
  return { store: s, runner, refreshes };
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("importThingsPayload", () => {
  it("creates everything once and updates it on a second run without duplicates", async () => {
    const { store, runner, refreshes } = await setup();
    const { payload } = mapThingsLibrary(LIBRARY, OPTIONS);
    const first = await importThingsPayload(payload, runner);
    await settle();
    expect(first.created.items).toBe(4);
    expect(refreshes).toEqual(["norla:refresh"]);

    const again = await importThingsPayload(mapThingsLibrary(LIBRARY, OPTIONS).payload, runner);
    expect(again.created.items).toBe(0);
    expect(again.updated.items).toBe(4);
    expect(store.listItems().length).toBe(4);
    expect(store.listTags().map((t) => t.name).sort()).toEqual(["Work", "focus"]);
    expect(store.listRelations().length).toBe(2);
    expect(store.exportData().item_tags.length).toBe(2);
  });

  it("drops the parent of a to-do taken out of its project, and moves one to another project", async () => {
    const { store, runner } = await setup();
    await importThingsPayload(mapThingsLibrary(LIBRARY, OPTIONS).payload, runner);
    const moved = library({
      ...LIBRARY,
      projects: [{ id: "P", name: "Launch" }, { id: "Q", name: "Other" }],
      todos: [
        { id: "t1", name: "one" },
        { id: "t2", name: "two", project: { id: "Q", name: "Other" } },
      ],
    });
    await importThingsPayload(mapThingsLibrary(moved, OPTIONS).payload, runner);
    expect(store.listRelations().map((r) => [r.id, r.from_id, r.to_id])).toEqual([[id("rel", "t2"), id("item", "Q"), id("item", "t2")]]);
  });

  it("leaves parents the user set by hand alone", async () => {
    const { store, runner } = await setup();
    await importThingsPayload(mapThingsLibrary(LIBRARY, OPTIONS).payload, runner);
    const mine = store.createItem("project", "Mine", '{"status":"not_started"}');
    const t1 = id("item", "t1");
    store.deleteRelation(id("rel", "t1"));
    const byHand = store.createRelation(mine.id, t1, "parent");
    const noProject = library({ ...LIBRARY, todos: [{ id: "t1", name: "one" }] });
    await importThingsPayload(mapThingsLibrary(noProject, OPTIONS).payload, runner);
    expect(store.listRelations().map((r) => r.id)).toContain(byHand.id);
  });

  it("removes rows of the older things: id form and the parent links their projects held", async () => {
    const { store, runner } = await setup();
    store.importData(
      {
        items: [
          itemRow("things:P", "project", { status: "in_progress" }),
          itemRow("things:t", "todo", { status: "todo", priority: "none" }),
          itemRow("mine", "todo", { status: "todo", priority: "none" }),
        ],
        tags: [{ id: "things:tag", name: "old", color: null, created_at: OPTIONS.now, updated_at: OPTIONS.now }],
        relations: [
          { id: "things:rel:t", from_id: "things:P", to_id: "things:t", rel_type: "parent", created_at: OPTIONS.now, updated_at: OPTIONS.now },
          { id: "r-mine", from_id: "things:P", to_id: "mine", rel_type: "parent", created_at: OPTIONS.now, updated_at: OPTIONS.now },
        ],
      },
      "replace",
    );
    await importThingsPayload(mapThingsLibrary(LIBRARY, OPTIONS).payload, runner);
    const ids = store.listItems(null, true).map((i) => i.id);
    expect(ids).toContain("mine");
    expect(ids.filter((i) => i.startsWith("things:"))).toEqual([]);
    expect(store.listTags().map((t) => t.id)).not.toContain("things:tag");
    expect(store.listRelations().map((r) => r.id)).not.toContain("r-mine");
  });

  it("stops at a failing store command and sends no refresh", async () => {
    const { store, runner, refreshes } = await setup();
    vi.spyOn(store, "importData").mockImplementation(() => {
      throw new Error("disk on fire");
    });
    await expect(importThingsPayload(mapThingsLibrary(LIBRARY, OPTIONS).payload, runner)).rejects.toThrow("disk on fire");
    await settle();
    expect(refreshes).toEqual([]);
  });
});

describe("scanThings and readThings", () => {
  const answering = (answer: unknown): ThingsRunner & { calls: unknown[][] } => {
    const calls: unknown[][] = [];
    return {
      calls,
      runCommand: async <T,>(name: string, args?: Record<string, unknown> | null) => {
        calls.push([name, args]);
        return answer as T;
      },
      runBatch: (action) => action(),
    };
  };

  it("forces every count to a finite number", async () => {
    const r = answering({ areas: 2, tags: "3", projects: Number.NaN, todos: Infinity, completed: 5, extra: 1 });
    expect(await scanThings(r)).toEqual({ areas: 2, tags: 0, projects: 0, todos: 0, completed: 5 });
    expect(r.calls).toEqual([["scan_things_library", undefined]]);
  });

  it("passes the Logbook choice on", async () => {
    const r = answering(library({}));
    await readThings(true, r);
    expect(r.calls).toEqual([["read_things_library", { includeCompleted: true }]]);
  });

  it.each([null, [], "text", 3])("refuses the answer %j", async (answer) => {
    await expect(scanThings(answering(answer))).rejects.toThrow("Things didn't return a library.");
    await expect(readThings(false, answering(answer))).rejects.toThrow("Things didn't return a library.");
  });
});
