// Routines at work on the store: spawning their to-dos (on the calendar or
// after the previous one was finished) and moving overdue to-dos onto today.
// Everything runs over a StoreClient, so the LocalStore and the commandClient
// both serve. None of it throws to its caller.

import type { StoreClient } from "./commands";
import type { Reporter } from "./errors";
import { reportError } from "./errors";
import { createItemNormalized, updateItemNormalized } from "./itemOps";
import { localDay, moveSchedule, normalizeRoutine, parseDay, readProperties, scheduleDay, today as todayOf } from "./model";
import { addOffset, latestDueOccurrence } from "./recurrence";
import type { Day, Item, Properties, RoutineProperties } from "./types";

export interface SpawnOptions {
  today?: Day;
  report?: Reporter;
}

export const SPAWN_FAILED = "Routine failed to generate its task";
export const BOOKKEEPING_FAILED = "Routine bookkeeping failed — you may see a duplicate task";
export const UNTITLED_TASK = "Untitled Task";
export const STATUS_CHANGE_EVENT = "norla:status-change";

// One page, one set: the midnight tick, the Routines list opening and a
// finished to-do must never spawn for the same routine at the same time.
const inProgress = new Set<string>();

/**
 * Spawns one to-do for today for every live routine with an occurrence due
 * up to today, and records that occurrence as handled. Missed occurrences
 * collapse into that one to-do. Returns how many to-dos were created.
 */
export async function spawnDueRoutines(store: StoreClient, options: SpawnOptions = {}): Promise<number> {
  const day = options.today ?? todayOf();
  const report = options.report ?? reportError;
  let routines: Item[];
  try {
    routines = await store.listItems("routine", false);
  } catch (error) {
    console.error("[norla] routine spawn could not list routines:", error);
    return 0;
  }
  let spawned = 0;
  for (const routine of routines) {
    if (routine.deleted || inProgress.has(routine.id)) continue;
    inProgress.add(routine.id);
    try {
      if (await spawnIfDue(store, routine, day, report)) spawned += 1;
    } catch {
      // one broken routine must not stop the others
    } finally {
      inProgress.delete(routine.id);
    }
  }
  return spawned;
}

async function spawnIfDue(store: StoreClient, routine: Item, day: Day, report: Reporter): Promise<boolean> {
  const props = routineProperties(routine);
  if (!props) return false;
  const due = latestDueOccurrence(routine, day);
  if (due === null) return false;

  // Another run or a sync may have handled this occurrence since the list was read.
  const fresh = await store.getItem(routine.id);
  const freshProps = routineProperties(fresh);
  if (fresh.deleted || !freshProps || freshProps.last_generated_at !== props.last_generated_at) return false;

  try {
    await createSpawnedTodo(store, fresh, freshProps, day);
  } catch (error) {
    report(SPAWN_FAILED, error);
    return false;
  }
  try {
    await updateItemNormalized(store, fresh.id, null, JSON.stringify({ ...freshProps, last_generated_at: due }));
  } catch (error) {
    report(BOOKKEEPING_FAILED, error);
  }
  return true;
}

/**
 * Spawns the next to-do of a completion-based routine, the routine's offset
 * after today. Gives the new to-do, or null when nothing was spawned.
 */
export async function spawnAfterCompletion(store: StoreClient, routineId: string, options: SpawnOptions = {}): Promise<Item | null> {
  const day = options.today ?? todayOf();
  const report = options.report ?? reportError;
  if (inProgress.has(routineId)) return null;
  inProgress.add(routineId);
  try {
    const routine = await store.getItem(routineId);
    const props = routineProperties(routine);
    if (routine.deleted || !props || props.paused || props.trigger.type !== "completion_based") return null;
    // Reopening a finished to-do and finishing it again, or finishing an older
    // one, must not queue a second next to-do while one is still open.
    if (await hasOpenTodo(store, routine.id)) return null;
    const { amount, unit } = props.trigger.completion_offset;
    const next = addOffset(amount, unit, parseDay(day));

    let todo: Item;
    try {
      todo = await createSpawnedTodo(store, routine, props, next);
    } catch (error) {
      report(SPAWN_FAILED, error);
      return null;
    }
    try {
      const handled = { ...props, last_generated_at: next, last_completed_at: day };
      await updateItemNormalized(store, routine.id, null, JSON.stringify(handled));
    } catch (error) {
      report(BOOKKEEPING_FAILED, error);
    }
    // The to-do exists even when the bookkeeping failed; the lists must show it.
    return todo;
  } catch {
    return null;
  } finally {
    inProgress.delete(routineId);
  }
}

export interface CompletionWatchOptions {
  target?: EventTarget;
  today?: () => Day;
  report?: Reporter;
}

/**
 * Spawns the next to-do when a routine's to-do is finished or cancelled, as
 * "norla:status-change" reports it (the store's change announces the new
 * to-do). Gives the function that stops watching.
 */
export function watchCompletions(store: StoreClient, options: CompletionWatchOptions = {}): () => void {
  const target = options.target ?? window;
  const listener = (event: Event) => {
    const detail = (event as CustomEvent<unknown>).detail;
    if (typeof detail !== "object" || detail === null) return;
    const { itemId, status } = detail as { itemId?: unknown; status?: unknown };
    if (typeof itemId !== "string" || (status !== "done" && status !== "cancelled")) return;
    void spawnForFinished(store, itemId, options);
  };
  target.addEventListener(STATUS_CHANGE_EVENT, listener);
  return () => target.removeEventListener(STATUS_CHANGE_EVENT, listener);
}

async function spawnForFinished(store: StoreClient, todoId: string, options: CompletionWatchOptions): Promise<Item | null> {
  let item: Item;
  try {
    item = await store.getItem(todoId);
  } catch {
    return null;
  }
  const props = objectProperties(item);
  if (item.type !== "todo" || !props || typeof props.routine_id !== "string") return null;
  return spawnAfterCompletion(store, props.routine_id, {
    today: options.today?.() ?? todayOf(),
    report: options.report,
  });
}

/**
 * Moves every open to-do scheduled before today onto today; a time block
 * keeps its times and its span. Floating and unscheduled to-dos stay, and due
 * dates are never touched. Returns how many were moved.
 */
export async function rollOverOverdue(store: StoreClient, now: Date = new Date()): Promise<number> {
  const day = localDay(now);
  let todos: Item[];
  try {
    todos = await store.listItems("todo", false);
  } catch (error) {
    console.error("[norla] roll-over could not list to-dos:", error);
    return 0;
  }
  let moved = 0;
  for (const todo of todos) {
    if (todo.deleted || todo.type !== "todo") continue;
    const props = objectProperties(todo);
    if (!props || props.status === "done" || props.status === "cancelled") continue;
    const schedule = props.schedule as { kind?: unknown } | undefined;
    if (schedule?.kind !== "dated" && schedule?.kind !== "scheduled") continue;
    const scheduled = scheduleDay(schedule);
    if (scheduled === undefined || scheduled >= day) continue;
    try {
      await updateItemNormalized(store, todo.id, null, JSON.stringify({ ...props, schedule: moveSchedule(schedule, day) }));
      moved += 1;
    } catch {
      // one to-do that cannot be written must not keep the others on old days
    }
  }
  return moved;
}

// ---- Helpers ---------------------------------------------------------------

function createSpawnedTodo(store: StoreClient, routine: Item, props: RoutineProperties, day: Day): Promise<Item> {
  const title = typeof routine.title === "string" && routine.title.trim() !== "" ? routine.title : UNTITLED_TASK;
  const todo = {
    status: "todo",
    priority: props.instance_defaults.default_priority ?? "none",
    routine_id: routine.id,
    schedule: { kind: "dated", date: day },
  };
  return createItemNormalized(store, "todo", title, JSON.stringify(todo));
}

async function hasOpenTodo(store: StoreClient, routineId: string): Promise<boolean> {
  for (const todo of await store.listItems("todo", false)) {
    const props = readProperties(todo);
    if (props.routine_id === routineId && props.status !== "done" && props.status !== "cancelled") return true;
  }
  return false;
}

// Properties that do not parse would read as a default weekly routine
// anchored on today and spawn every week; such a routine is skipped instead.
function routineProperties(item: Item): RoutineProperties | null {
  if (item.type !== "routine") return null;
  const props = objectProperties(item);
  return props ? normalizeRoutine(props) : null;
}

function objectProperties(item: Item): Properties | null {
  try {
    const value: unknown = JSON.parse(item.properties);
    return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Properties) : null;
  } catch {
    return null;
  }
}
