// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { makeStore, tree } from "./helpers";
import type { LocalStore } from "../../src/store/localStore";
import {
  archiveItem,
  archiveItems,
  closeProject,
  countDescendants,
  createItemAtTop,
  createItemNormalized,
  derivedProjectStatus,
  projectCloseQuestion,
  purgeConfirmation,
  restoreItemCascade,
  updateItemNormalized,
} from "../../src/store/itemOps";
import { UndoStore } from "../../src/store/undo";
import type { UndoAction } from "../../src/store/undo";
import { sweepIntegrity } from "../../src/store/integrity";
import { createCommandRunner } from "../../src/store/commands";
import { parseProperties } from "../../src/store/model";

afterEach(() => vi.restoreAllMocks());

const status = (store: LocalStore, id: string) => parseProperties(store.getItem(id)).status;


describe("project status from its to-dos", () => {
  it.each([
    [[], null],
    [["todo", "todo"], "not_started"],
    [["done", "todo"], "in_progress"],
    [["done", "cancelled"], "done"],
    [["cancelled", "cancelled"], "cancelled"],
    [[undefined], "not_started"],
  ])("%j gives %s", (statuses, expected) => {
    expect(derivedProjectStatus(statuses)).toBe(expected);
  });

  it("follows to-do changes and stamps completion; a project without to-dos keeps its status", async () => {
    const { store } = await makeStore();
    const { project, todos } = await tree(store);
    expect(status(store, project.id)).toBe("in_progress");
    await updateItemNormalized(store, todos[2].id, null, '{"status":"done"}');
    expect(status(store, project.id)).toBe("done");
    expect(parseProperties(store.getItem(project.id)).completed_at).toEqual(expect.any(String));
    for (const t of todos) await updateItemNormalized(store, t.id, null, '{"status":"cancelled"}');
    expect(status(store, project.id)).toBe("cancelled");
    expect(parseProperties(store.getItem(project.id)).completed_at).toBeUndefined();

    const empty = await createItemNormalized(store, "project", "E", '{"status":"done"}');
    await archiveItem(store, (await createItemNormalized(store, "todo", "loose")).id);
    expect(status(store, empty.id)).toBe("done");
  });

  it("closing a project by hand asks about its open to-dos and applies the choice", async () => {
    const { store } = await makeStore();
    const { project, todos } = await tree(store);
    expect(projectCloseQuestion("cancelled", 1)).toEqual({
      heading: "Mark project as Cancelled?",
      text: "1 unfinished to-do. How should they be handled?",
      options: [
        { label: "Mark as Cancelled", status: "cancelled" },
        { label: "Mark as Done", status: "done" },
      ],
    });
    expect(projectCloseQuestion("done", 2).text).toBe("2 unfinished to-dos. How should they be handled?");
    await closeProject(store, project.id, "done", "cancelled");
    expect(status(store, todos[2].id)).toBe("cancelled");
    expect(status(store, project.id)).toBe("done");
  });
});

describe("archive, restore, purge", () => {
  it("archives a goal children first and restores every archived descendant, reopening the root", async () => {
    const { store } = await makeStore();
    const { goal, project, todos } = await tree(store);
    await archiveItem(store, todos[0].id);
    const archived = await archiveItem(store, goal.id);
    expect(archived).toEqual([todos[1].id, todos[2].id, project.id, goal.id]);
    const restored = await restoreItemCascade(store, goal.id);
    expect(new Set(restored)).toEqual(new Set([goal.id, project.id, ...todos.map((t) => t.id)]));
    expect(store.listItems(null, false)).toHaveLength(5);
    expect(status(store, goal.id)).toBe("active");
  });

  it("restoring a cancelled to-do reopens it; a routine catches up to today", async () => {
    const { store } = await makeStore();
    const todo = await createItemNormalized(store, "todo", "t", '{"status":"cancelled"}');
    await archiveItems(store, [todo.id]);
    await restoreItemCascade(store, todo.id);
    expect(parseProperties(store.getItem(todo.id))).toMatchObject({ status: "todo" });
    const routine = await createItemNormalized(store, "routine", "r", JSON.stringify({ trigger: { type: "schedule_based", rrule: "FREQ=DAILY" }, last_generated_at: "2020-01-01" }));
    await archiveItem(store, routine.id, { today: "2024-06-01" });
    expect(parseProperties(store.getItem(routine.id)).last_generated_at).toBe("2024-06-01");
  });

  it("counts descendants once and words the confirmation", async () => {
    const { store } = await makeStore();
    const { goal, project } = await tree(store);
    const itemOf = (id: string) => store.db.items.find((i) => i.id === id);
    const counts = countDescendants(itemOf, (id) => store.getChildren(id), [goal.id, project.id]);
    expect(counts).toEqual({ goals: 0, projects: 0, todos: 3 });
    const cases: [number, Parameters<typeof purgeConfirmation>[1], string][] = [
      [1, { goals: 0, projects: 0, todos: 0 }, "This item will be permanently deleted. This cannot be undone."],
      [2, { goals: 0, projects: 1, todos: 3 }, "These 2 items will be permanently deleted. Contained 1 project, 3 to-dos will be deleted as well. This cannot be undone."],
      [1, { goals: 2, projects: 0, todos: 1 }, "This item will be permanently deleted. Contained 2 goals, 1 to-do will be deleted as well. This cannot be undone."],
    ];
    for (const [n, c, body] of cases) expect(purgeConfirmation(n, c)).toEqual({ heading: "Delete permanently?", body, confirm: "Delete" });
  });

  it("puts a new item above the list", async () => {
    const { store } = await makeStore();
    expect((await createItemAtTop(store, "todo", "first", [])).sort_order).toBe(1000);
    const next = await createItemAtTop(store, "todo", "second", [{ sort_order: 500 }, { sort_order: null }]);
    expect(store.getItem(next.id).sort_order).toBe(-500);
  });
});

describe("undo store", () => {
  it("undo of an archive restores, redo archives again, a new edit empties redo", async () => {
    const { store } = await makeStore();
    const { goal } = await tree(store);
    const undo = new UndoStore(store);
    const ids = await archiveItem(store, goal.id);
    undo.push({ type: "soft_delete_cascade", rootIds: [goal.id], ids });
    expect(await undo.undo()).toBe(true);
    expect(store.listItems(null, false)).toHaveLength(5);
    expect(await undo.redo()).toBe(true);
    expect(store.listItems(null, false)).toHaveLength(0);
    expect(await undo.undo()).toBe(true);
    expect(undo.redoStack).toHaveLength(1);
    undo.push({ type: "update", itemId: goal.id, prevTitle: "G" });
    expect(undo.redoStack).toEqual([]);
  });

  it("undo of an update writes back the title and redo reapplies it; create undoes by archiving", async () => {
    const { store } = await makeStore();
    const undo = new UndoStore(store);
    const item = await createItemNormalized(store, "todo", "old");
    undo.push({ type: "create", itemId: item.id, itemType: "todo" });
    await updateItemNormalized(store, item.id, "new");
    undo.push({ type: "update", itemId: item.id, prevTitle: "old" });
    await undo.undo();
    expect(store.getItem(item.id).title).toBe("old");
    await undo.redo();
    expect(store.getItem(item.id).title).toBe("new");
    await undo.undo();
    await undo.undo();
    expect(store.getItem(item.id).deleted).toBe(true);
    await undo.redo();
    expect(store.getItem(item.id).deleted).toBe(false);
  });

  it("keeps the last 50 actions", async () => {
    const { store } = await makeStore();
    const undo = new UndoStore(store);
    for (let i = 0; i < 51; i++) undo.push({ type: "soft_delete", itemId: "i" + i });
    expect(undo.stack).toHaveLength(50);
    expect(undo.stack[0]).toEqual({ type: "soft_delete", itemId: "i1" });
  });

  it.each([
    ["every step fails", ["missing", "missing"], false, "Undo failed — nothing was changed"],
    ["one step fails", ["missing", "real"], true, "Undo partially applied — 1 step failed"],
  ])("a batch where %s", async (_, targets, ok, message) => {
    const { store } = await makeStore();
    const real = await createItemNormalized(store, "todo", "x");
    const undo = new UndoStore(store);
    const actions: UndoAction[] = targets.map((t) => ({ type: "update", itemId: t === "real" ? real.id : "nope", prevTitle: "back" }));
    undo.push({ type: "batch", actions });
    const toasts: string[] = [];
    const listener = (e: Event) => toasts.push((e as CustomEvent<string>).detail);
    window.addEventListener("norla:toast", listener);
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(await undo.undo()).toBe(ok);
    window.removeEventListener("norla:toast", listener);
    expect(toasts).toEqual([message]);
    expect(undo.stack).toHaveLength(ok ? 0 : 1);
  });

  it("runs one undo or redo at a time", async () => {
    const { store } = await makeStore();
    const undo = new UndoStore(store);
    const a = await createItemNormalized(store, "todo", "a");
    const b = await createItemNormalized(store, "todo", "b");
    undo.push({ type: "create", itemId: a.id, itemType: "todo" });
    undo.push({ type: "create", itemId: b.id, itemType: "todo" });
    expect(await Promise.all([undo.undo(), undo.undo(), undo.undo()])).toEqual([true, true, false]);
    expect(undo.redoStack.map((r) => (r as { itemId: string }).itemId)).toEqual([b.id, a.id]);
  });
});

describe("integrity sweep", () => {
  it("normalises blank properties, removes an illegal edge and logs what it did", async () => {
    const { store } = await makeStore();
    const todo = store.createItem("todo", "t", "   ");
    const project = store.createItem("project", "p", '{"status":"not_started"}');
    const routine = store.createItem("routine", "r", '{"odd":1}');
    store.importData({ relations: [{ id: "bad", from_id: todo.id, to_id: project.id, rel_type: "parent", created_at: "x", updated_at: "x" }] }, "upsert");
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    const refreshes = vi.fn();
    window.addEventListener("norla:refresh", refreshes);
    // The runner's batch announces the sweep's repairs once, at its end.
    await sweepIntegrity(store, createCommandRunner(store).runBatch);
    await new Promise((resolve) => setTimeout(resolve, 0));
    window.removeEventListener("norla:refresh", refreshes);
    expect(JSON.parse(store.getItem(todo.id).properties)).toEqual({ status: "todo", priority: "none" });
    expect(store.getItem(project.id).updated_at).toBe(project.updated_at);
    expect(store.getItem(routine.id).properties).toBe('{"odd":1}');
    expect(store.listRelations()).toEqual([]);
    expect(info.mock.calls.map((c) => c[0])).toEqual([
      "[norla] integrity: removed 1 invalid relation(s)",
      "[norla] integrity: repaired 2 row(s)/edge(s)",
    ]);
    expect(refreshes).toHaveBeenCalledTimes(1);
  });
});
