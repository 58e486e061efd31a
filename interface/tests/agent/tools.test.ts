import { afterEach, describe, expect, it, vi } from "vitest";
import { executeTool, plannerTools } from "../../src/agent/tools";
import type { StoreClient } from "../../src/store/commands";
import { createCommandRunner } from "../../src/store/commands";
import type { LocalStore } from "../../src/store/localStore";
import { addDays, parseProperties, today } from "../../src/store/model";
import type { Item } from "../../src/store/types";
import { makeStore, stateOf } from "../store/helpers";

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

/** The executor over the real command entry of a real in-memory store. */
async function setup() {
  const { store } = await makeStore();
  const { commandClient } = createCommandRunner(store);
  const call = (name: string, input: unknown = {}, client: StoreClient = commandClient, timeZone?: string) =>
    executeTool(client, name, input, { timeZone });
  const run = async (name: string, input: unknown = {}, timeZone?: string) => JSON.parse(await call(name, input, commandClient, timeZone));
  const props = (id: string) => parseProperties(store.getItem(id));
  return { store, client: commandClient, call, run, props };
}

function todo(store: LocalStore, title: string, props: Record<string, unknown> = {}): Item {
  return store.createItem("todo", title, JSON.stringify({ status: "todo", priority: "none", ...props }));
}

describe("dispatch", () => {
  it("has an executor for every tool of the catalogue", async () => {
    const { call } = await setup();
    for (const tool of plannerTools) {
      await call(tool.name, { id: "x" }).catch((error: Error) => expect(error.message).not.toMatch(/^Unknown tool/));
    }
  });

  it.each([["no_such_tool"], ["Search_items"], [""]])("refuses %j by name before touching the store", async (name) => {
    const { store, call } = await setup();
    const spy = vi.spyOn(store, "listItems");
    const before = stateOf(store);
    await expect(call(name, {})).rejects.toThrow(`Unknown tool: ${name}. Re-check the tool name against the provided tool list.`);
    expect(stateOf(store)).toBe(before);
    expect(spy).not.toHaveBeenCalled();
  });
});

describe("input outside the schema", () => {
  it.each([
    ["get_item", {}, 'Invalid input for get_item: "id" is required.'],
    ["get_item", { id: null }, 'Invalid input for get_item: "id" is required.'],
    ["get_item", [], "Invalid input for get_item: the input must be a JSON object, got an array."],
    ["get_item", "abc", 'Invalid input for get_item: the input must be a JSON object, got string "abc".'],
    ["create_item", { item_type: "task", title: "T" }, 'Invalid input for create_item: "item_type" must be one of "goal", "project", "todo", "routine", got "task".'],
    ["create_item", { item_type: "todo" }, 'Invalid input for create_item: "title" is required.'],
    ["create_item", { item_type: "todo", title: "T", properties: '{"status":"done"}' }, 'Invalid input for create_item: "properties" must be an object, got string "{\\"status\\":\\"done\\"}".'],
    ["update_item", { id: "I", title: 42 }, 'Invalid input for update_item: "title" must be a string, got number 42.'],
    ["update_item", { id: "I", properties: ["x"] }, 'Invalid input for update_item: "properties" must be an object, got an array.'],
    ["list_items", { item_type: "tasks" }, 'Invalid input for list_items: "item_type" must be one of "goal", "project", "todo", "routine", got "tasks".'],
    ["list_tasks_by_date_range", { start_date: "2026-01-01", end_date: "2026-01-31", match: "both" }, 'Invalid input for list_tasks_by_date_range: "match" must be one of "schedule", "due", "either", got "both".'],
    ["create_relation", { from_id: "a", to_id: "b", rel_type: "child" }, 'Invalid input for create_relation: "rel_type" must be one of "parent", got "child".'],
    ["schedule_task", { id: "I", scheduled_start: "2026-04-09", estimated_duration_minutes: "30" }, 'Invalid input for schedule_task: "estimated_duration_minutes" must be a number, got string "30".'],
    ["tag_item", { item_id: "I", tag_name: { name: "x" } }, 'Invalid input for tag_item: "tag_name" must be a string, got an object.'],
  ])("%s %j is refused and changes nothing", async (name, input, message) => {
    const { store, call } = await setup();
    const item = todo(store, "I");
    const patched = JSON.parse(JSON.stringify(input).replaceAll('"I"', JSON.stringify(item.id)));
    const before = stateOf(store);
    await expect(call(name, patched)).rejects.toThrow(message);
    expect(stateOf(store)).toBe(before);
  });

  it("ignores keys the schema does not name", async () => {
    const { store, run } = await setup();
    const item = todo(store, "Plain");
    expect((await run("get_item", { id: item.id, verbose: true })).id).toBe(item.id);
  });
});

describe("reading items", () => {
  it("search_items lists active matches briefly; only an exact true widens to finished and trashed ones", async () => {
    const { store, run } = await setup();
    const open = todo(store, "Water plants");
    const done = todo(store, "Water lawn", { status: "done" });
    const trashed = todo(store, "Water tank");
    store.deleteItem(trashed.id);
    expect(await run("search_items", { query: "water" })).toEqual([{ id: open.id, type: "todo", title: "Water plants" }]);
    expect(await run("search_items", { query: "water", include_terminal: "true" })).toHaveLength(1);
    const all = await run("search_items", { query: "water", include_terminal: true });
    expect(all.map((i: Item) => i.id).sort()).toEqual([open.id, done.id, trashed.id].sort());
  });

  it("list_items gives summaries with parsed properties and leaves deleted items out", async () => {
    const { store, run } = await setup();
    const kept = store.createItem("goal", "Run a marathon", '{"status":"active","due_date":"2026-10-01"}');
    store.deleteItem(store.createItem("goal", "Old goal", '{"status":"active"}').id);
    store.createItem("project", "Not a goal", '{"status":"not_started"}');
    expect(await run("list_items", { item_type: "goal" })).toEqual([
      { id: kept.id, type: "goal", title: "Run a marathon", properties: { status: "active", due_date: "2026-10-01" } },
    ]);
  });

  it("get_item adds the deleted flag and both moments; an unknown id fails with the store's message", async () => {
    const { store, run, call } = await setup();
    const item = todo(store, "Call the bank", { priority: "high" });
    store.deleteItem(item.id);
    const row = store.getItem(item.id);
    expect(await run("get_item", { id: item.id })).toEqual({
      id: item.id,
      type: "todo",
      title: "Call the bank",
      properties: { status: "todo", priority: "high" },
      deleted: true,
      created_at: row.created_at,
      updated_at: row.updated_at,
    });
    await expect(call("get_item", { id: "missing" })).rejects.toThrow("Item not found: missing");
  });

  it.each([
    ["list_items", { item_type: "todo" }],
    ["get_item", { id: "B" }],
    ["get_today_tasks", {}],
    ["get_unscheduled_tasks", {}],
    ["list_tasks_by_date_range", { start_date: "2026-01-01", end_date: "2026-12-31" }],
    ["complete_task", { id: "B" }],
    ["uncomplete_task", { id: "B" }],
    ["schedule_task", { id: "B", scheduled_start: "2026-04-09" }],
    ["unschedule_task", { id: "B" }],
  ])("%s fails on a row whose properties are not JSON, naming it, and changes nothing", async (name, input) => {
    const { store, call } = await setup();
    todo(store, "Fine");
    const broken = store.createItem("todo", "Broken", "{status: todo");
    const before = stateOf(store);
    const patched = JSON.parse(JSON.stringify(input).replace('"B"', JSON.stringify(broken.id)));
    await expect(call(name, patched)).rejects.toThrow(new RegExp(`^Item ${broken.id} has unreadable properties \\(.+\\); fix them with update_item first\\.$`));
    expect(stateOf(store)).toBe(before);
  });

  it("shows properties that are JSON but no object as they are", async () => {
    const { store, run } = await setup();
    const odd = store.createItem("todo", "Odd", "null");
    expect((await run("get_item", { id: odd.id })).properties).toBeNull();
    expect((await run("get_unscheduled_tasks")).map((i: Item) => i.title)).toEqual(["Odd"]);
  });
});

describe("days", () => {
  async function week(store: LocalStore, day: string) {
    return {
      dated: todo(store, "dated", { schedule: { kind: "dated", date: day } }),
      doneDated: todo(store, "done dated", { status: "done", schedule: { kind: "dated", date: day } }),
      cancelledBlock: todo(store, "cancelled block", { status: "cancelled", schedule: { kind: "scheduled", start: day + "T09:00:00", end: day + "T10:00:00" } }),
      dueOnly: todo(store, "due only", { due_date: day }),
      tomorrow: todo(store, "tomorrow", { schedule: { kind: "dated", date: addDays(day, 1) } }),
      dueTomorrow: todo(store, "due tomorrow", { due_date: addDays(day, 1) }),
      floating: todo(store, "floating", { schedule: { kind: "floating" } }),
      bare: todo(store, "bare"),
      goal: store.createItem("goal", "goal due", JSON.stringify({ status: "active", due_date: day })),
    };
  }
  const titles = (list: Item[]) => list.map((i) => i.title).sort();

  it("get_today_tasks takes every to-do dated, blocked or due today, whatever its status", async () => {
    const { store, run } = await setup();
    await week(store, today());
    expect(titles(await run("get_today_tasks"))).toEqual(["cancelled block", "dated", "done dated", "due only"]);
  });

  it("get_today_tasks reads today in the given time zone", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date("2026-04-09T23:30:00Z"));
    const { store, run } = await setup();
    await week(store, "2026-04-10");
    // UTC+14 is already on the 10th, UTC-11 still on the 9th.
    expect(titles(await run("get_today_tasks", {}, "Pacific/Kiritimati"))).toEqual(["cancelled block", "dated", "done dated", "due only"]);
    expect(titles(await run("get_today_tasks", {}, "Pacific/Pago_Pago"))).toEqual([]);
  });

  it("get_unscheduled_tasks takes floating and unscheduled to-dos without a due date", async () => {
    const { store, run } = await setup();
    await week(store, "2026-04-10");
    expect(titles(await run("get_unscheduled_tasks"))).toEqual(["bare", "floating"]);
  });

  it.each([
    [undefined, ["cancelled block", "dated", "done dated", "due only", "due tomorrow", "tomorrow"]],
    ["either", ["cancelled block", "dated", "done dated", "due only", "due tomorrow", "tomorrow"]],
    ["schedule", ["cancelled block", "dated", "done dated", "tomorrow"]],
    ["due", ["due only", "due tomorrow"]],
  ])("list_tasks_by_date_range with match %s", async (match, expected) => {
    const { store, run } = await setup();
    await week(store, "2026-04-10");
    const input = { start_date: "2026-04-10", end_date: "2026-04-11", ...(match ? { match } : {}) };
    expect(titles(await run("list_tasks_by_date_range", input))).toEqual(expected);
    expect(titles(await run("list_tasks_by_date_range", { ...input, start_date: "2026-04-11" }))).toEqual(
      expected.filter((t) => t.includes("tomorrow")),
    );
  });
});

describe("create_item", () => {
  it("creates a goal → project → to-do chain with parent edges and normalised properties", async () => {
    const { store, run, props } = await setup();
    const goal = await run("create_item", { item_type: "goal", title: "Fit by summer", properties: { status: "active" } });
    const project = await run("create_item", { item_type: "project", title: "Running plan", parent_id: goal.id });
    const step = await run("create_item", { item_type: "todo", title: "Buy shoes", parent_id: project.id, properties: { priority: "high" } });
    expect(goal).toEqual({ id: goal.id, type: "goal", title: "Fit by summer" });
    expect(project).toEqual({ id: project.id, type: "project", title: "Running plan", parent_id: goal.id });
    expect(step.parent_id).toBe(project.id);
    expect(store.getChildren(goal.id)).toEqual([project.id]);
    expect(store.getChildren(project.id)).toEqual([step.id]);
    expect(props(step.id)).toEqual({ status: "todo", priority: "high" });
    expect(props(project.id)).toEqual({ status: "not_started" });
  });

  it.each([
    ["a skipped level", "goal", "todo", "invalid parent edge goal -> todo; allowed: goal -> project, project -> todo"],
    ["a routine", "project", "routine", "invalid parent edge project -> routine; allowed: goal -> project, project -> todo"],
  ])("keeps the item and reports the refused edge for %s", async (_case, parentType, childType, message) => {
    const { store, run } = await setup();
    const parent = store.createItem(parentType, "Parent", "{}");
    const made = await run("create_item", { item_type: childType, title: "Child", parent_id: parent.id });
    expect(made.parent_error).toBe(message);
    expect(made).not.toHaveProperty("parent_id");
    expect(store.getItem(made.id).title).toBe("Child");
    expect(store.getChildren(parent.id)).toEqual([]);
  });

  it("reports a parent that does not exist", async () => {
    const { run } = await setup();
    expect((await run("create_item", { item_type: "todo", title: "Orphan", parent_id: "nope" })).parent_error).toBe("parent item not found");
  });
});

describe("update_item", () => {
  it("merges the patch at the top level: null removes a key, others replace it, the rest stays", async () => {
    const { store, run, props } = await setup();
    const item = todo(store, "Report", { due_date: "2026-05-01", description: "Q2 numbers", priority: "high" });
    expect(await run("update_item", { id: item.id, properties: { due_date: null, priority: "low" } })).toEqual({ id: item.id, title: "Report" });
    expect(props(item.id)).toEqual({ status: "todo", priority: "low", description: "Q2 numbers" });
  });

  it("replaces a routine's trigger whole", async () => {
    const { store, run, props } = await setup();
    const routine = store.createItem(
      "routine",
      "Review",
      JSON.stringify({ trigger: { type: "schedule_based", rrule: "FREQ=WEEKLY;BYDAY=MO", first_run: "2026-01-05" }, instance_defaults: {}, paused: false }),
    );
    await run("update_item", { id: routine.id, properties: { trigger: { type: "completion_based", completion_offset: { amount: 2, unit: "week" } } } });
    expect(props(routine.id).trigger).toEqual({ type: "completion_based", completion_offset: { amount: 2, unit: "week" } });
  });

  it("with only the id keeps title and properties and renews updated_at", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date("2026-04-09T08:00:00Z"));
    const { store, run } = await setup();
    const item = todo(store, "Same", { description: "kept" });
    vi.setSystemTime(new Date("2026-04-09T09:00:00Z"));
    await run("update_item", { id: item.id });
    const after = store.getItem(item.id);
    expect([after.title, after.properties]).toEqual([item.title, item.properties]);
    expect(after.updated_at).toBe("2026-04-09T09:00:00.000Z");
  });

  it("treats unreadable stored properties as empty and renames", async () => {
    const { store, run, props } = await setup();
    const item = store.createItem("todo", "Broken", "not json");
    await run("update_item", { id: item.id, title: "Mended", properties: { priority: "medium" } });
    expect(store.getItem(item.id).title).toBe("Mended");
    expect(props(item.id)).toEqual({ priority: "medium", status: "todo" });
  });

  it("fails for an unknown id and changes nothing", async () => {
    const { store, call } = await setup();
    const before = stateOf(store);
    await expect(call("update_item", { id: "gone", title: "x" })).rejects.toThrow("Item not found: gone");
    expect(stateOf(store)).toBe(before);
  });
});

describe("completing", () => {
  it("complete_task and uncomplete_task set the status, stamp completion, and the project follows", async () => {
    const { store, run, props } = await setup();
    const project = store.createItem("project", "Move", '{"status":"not_started"}');
    const a = todo(store, "Pack");
    const b = todo(store, "Drive");
    store.createRelation(project.id, a.id, "parent");
    store.createRelation(project.id, b.id, "parent");
    expect(await run("complete_task", { id: a.id })).toEqual({ success: true });
    expect(props(a.id)).toMatchObject({ status: "done", completed_at: expect.any(String) });
    expect(props(project.id).status).toBe("in_progress");
    await run("complete_task", { id: b.id });
    expect(props(project.id).status).toBe("done");
    await run("uncomplete_task", { id: b.id });
    expect(props(b.id)).not.toHaveProperty("completed_at");
    expect(props(b.id).status).toBe("todo");
    expect(props(project.id).status).toBe("in_progress");
  });

  it("refuses to rewrite properties that are JSON but no object", async () => {
    const { store, call } = await setup();
    const item = store.createItem("todo", "Listed", '["a"]');
    const before = stateOf(store);
    await expect(call("complete_task", { id: item.id })).rejects.toThrow(`Item ${item.id} has unreadable properties (not a JSON object); fix them with update_item first.`);
    expect(stateOf(store)).toBe(before);
  });
});

describe("schedule_task", () => {
  it.each([
    [{ scheduled_start: "2026-04-09T09:00" }, "scheduled", { kind: "scheduled", start: "2026-04-09T09:00", end: "2026-04-09T09:30:00" }],
    [{ scheduled_start: "2026-04-09T09:00:15", estimated_duration_minutes: 90 }, "scheduled", { kind: "scheduled", start: "2026-04-09T09:00:15", end: "2026-04-09T10:30:15" }],
    [{ scheduled_start: "2026-04-09T23:45" }, "scheduled", { kind: "scheduled", start: "2026-04-09T23:45", end: "2026-04-10T00:15:00" }],
    [{ scheduled_start: "2026-04-09T09:00", scheduled_end: "2026-04-09T11:15", estimated_duration_minutes: 5 }, "scheduled", { kind: "scheduled", start: "2026-04-09T09:00", end: "2026-04-09T11:15" }],
    [{ scheduled_start: "2026-04-09" }, "dated", { kind: "dated", date: "2026-04-09" }],
    [{ scheduled_start: "2026-04-09T09:00", mode: "dated" }, "dated", { kind: "dated", date: "2026-04-09" }],
  ])("%j gives a %s schedule", async (input, mode, schedule) => {
    const { store, run, props } = await setup();
    const item = todo(store, "Dentist", { description: "bring card", schedule: { kind: "dated", date: "2026-01-01" } });
    expect(await run("schedule_task", { id: item.id, ...input })).toEqual({ success: true, mode, scheduled: input.scheduled_start });
    expect(props(item.id)).toEqual({ status: "todo", priority: "none", description: "bring card", schedule });
  });

  it.each([
    [{ scheduled_start: "2026-04-09T09:00Z" }, 'scheduled_start must be YYYY-MM-DD or YYYY-MM-DDTHH:mm (local-naive, no timezone suffix); got: "2026-04-09T09:00Z"'],
    [{ scheduled_start: "2026-04-09T09:00:00+02:00" }, 'scheduled_start must be YYYY-MM-DD or YYYY-MM-DDTHH:mm (local-naive, no timezone suffix); got: "2026-04-09T09:00:00+02:00"'],
    [{ scheduled_start: "tomorrow" }, 'scheduled_start must be YYYY-MM-DD or YYYY-MM-DDTHH:mm (local-naive, no timezone suffix); got: "tomorrow"'],
    [{ scheduled_start: 20260409 }, "scheduled_start must be YYYY-MM-DD or YYYY-MM-DDTHH:mm (local-naive, no timezone suffix); got: 20260409"],
    [{}, "scheduled_start must be YYYY-MM-DD or YYYY-MM-DDTHH:mm (local-naive, no timezone suffix); got: undefined"],
    [{ scheduled_start: "2026-04-09T09:00", scheduled_end: "2026-04-09" }, 'scheduled_end must be YYYY-MM-DDTHH:mm (local-naive); got: "2026-04-09"'],
    [{ scheduled_start: "2026-04-09T09:00", scheduled_end: "2026-04-09T10:00Z" }, 'scheduled_end must be YYYY-MM-DDTHH:mm (local-naive); got: "2026-04-09T10:00Z"'],
    [{ scheduled_start: "2026-04-09", mode: "block" }, 'mode must be "dated" or "scheduled"; got: "block"'],
    [{ scheduled_start: "2026-04-09", mode: "scheduled" }, 'mode "scheduled" requires scheduled_start to include a time (YYYY-MM-DDTHH:mm)'],
  ])("refuses %j", async (input, message) => {
    const { store, call } = await setup();
    const item = todo(store, "Dentist");
    const before = stateOf(store);
    await expect(call("schedule_task", { id: item.id, ...input })).rejects.toThrow(message);
    expect(stateOf(store)).toBe(before);
  });

  it("looks the item up before judging the input", async () => {
    const { call } = await setup();
    await expect(call("schedule_task", { id: "gone", scheduled_start: "soon" })).rejects.toThrow("Item not found: gone");
  });

  it("unschedule_task removes only the schedule", async () => {
    const { store, run, props } = await setup();
    const item = todo(store, "Gym", { due_date: "2026-04-10", schedule: { kind: "dated", date: "2026-04-09" } });
    expect(await run("unschedule_task", { id: item.id })).toEqual({ success: true });
    expect(props(item.id)).toEqual({ status: "todo", priority: "none", due_date: "2026-04-10" });
  });
});

describe("trash", () => {
  it("delete_item archives a branch and restore_item brings it back reopened", async () => {
    const { store, run, props } = await setup();
    const project = store.createItem("project", "Trip", '{"status":"cancelled"}');
    const step = todo(store, "Book hotel");
    store.createRelation(project.id, step.id, "parent");
    expect(await run("delete_item", { id: project.id })).toEqual({ success: true });
    expect([store.getItem(project.id).deleted, store.getItem(step.id).deleted]).toEqual([true, true]);
    expect(await run("restore_item", { id: project.id })).toEqual({ success: true });
    expect([store.getItem(project.id).deleted, store.getItem(step.id).deleted]).toEqual([false, false]);
    expect(props(project.id).status).toBe("not_started");
  });

  it("delete_items archives only the text ids it is given", async () => {
    const { store, run } = await setup();
    const a = todo(store, "A");
    const b = todo(store, "B");
    expect(await run("delete_items", { ids: [a.id, 7, null] })).toEqual({ success: true, deleted_ids: [a.id] });
    expect([store.getItem(a.id).deleted, store.getItem(b.id).deleted]).toEqual([true, false]);
    expect(await run("delete_items", { ids: "all" })).toEqual({ success: true, deleted_ids: [] });
    expect(store.getItem(b.id).deleted).toBe(false);
  });
});

describe("relations", () => {
  it("create_relation lets the store judge the edge; remove_parent finds it again or says so", async () => {
    const { store, run, call } = await setup();
    const goal = store.createItem("goal", "G", '{"status":"active"}');
    const project = store.createItem("project", "P", '{"status":"not_started"}');
    await expect(call("create_relation", { from_id: project.id, to_id: goal.id, rel_type: "parent" })).rejects.toThrow(
      "invalid parent edge project -> goal; allowed: goal -> project, project -> todo",
    );
    expect(await run("create_relation", { from_id: goal.id, to_id: project.id, rel_type: "parent" })).toEqual({ success: true });
    expect(await run("get_parents", { id: project.id })).toEqual([{ id: goal.id, type: "goal", title: "G" }]);
    expect(await run("remove_parent", { from_id: goal.id, to_id: project.id })).toEqual({ success: true });
    expect(store.getParents(project.id)).toEqual([]);
    expect(await run("remove_parent", { from_id: goal.id, to_id: project.id })).toEqual({ success: false, error: "relation not found" });
  });

  it("get_children looks children up all at once and keeps their order", async () => {
    const { store, client, call } = await setup();
    const project = store.createItem("project", "P", '{"status":"not_started"}');
    const kids = ["one", "two", "three"].map((t) => todo(store, t));
    for (const k of kids) store.createRelation(project.id, k.id, "parent");
    // Lookups answer in reverse order; each waits until all three were asked.
    const asked: string[] = [];
    let release: () => void = () => {};
    const allAsked = new Promise<void>((resolve) => (release = resolve));
    const slow: StoreClient = {
      ...client,
      getItem: async (id: string) => {
        asked.push(id);
        if (asked.length === kids.length) release();
        await allAsked;
        await new Promise((r) => setTimeout(r, 10 * (kids.length - kids.findIndex((k) => k.id === id))));
        return client.getItem(id);
      },
    };
    expect(JSON.parse(await call("get_children", { id: project.id }, slow)).map((i: Item) => i.title)).toEqual(["one", "two", "three"]);
  });

  it("one failing lookup fails get_children", async () => {
    const { store, client, call } = await setup();
    const project = store.createItem("project", "P", '{"status":"not_started"}');
    const kid = todo(store, "kid");
    store.createRelation(project.id, kid.id, "parent");
    const failing: StoreClient = { ...client, getItem: async (id: string) => Promise.reject(new Error("Item not found: " + id)) };
    await expect(call("get_children", { id: project.id }, failing)).rejects.toThrow("Item not found: " + kid.id);
  });

  it("cleanup_invalid_relations answers with the store's report", async () => {
    const { store, run } = await setup();
    const a = todo(store, "A");
    const b = todo(store, "B");
    const odd = store.createRelation(a.id, b.id, "blocks");
    expect(await run("cleanup_invalid_relations")).toEqual({
      removed: [{ id: odd.id, from_id: a.id, from_type: "todo", to_id: b.id, to_type: "todo", rel_type: "blocks", reason: "unknown rel_type: blocks" }],
    });
    expect(store.listRelations()).toEqual([]);
  });
});

describe("tags", () => {
  it("create_tag returns an existing tag of any letter case with its own colour", async () => {
    const { store, run } = await setup();
    const work = store.createTag("Work", "#FF0000");
    expect(await run("create_tag", { name: "work", color: "#3B82F6" })).toEqual({ id: work.id, name: "Work", color: "#FF0000" });
    const home = await run("create_tag", { name: "Home", color: "#3B82F6" });
    expect(home).toEqual({ id: home.id, name: "Home", color: "#3B82F6" });
    expect(store.listTags()).toHaveLength(2);
  });

  it("tag_item links an existing tag whatever its case, and makes a colourless one when there is none", async () => {
    const { store, run } = await setup();
    const item = todo(store, "Invoice");
    const work = store.createTag("Work", "#FF0000");
    expect(await run("tag_item", { item_id: item.id, tag_name: "WORK" })).toEqual({ success: true, tag_id: work.id });
    const made = await run("tag_item", { item_id: item.id, tag_name: "urgent" });
    expect(store.listTags().map((t) => [t.name, t.color])).toEqual([
      ["urgent", null],
      ["Work", "#FF0000"],
    ]);
    expect(await run("get_item_tags", { item_id: item.id })).toEqual([
      { id: made.tag_id, name: "urgent", color: null },
      { id: work.id, name: "Work", color: "#FF0000" },
    ]);
  });

  it("untag_item and get_items_by_tag find the tag by name in any case, or answer that there is none", async () => {
    const { store, run } = await setup();
    const a = todo(store, "A");
    const b = todo(store, "B");
    const tag = store.createTag("Errands");
    store.tagItem(b.id, tag.id);
    store.tagItem(a.id, tag.id);
    expect(await run("get_items_by_tag", { tag_name: "errands" })).toEqual([
      { id: b.id, type: "todo", title: "B" },
      { id: a.id, type: "todo", title: "A" },
    ]);
    expect(await run("get_items_by_tag", { tag_name: "nothing" })).toEqual([]);
    expect(await run("untag_item", { item_id: a.id, tag_name: "ERRANDS" })).toEqual({ success: true });
    expect(store.getItemTags(a.id)).toEqual([]);
    expect(await run("untag_item", { item_id: a.id, tag_name: "nothing" })).toEqual({ success: false, error: "tag not found" });
    expect(await run("list_tags")).toEqual([{ id: tag.id, name: "Errands", color: null }]);
  });
});

describe("a tool that throws", () => {
  it("rejects with the store's message and the next call works", async () => {
    const { store, client, call, run } = await setup();
    const item = todo(store, "Still here");
    const broken: StoreClient = { ...client, listTags: async () => Promise.reject(new Error("disk on fire")) };
    await expect(call("tag_item", { item_id: item.id, tag_name: "x" }, broken)).rejects.toThrow("disk on fire");
    expect(store.getItemTags(item.id)).toEqual([]);
    expect((await run("get_item", { id: item.id })).title).toBe("Still here");
  });
});
