// @vitest-environment jsdom
// The panel's writes against the interface's own store.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { commandClient, localStore, undoStore } from "../../src/store/instance";
import { createItemNormalized, linkParent } from "../../src/store/itemOps";
import { parseProperties } from "../../src/store/model";
import { editProperties, PROJECT_STATUS_CONFIRM, SAVE_FAILED, setProperty, STATUS_CHANGE, writeTitle } from "../../src/views/detail/edit";

const events: { type: string; detail: unknown }[] = [];
const record = (e: Event) => events.push({ type: e.type, detail: (e as CustomEvent).detail });
const NAMES = ["norla:refresh", "norla:toast", STATUS_CHANGE, PROJECT_STATUS_CONFIRM];

beforeEach(async () => {
  await localStore.ready;
  events.length = 0;
  undoStore.stack = [];
  undoStore.redoStack = [];
  for (const n of NAMES) window.addEventListener(n, record);
});
afterEach(() => {
  for (const n of NAMES) window.removeEventListener(n, record);
  vi.restoreAllMocks();
  vi.useRealTimers();
});

const props = async (id: string) => parseProperties(await commandClient.getItem(id));
const settle = () => new Promise((r) => setTimeout(r, 0));

describe("the property setter", () => {
  it("replaces one key, pushes the old properties for undo, and undo brings them back", async () => {
    const todo = await createItemNormalized(commandClient, "todo", "Call", '{"status":"todo","due_date":"2024-05-01"}');
    expect(await setProperty(todo, "due_date", "2024-06-01")).toBe(true);
    expect((await props(todo.id)).due_date).toBe("2024-06-01");
    expect(await setProperty(todo, "due_date", undefined)).toBe(true);
    expect(await props(todo.id)).not.toHaveProperty("due_date");
    expect(undoStore.stack).toHaveLength(2);
    await undoStore.undo();
    expect((await props(todo.id)).due_date).toBe("2024-06-01");
    await undoStore.undo();
    expect((await props(todo.id)).due_date).toBe("2024-05-01");
  });

  it("a status write announces the change and refreshes half a second later", async () => {
    const todo = await createItemNormalized(commandClient, "todo", "Call");
    vi.useFakeTimers({ toFake: ["setTimeout"] });
    await setProperty(todo, "status", "done");
    const p = await props(todo.id);
    expect(p.status).toBe("done");
    expect(p.completed_at).toEqual(expect.any(String));
    expect(events.filter((e) => e.type === STATUS_CHANGE)).toEqual([{ type: STATUS_CHANGE, detail: { itemId: todo.id, status: "done" } }]);
    const before = events.filter((e) => e.type === "norla:refresh").length;
    vi.advanceTimersByTime(499);
    expect(events.filter((e) => e.type === "norla:refresh").length).toBe(before);
    vi.advanceTimersByTime(1);
    expect(events.filter((e) => e.type === "norla:refresh").length).toBe(before + 1);
  });

  it.each(["done", "cancelled"])("closing a project as %s asks first and writes nothing", async (status) => {
    const project = await createItemNormalized(commandClient, "project", "Garden");
    expect(await setProperty(project, "status", status)).toBe(true);
    expect(events).toContainEqual({ type: PROJECT_STATUS_CONFIRM, detail: { projectId: project.id, targetStatus: status } });
    expect((await props(project.id)).status).toBe("not_started");
    expect(undoStore.stack).toHaveLength(0);
  });

  it("a goal's status and a project's other statuses are written at once", async () => {
    const project = await createItemNormalized(commandClient, "project", "Garden");
    await setProperty(project, "status", "in_progress");
    expect((await props(project.id)).status).toBe("in_progress");
    const goal = await createItemNormalized(commandClient, "goal", "Health");
    await setProperty(goal, "status", "achieved");
    expect((await props(goal.id)).status).toBe("achieved");
    expect(events.some((e) => e.type === PROJECT_STATUS_CONFIRM)).toBe(false);
  });

  it("a failed write shows a toast, pushes nothing and asks the views to show the stored value", async () => {
    const todo = await createItemNormalized(commandClient, "todo", "Call");
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(commandClient, "updateItem").mockRejectedValueOnce(new Error("disk full"));
    expect(await editProperties(todo.id, (p) => ({ ...p, due_date: "2024-06-01" }))).toBe(false);
    expect(events).toContainEqual({ type: "norla:toast", detail: SAVE_FAILED });
    expect(events.at(-1)?.type).toBe("norla:refresh");
    expect(undoStore.stack).toHaveLength(0);
    expect(await props(todo.id)).not.toHaveProperty("due_date");
  });

  it("a title write to an item gone meanwhile fails the same way", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(await writeTitle("no-such-item", "x", "y")).toBe(false);
    expect(events).toContainEqual({ type: "norla:toast", detail: SAVE_FAILED });
    expect(undoStore.stack).toHaveLength(0);
  });

  it("clearing a named title writes an empty title that undo brings back", async () => {
    const todo = await createItemNormalized(commandClient, "todo", "Milk");
    await writeTitle(todo.id, "", "Milk");
    expect((await commandClient.getItem(todo.id)).title).toBe("");
    await undoStore.undo();
    expect((await commandClient.getItem(todo.id)).title).toBe("Milk");
  });
});

describe("undo of tags and parents", () => {
  it("puts back the item's tags as they were, skipping a tag deleted meanwhile", async () => {
    const todo = await createItemNormalized(commandClient, "todo", "Call");
    const home = await commandClient.createTag("home-" + todo.id);
    const work = await commandClient.createTag("work-" + todo.id);
    await commandClient.tagItem(todo.id, home.id);
    undoStore.push({ type: "tags", itemId: todo.id, tagIds: [] });
    await undoStore.undo();
    expect(await commandClient.getItemTags(todo.id)).toEqual([]);
    await undoStore.redo();
    expect((await commandClient.getItemTags(todo.id)).map((t) => t.id)).toEqual([home.id]);
    undoStore.push({ type: "tags", itemId: todo.id, tagIds: [work.id, home.id] });
    await commandClient.deleteTag(work.id);
    await undoStore.undo();
    expect((await commandClient.getItemTags(todo.id)).map((t) => t.id)).toEqual([home.id]);
  });

  it("puts back the item's parents", async () => {
    const a = await createItemNormalized(commandClient, "project", "A");
    const b = await createItemNormalized(commandClient, "project", "B");
    const todo = await createItemNormalized(commandClient, "todo", "Call", '{"status":"done"}');
    await linkParent(commandClient, a.id, todo.id);
    expect((await props(a.id)).status).toBe("done");
    // Moved from A to B, then undone.
    const rel = (await commandClient.getRelations(todo.id))[0];
    await commandClient.deleteRelation(rel.id);
    await linkParent(commandClient, b.id, todo.id);
    undoStore.push({ type: "parents", itemId: todo.id, parentIds: [a.id] });
    await undoStore.undo();
    expect(await commandClient.getParents(todo.id)).toEqual([a.id]);
    await undoStore.redo();
    expect(await commandClient.getParents(todo.id)).toEqual([b.id]);
    await settle();
  });
});
