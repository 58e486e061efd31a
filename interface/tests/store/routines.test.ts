import { describe, expect, it, vi } from "vitest";
import { makeStore } from "./helpers";
import type { LocalStore } from "../../src/store/localStore";
import type { StoreClient } from "../../src/store/commands";
import { parseDay, parseProperties } from "../../src/store/model";
import {
  BOOKKEEPING_FAILED,
  SPAWN_FAILED,
  rollOverOverdue,
  spawnAfterCompletion,
  spawnDueRoutines,
  watchCompletions,
} from "../../src/store/routines";
import type { Item } from "../../src/store/types";

const TODAY = "2024-03-10";
const props = (store: LocalStore, id: string) => parseProperties(store.getItem(id));
const todosOf = (store: LocalStore, routineId: string) =>
  store.listItems("todo", false).filter((t) => parseProperties(t).routine_id === routineId);

function addRoutine(store: LocalStore, properties: Record<string, unknown> | string, title: string | null = "Stretch"): Item {
  return store.createItem("routine", title, typeof properties === "string" ? properties : JSON.stringify(properties));
}

const scheduled = (rrule: string, trigger: Record<string, unknown> = {}, extra: Record<string, unknown> = {}) => ({
  trigger: { type: "schedule_based", rrule, ...trigger },
  instance_defaults: {},
  paused: false,
  ...extra,
});
const afterCompletion = (amount: number, unit: string, extra: Record<string, unknown> = {}) => ({
  trigger: { type: "completion_based", completion_offset: { amount, unit } },
  instance_defaults: {},
  paused: false,
  ...extra,
});

/**
 * The store behind a client whose every answer arrives after a turn, like
 * the commandClient's, with some methods replaced.
 */
function client(store: LocalStore, overrides: Partial<Record<keyof StoreClient, (...args: never[]) => unknown>> = {}): StoreClient {
  return new Proxy(store, {
    get(target, key: string) {
      const own = (overrides as Record<string, ((...args: unknown[]) => unknown) | undefined>)[key];
      const value = own ?? Reflect.get(target, key, target);
      if (typeof value !== "function") return value;
      return async (...args: unknown[]) => {
        await null;
        return own ? own(...args) : value.apply(target, args);
      };
    },
  }) as unknown as StoreClient;
}

describe("spawning due routines", () => {
  it.each([
    ["a daily routine five days behind spawns once, for today", scheduled("FREQ=DAILY;INTERVAL=1", { first_run: "2024-03-01" }, { last_generated_at: "2024-03-05" }), TODAY, TODAY],
    ["an end date of yesterday stops it", scheduled("FREQ=DAILY;INTERVAL=1", { first_run: "2024-03-01", end_date: "2024-03-09" }, { last_generated_at: "2024-03-05" }), TODAY, null],
    ["an end date of yesterday stops one that never ran", scheduled("FREQ=DAILY;INTERVAL=1", { first_run: "2024-03-01", end_date: "2024-03-09" }), TODAY, null],
    ["already handled today", scheduled("FREQ=DAILY;INTERVAL=1", { first_run: "2024-03-01" }, { last_generated_at: TODAY }), TODAY, null],
    ["a first run still ahead", scheduled("FREQ=DAILY;INTERVAL=1", { first_run: "2024-03-12" }), TODAY, null],
    ["paused", scheduled("FREQ=DAILY;INTERVAL=1", { first_run: "2024-03-01" }, { paused: true }), TODAY, null],
    ["bi-weekly Mon/Thu from a Wednesday: Thursday of the anchor week", scheduled("FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TH", { first_run: "2024-03-06" }), "2024-03-07", "2024-03-07"],
    ["bi-weekly Mon/Thu: nothing in the off week", scheduled("FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TH", { first_run: "2024-03-06" }, { last_generated_at: "2024-03-07" }), "2024-03-14", null],
    ["bi-weekly Mon/Thu: Monday two weeks on", scheduled("FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TH", { first_run: "2024-03-06" }, { last_generated_at: "2024-03-07" }), "2024-03-18", "2024-03-18"],
    ["last Friday missed: spawned today", scheduled("FREQ=MONTHLY;BYDAY=-1FR", { first_run: "2024-01-01" }, { last_generated_at: "2024-01-26" }), TODAY, "2024-02-23"],
    ["completion-based, never spawned: today", afterCompletion(2, "week"), TODAY, TODAY],
    ["completion-based, spawned before: waits for completion", afterCompletion(2, "week", { last_generated_at: "2024-03-01" }), TODAY, null],
  ])("%s", async (_name, properties, today, handled) => {
    const { store } = await makeStore();
    const routine = addRoutine(store, properties);
    const before = props(store, routine.id).last_generated_at;

    const count = await spawnDueRoutines(store, { today });

    const todos = todosOf(store, routine.id);
    expect(count).toBe(handled === null ? 0 : 1);
    expect(todos).toHaveLength(count);
    expect(props(store, routine.id).last_generated_at).toBe(handled ?? before);
    if (handled !== null) {
      // The to-do is for today even when the occurrence was earlier.
      expect(parseProperties(todos[0])).toMatchObject({ status: "todo", priority: "none", schedule: { kind: "dated", date: today } });
    }
  });

  it("gives the to-do the routine's title and default priority, or the fallbacks", async () => {
    const { store } = await makeStore();
    const named = addRoutine(store, scheduled("FREQ=DAILY", { first_run: TODAY }, { instance_defaults: { default_priority: "high" } }), "Water plants");
    const unnamed = addRoutine(store, scheduled("FREQ=DAILY", { first_run: TODAY }), null);
    const blank = addRoutine(store, scheduled("FREQ=DAILY", { first_run: TODAY }), "  ");

    expect(await spawnDueRoutines(store, { today: TODAY })).toBe(3);

    const [a] = todosOf(store, named.id);
    expect(a.title).toBe("Water plants");
    expect(parseProperties(a)).toEqual({ status: "todo", priority: "high", routine_id: named.id, schedule: { kind: "dated", date: TODAY } });
    expect(todosOf(store, unnamed.id)[0].title).toBe("Untitled Task");
    expect(todosOf(store, blank.id)[0].title).toBe("Untitled Task");
  });

  it("skips archived routines and those with broken properties, and spawns the others", async () => {
    const { store } = await makeStore();
    const broken = ["not json", "[1,2]", "null", '"text"'].map((text) => addRoutine(store, text));
    const archived = addRoutine(store, scheduled("FREQ=DAILY", { first_run: "2024-03-01" }));
    store.deleteItem(archived.id);
    const good = addRoutine(store, scheduled("FREQ=DAILY", { first_run: "2024-03-01" }));
    const unreadable = addRoutine(store, scheduled("FREQ=DAILY", { first_run: "2024-03-01" }));
    const failingRead = client(store, {
      getItem: ((id: string) => {
        if (id === unreadable.id) throw new Error("Item not found: " + id);
        return store.getItem(id);
      }) as never,
    });

    expect(await spawnDueRoutines(failingRead, { today: TODAY })).toBe(1);

    expect(store.listItems("todo", false).map((t) => parseProperties(t).routine_id)).toEqual([good.id]);
    for (const r of [...broken, archived]) expect(store.getItem(r.id).properties).toBe(r.properties);
  });

  it.each([
    ["the create fails: reported, not counted, not marked handled", "createItem", SPAWN_FAILED, 0, 0, undefined],
    ["the bookkeeping fails: reported, the to-do stays and counts", "updateItem", BOOKKEEPING_FAILED, 1, 1, undefined],
  ] as const)("%s", async (_name, failing, text, count, todos, handled) => {
    const { store } = await makeStore();
    const routine = addRoutine(store, scheduled("FREQ=DAILY", { first_run: TODAY }));
    const error = new Error("disk full");
    const report = vi.fn();
    const broken = client(store, {
      [failing]: () => {
        throw error;
      },
    });

    expect(await spawnDueRoutines(broken, { today: TODAY, report })).toBe(count);

    expect(report).toHaveBeenCalledExactlyOnceWith(text, error);
    expect(todosOf(store, routine.id)).toHaveLength(todos);
    expect(props(store, routine.id).last_generated_at).toBe(handled);
  });

  it("spawns nothing when another writer handled the occurrence after the list was read", async () => {
    const { store } = await makeStore();
    const routine = addRoutine(store, scheduled("FREQ=DAILY", { first_run: "2024-03-01" }, { last_generated_at: "2024-03-05" }));
    const racing = client(store, {
      listItems: ((type: string, deleted: boolean) => {
        const rows = store.listItems(type, deleted);
        store.updateItem(routine.id, null, JSON.stringify({ ...props(store, routine.id), last_generated_at: TODAY }));
        return rows;
      }) as never,
    });

    expect(await spawnDueRoutines(racing, { today: TODAY })).toBe(0);
    expect(todosOf(store, routine.id)).toHaveLength(0);
  });

  it("spawns once when runs overlap", async () => {
    const { store } = await makeStore();
    const daily = addRoutine(store, scheduled("FREQ=DAILY", { first_run: "2024-03-01" }));
    const completion = addRoutine(store, afterCompletion(1, "day", { last_generated_at: "2024-03-09" }));
    const slow = client(store);

    const counts = await Promise.all([
      spawnDueRoutines(slow, { today: TODAY }),
      spawnDueRoutines(slow, { today: TODAY }),
      spawnAfterCompletion(slow, completion.id, { today: TODAY }),
      spawnAfterCompletion(slow, completion.id, { today: TODAY }),
    ]);

    expect(counts[0] + counts[1]).toBe(1);
    expect(todosOf(store, daily.id)).toHaveLength(1);
    expect(todosOf(store, completion.id)).toHaveLength(1);
    // Once a run is over and its to-do finished, the routine is free again.
    const [open] = todosOf(store, completion.id);
    store.updateItem(open.id, null, JSON.stringify({ ...parseProperties(open), status: "done" }));
    expect(await spawnAfterCompletion(slow, completion.id, { today: TODAY })).not.toBeNull();
  });
});

describe("spawning after completion", () => {
  it.each([
    [1, "month", "2024-01-31", "2024-02-29"],
    [1, "month", "2023-01-31", "2023-02-28"],
    [1, "month", "2024-12-31", "2025-01-31"],
    [2, "week", "2024-03-10", "2024-03-24"],
    [3, "day", "2024-02-27", "2024-03-01"],
    [1, "fortnight", "2024-03-10", "2024-03-10"],
  ])("%i %s after %s: %s", async (amount, unit, today, expected) => {
    const { store } = await makeStore();
    const routine = addRoutine(store, afterCompletion(amount, unit, { last_generated_at: "2024-01-01", instance_defaults: { default_priority: "low" } }));

    const todo = await spawnAfterCompletion(store, routine.id, { today });

    expect(todo).not.toBeNull();
    expect(parseProperties(store.getItem(todo!.id))).toEqual({ status: "todo", priority: "low", routine_id: routine.id, schedule: { kind: "dated", date: expected } });
    expect(props(store, routine.id)).toMatchObject({ last_generated_at: expected, last_completed_at: today });
  });

  it.each([
    ["paused", afterCompletion(1, "day", { paused: true })],
    ["schedule-based", scheduled("FREQ=DAILY", { first_run: TODAY })],
    ["broken properties", "{oops"],
  ])("spawns nothing for a %s routine", async (_name, properties) => {
    const { store } = await makeStore();
    const routine = addRoutine(store, properties);
    expect(await spawnAfterCompletion(store, routine.id, { today: TODAY })).toBeNull();
    expect(store.listItems("todo", false)).toHaveLength(0);
    expect(store.getItem(routine.id).properties).toBe(routine.properties);
  });

  it("spawns one next to-do when a finished to-do is reopened and finished again", async () => {
    const { store } = await makeStore();
    const routine = addRoutine(store, afterCompletion(1, "day", { last_generated_at: "2024-03-09" }));
    const first = store.createItem("todo", "Stretch", JSON.stringify({ status: "done", routine_id: routine.id }));
    const setStatus = (status: string) => store.updateItem(first.id, null, JSON.stringify({ ...props(store, first.id), status }));

    expect(await spawnAfterCompletion(store, routine.id, { today: TODAY })).not.toBeNull();
    setStatus("todo");
    setStatus("cancelled");
    expect(await spawnAfterCompletion(store, routine.id, { today: TODAY })).toBeNull();
    expect(todosOf(store, routine.id)).toHaveLength(2);
  });

  it("spawns nothing for an archived or unknown routine", async () => {
    const { store } = await makeStore();
    const routine = addRoutine(store, afterCompletion(1, "day"));
    store.deleteItem(routine.id);
    expect(await spawnAfterCompletion(store, routine.id, { today: TODAY })).toBeNull();
    expect(await spawnAfterCompletion(store, "no-such-id", { today: TODAY })).toBeNull();
    expect(store.listItems("todo", true)).toHaveLength(0);
  });

  it("follows finished routine to-dos reported by status changes", async () => {
    const { store } = await makeStore();
    const routine = addRoutine(store, afterCompletion(1, "week", { last_generated_at: "2024-03-03" }));
    const fromRoutine = store.createItem("todo", "Stretch", JSON.stringify({ status: "done", routine_id: routine.id }));
    const plain = store.createItem("todo", "Plain", JSON.stringify({ status: "done" }));
    const target = new EventTarget();
    const changes = vi.fn();
    store.onChange(changes);
    const stop = watchCompletions(store, { target, today: () => TODAY });
    const statusChange = async (itemId: string, status: string) => {
      target.dispatchEvent(new CustomEvent("norla:status-change", { detail: { itemId, status } }));
      await new Promise((resolve) => setTimeout(resolve, 0));
    };

    await statusChange(plain.id, "done");
    await statusChange(fromRoutine.id, "todo");
    expect(todosOf(store, routine.id).map((t) => t.id)).toEqual([fromRoutine.id]);
    expect(changes).not.toHaveBeenCalled();

    await statusChange(fromRoutine.id, "cancelled");
    const spawned = todosOf(store, routine.id).filter((t) => t.id !== fromRoutine.id);
    expect(spawned.map((t) => parseProperties(t).schedule)).toEqual([{ kind: "dated", date: "2024-03-17" }]);
    // The new to-do and the routine's bookkeeping, each announced by the store.
    expect(changes).toHaveBeenCalledTimes(2);

    stop();
    await statusChange(fromRoutine.id, "done");
    expect(todosOf(store, routine.id)).toHaveLength(2);
  });
});

describe("rolling over overdue to-dos", () => {
  const YESTERDAY = "2024-03-09";
  it.each([
    ["dated yesterday", { schedule: { kind: "dated", date: YESTERDAY } }, { kind: "dated", date: TODAY }],
    ["dated last year", { schedule: { kind: "dated", date: "2023-12-31" } }, { kind: "dated", date: TODAY }],
    [
      "an overnight block keeps its times and span",
      { schedule: { kind: "scheduled", start: `${YESTERDAY}T22:00:00`, end: `${TODAY}T01:00:00` } },
      { kind: "scheduled", start: `${TODAY}T22:00:00`, end: "2024-03-11T01:00:00" },
    ],
    [
      "a block across a month end",
      { schedule: { kind: "scheduled", start: "2024-02-28T09:30:00", end: "2024-02-28T10:00:00" } },
      { kind: "scheduled", start: `${TODAY}T09:30:00`, end: `${TODAY}T10:00:00` },
    ],
    ["a block starting today stays", { schedule: { kind: "scheduled", start: `${TODAY}T00:30:00`, end: `${TODAY}T01:00:00` } }, "same"],
    ["dated today stays", { schedule: { kind: "dated", date: TODAY } }, "same"],
    ["dated tomorrow stays", { schedule: { kind: "dated", date: "2024-03-11" } }, "same"],
    ["done stays", { status: "done", schedule: { kind: "dated", date: YESTERDAY } }, "same"],
    ["cancelled stays", { status: "cancelled", schedule: { kind: "dated", date: YESTERDAY } }, "same"],
    ["floating stays", { schedule: { kind: "floating" } }, "same"],
    ["only a due date: untouched", { due_date: YESTERDAY }, "same"],
  ])("%s", async (_name, extra, expected) => {
    const { store } = await makeStore();
    const todo = store.createItem("todo", "T", JSON.stringify({ status: "todo", priority: "none", ...extra }));

    const moved = await rollOverOverdue(store, parseDay(TODAY));

    const after = props(store, todo.id);
    if (expected === "same") {
      expect(moved).toBe(0);
      expect(store.getItem(todo.id).properties).toBe(todo.properties);
    } else {
      expect(moved).toBe(1);
      expect(after.schedule).toEqual(expected);
    }
  });

  it("keeps the due date, and skips archived, broken and failing to-dos without stopping", async () => {
    const { store } = await makeStore();
    const overdue = (extra: Record<string, unknown> = {}) =>
      store.createItem("todo", "T", JSON.stringify({ status: "todo", schedule: { kind: "dated", date: YESTERDAY }, ...extra }));
    const archived = overdue();
    store.deleteItem(archived.id);
    const broken = store.createItem("todo", "B", "{not json");
    const failing = overdue();
    const due = overdue({ due_date: YESTERDAY });
    const plain = overdue();
    const failingWrite = client(store, {
      updateItem: ((id: string, title: string | null, properties: string | null) => {
        if (id === failing.id) throw new Error("disk full");
        return store.updateItem(id, title, properties);
      }) as never,
    });

    expect(await rollOverOverdue(failingWrite, parseDay(TODAY))).toBe(2);

    expect(props(store, due.id)).toMatchObject({ due_date: YESTERDAY, schedule: { kind: "dated", date: TODAY } });
    expect(props(store, plain.id).schedule).toEqual({ kind: "dated", date: TODAY });
    for (const t of [archived, broken, failing]) expect(store.getItem(t.id).properties).toBe(t.properties);
  });
});
