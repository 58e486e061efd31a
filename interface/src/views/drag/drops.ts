// What a drop does to the plan. Each dragged item is handled on its own: one
// that cannot be read or written is skipped and the others proceed. Every
// drop that changes something pushes one undo action (a batch when several).

import type { StoreClient } from "../../store/commands";
import { archiveItem, restoreItemCascade, updateItemNormalized } from "../../store/itemOps";
import { cancelStatus, doneStatus, moveSchedule, parseProperties } from "../../store/model";
import type { UndoAction } from "../../store/undo";
import type { Day, Item } from "../../store/types";
import {
  SIDEBAR_ACCEPTS,
  SIDEBAR_LABEL,
  footerPositions,
  headerPositions,
  planRowDrop,
  sidebarTodoProperties,
  type SidebarDrop,
} from "./dragDrop";

export interface DropDeps {
  store: StoreClient;
  runBatch<T>(action: () => Promise<T>): Promise<T>;
  pushUndo(action: UndoAction): void;
  notice(text: string): void;
  dispatch(name: string, detail?: unknown): void;
  today(): Day;
  clearSelection(): void;
  openReschedule(ids: string[]): void;
}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

/** One action for the whole drop: nothing, the one step, or a batch. */
function pushAll(deps: DropDeps, actions: UndoAction[]): void {
  if (actions.length === 1) deps.pushUndo(actions[0]);
  else if (actions.length > 1) deps.pushUndo({ type: "batch", actions });
}

async function tryGet(store: StoreClient, id: string): Promise<Item | null> {
  try {
    return await store.getItem(id);
  } catch (error) {
    console.warn("[norla] dragged item could not be read:", id, error);
    return null;
  }
}

/** Old positions of the rows about to move, for undo. */
function reorderUndo(before: ReadonlyMap<string, number | null>, positions: readonly (readonly [string, number])[]): UndoAction | null {
  const changed: [string, number | null][] = [];
  for (const [id, position] of positions) {
    if (!before.has(id)) continue;
    const old = before.get(id) ?? null;
    if (old !== position) changed.push([id, old]);
  }
  return changed.length > 0 ? { type: "reorder", positions: changed } : null;
}

// ---- Day headers and footers -----------------------------------------------

export async function dropOnDay(deps: DropDeps, day: Day, ids: readonly string[], place: "header" | "footer"): Promise<void> {
  if (ids.length === 0) return;
  const undo: UndoAction[] = [];
  const before = new Map<string, number | null>();
  await deps.runBatch(async () => {
    for (const id of ids) {
      const item = await tryGet(deps.store, id);
      if (!item) continue;
      before.set(id, item.sort_order);
      if (item.type !== "todo") continue;
      const props = parseProperties(item);
      try {
        await updateItemNormalized(deps.store, id, null, JSON.stringify({ ...props, schedule: moveSchedule(props.schedule, day) }));
        undo.push({ type: "update", itemId: id, prevProperties: item.properties });
      } catch (error) {
        console.error("[norla] move to " + day + " failed:", error);
      }
    }
    const positions = place === "header" ? headerPositions(ids.length) : footerPositions(ids.length);
    const placed: [string, number][] = ids.map((id, i) => [id, positions[i]]);
    const kept = placed.filter(([id]) => before.has(id));
    if (kept.length > 0) {
      await deps.store.reorderItems(kept);
      const step = reorderUndo(before, kept);
      if (step) undo.push(step);
    }
  });
  pushAll(deps, undo);
  deps.clearSelection();
  deps.dispatch("norla:refresh");
}

// ---- Rows -------------------------------------------------------------------

/** Reorders the list with the dragged rows before or after the target; false when nothing changes. */
export async function dropOnRow(deps: DropDeps, list: readonly Item[], ids: readonly string[], targetId: string, after: boolean): Promise<boolean> {
  const plan = planRowDrop(list, ids, targetId, after);
  if (!plan) return false;
  deps.dispatch("norla:optimistic-reorder", plan.rows);
  const undo: UndoAction[] = [];
  await deps.runBatch(async () => {
    for (const move of plan.moved) {
      const item = await tryGet(deps.store, move.id);
      if (!item) continue;
      try {
        await updateItemNormalized(deps.store, move.id, null, move.properties);
        undo.push({ type: "update", itemId: move.id, prevProperties: item.properties });
      } catch (error) {
        console.error("[norla] move to the row's day failed:", error);
      }
    }
    const before = new Map(list.map((r) => [r.id, r.sort_order]));
    try {
      await deps.store.reorderItems(plan.positions);
      const step = reorderUndo(before, plan.positions);
      if (step) undo.push(step);
    } catch (error) {
      console.error("[norla] reorder failed:", error);
    }
  });
  pushAll(deps, undo);
  deps.dispatch("norla:refresh");
  return true;
}

// ---- Sidebar entries --------------------------------------------------------

export async function dropOnSidebar(deps: DropDeps, target: SidebarDrop, ids: readonly string[]): Promise<void> {
  if (ids.length === 0) return;
  if (target === "completed" || target === "archive") return finish(deps, target, ids);

  const accepted = SIDEBAR_ACCEPTS[target] as readonly string[];
  const undo: UndoAction[] = [];
  let projects = 0;
  let goals = 0;
  await deps.runBatch(async () => {
    for (const id of ids) {
      const original = await tryGet(deps.store, id);
      if (!original) continue;
      if (original.type === "project") projects += 1;
      if (original.type === "goal") goals += 1;
      if (!accepted.includes(original.type)) continue;
      const steps: UndoAction[] = [];
      let item = original;
      try {
        // Back into play first: out of the archive, and a finished to-do reopened.
        if (item.deleted) {
          const restored = await restoreItemCascade(deps.store, id, { today: deps.today() });
          steps.push({ type: "restore_cascade", rootIds: [id], ids: restored });
          item = await deps.store.getItem(id);
        }
        let props = parseProperties(item);
        if (item.type === "todo") {
          if (props.status === "done" || props.status === "cancelled") props = { ...props, status: "todo" };
          const next = sidebarTodoProperties(target, props, deps.today());
          if (next) props = next;
          const text = JSON.stringify(props);
          if (text !== item.properties) await updateItemNormalized(deps.store, id, null, text);
        }
      } catch (error) {
        console.error(`[norla] move to ${SIDEBAR_LABEL[target]} failed:`, error);
      }
      // Undo puts the old properties back, then returns the item to the archive.
      const now = await tryGet(deps.store, id);
      if (now && now.properties !== original.properties) steps.unshift({ type: "update", itemId: id, prevProperties: original.properties });
      undo.push(...steps);
    }
  });
  pushAll(deps, undo);

  if (target === "upcoming") {
    deps.openReschedule([...ids]);
    return;
  }
  if (target === "projects") {
    if (projects > 0) deps.notice(`${plural(projects, "project")} moved to Projects`);
  } else if (target === "goals") {
    if (goals > 0) deps.notice(`${plural(goals, "goal")} moved to Goals`);
  } else {
    deps.notice(`${plural(ids.length, "item")} moved to ${SIDEBAR_LABEL[target]}`);
  }
  deps.clearSelection();
  deps.dispatch("norla:refresh");
}

/** Completed and Archive: each item's done or cancel status; projects ask first; routines archive. */
async function finish(deps: DropDeps, target: "completed" | "archive", ids: readonly string[]): Promise<void> {
  const undo: UndoAction[] = [];
  let acted = 0;
  await deps.runBatch(async () => {
    for (const id of ids) {
      const item = await tryGet(deps.store, id);
      if (!item) continue;
      const status = target === "completed" ? doneStatus(item.type) : cancelStatus(item.type);
      try {
        if (item.type === "project") {
          deps.dispatch("norla:project-status-confirm", { projectId: id, targetStatus: status });
          acted += 1;
        } else if (item.type === "todo" || item.type === "goal") {
          if (status === null) continue;
          await updateItemNormalized(deps.store, id, null, JSON.stringify({ ...parseProperties(item), status }));
          undo.push({ type: "update", itemId: id, prevProperties: item.properties });
          deps.dispatch("norla:status-change", { itemId: id, status });
          acted += 1;
        } else if (item.type === "routine" && target === "archive") {
          const archived = await archiveItem(deps.store, id, { today: deps.today() });
          undo.push(archived.length > 1 ? { type: "soft_delete_cascade", rootIds: [id], ids: archived } : { type: "soft_delete", itemId: id });
          acted += 1;
        }
      } catch (error) {
        console.error(`[norla] move to ${SIDEBAR_LABEL[target]} failed:`, error);
      }
    }
  });
  pushAll(deps, undo);
  if (acted > 0) deps.notice(`${plural(acted, "item")} ${target === "completed" ? "marked done" : "archived"}`);
  deps.clearSelection();
  deps.dispatch("norla:refresh");
}
