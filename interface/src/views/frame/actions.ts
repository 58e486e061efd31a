// What the keyboard commands and row controls do to the plan. Every
// multi-item command goes item by item: an item that cannot be read or
// written is skipped and the rest proceed.

import { toast } from "../../store/errors";
import { archiveItem, archiveItems, createItemNormalized, linkParent, unlinkParent, updateItemNormalized } from "../../store/itemOps";
import { commandClient, runBatch, undoStore } from "../../store/instance";
import { moveSchedule, parseProperties, scheduleDay, today, typeLabel } from "../../store/model";
import type { UndoAction } from "../../store/undo";
import type { Item } from "../../store/types";
import { nav } from "./navigation";

export const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

export function refresh(): void {
  window.dispatchEvent(new Event("norla:refresh"));
}

export function refreshSoon(ms = 500): void {
  window.setTimeout(refresh, ms);
}

async function tryGet(id: string): Promise<Item | null> {
  try {
    return await commandClient.getItem(id);
  } catch {
    return null;
  }
}

/** One undo action for several: the action itself for one, a batch for more. */
export function pushAll(actions: UndoAction[]): void {
  if (actions.length === 1) undoStore.push(actions[0]);
  else if (actions.length > 1) undoStore.push({ type: "batch", actions });
}

/** The rows a command acts on: selected children of the open item, the open item, or the selection. */
export function rowsActedOn(): string[] {
  const s = nav();
  if (s.selectedItemId) {
    const children = s.detailSubIds.filter((id) => s.selectedIds.has(id));
    return children.length > 0 ? children : [s.selectedItemId];
  }
  return [...s.selectedIds];
}

export type CompletionWord = "completed" | "cancelled" | "restored";

/** The status a to-do goes to when its completion is toggled. */
export function toggledStatus(current: unknown, cancel: boolean): string {
  if (current === "done" || current === "cancelled") return "todo";
  return cancel ? "cancelled" : "done";
}

const WORD: Record<string, CompletionWord> = { done: "completed", cancelled: "cancelled", todo: "restored" };

/** Completes, cancels or reopens to-dos; other items are skipped. */
export async function toggleCompletion(ids: readonly string[], cancel: boolean): Promise<void> {
  const undo: UndoAction[] = [];
  let count = 0;
  let word: CompletionWord = "completed";
  await runBatch(async () => {
    for (const id of ids) {
      const item = await tryGet(id);
      if (!item || item.type !== "todo") continue;
      const props = parseProperties(item);
      const status = toggledStatus(props.status, cancel);
      try {
        await updateItemNormalized(commandClient, id, null, JSON.stringify({ ...props, status }));
      } catch {
        continue;
      }
      undo.push({ type: "update", itemId: id, prevProperties: item.properties });
      window.dispatchEvent(new CustomEvent("norla:status-change", { detail: { itemId: id, status } }));
      count += 1;
      word = WORD[status];
    }
  });
  pushAll(undo);
  if (count > 0) toast(`${plural(count, "task")} ${word}`);
  refreshSoon();
}

/** Archives rows from the list (several at once) with one undo action. */
export async function archiveRows(ids: readonly string[]): Promise<void> {
  let archived: string[] = [];
  try {
    archived = await archiveItems(commandClient, ids);
  } catch (error) {
    console.error("[norla] archive failed:", error);
    toast("Archive failed — nothing was changed");
    return;
  }
  if (archived.length === 0) return;
  if (archived.length === 1) undoStore.push({ type: "soft_delete", itemId: archived[0] });
  else undoStore.push({ type: "soft_delete_cascade", rootIds: [...ids], ids: archived });
  nav().clearSelection();
  toast(`${plural(ids.length, "item")} archived`);
  refresh();
}

/** Archives the open item with its branch and closes the panel. */
export async function archiveOpenItem(id: string): Promise<void> {
  const item = await tryGet(id);
  if (!item) return;
  let archived: string[];
  try {
    archived = await archiveItem(commandClient, id);
  } catch (error) {
    console.error("[norla] archive failed:", error);
    toast("Archive failed — nothing was changed");
    return;
  }
  undoStore.push(archived.length > 1 ? { type: "soft_delete_cascade", rootIds: [id], ids: archived } : { type: "soft_delete", itemId: id });
  const label = item.type === "routine" ? "Item" : typeLabel(item.type);
  toast(`${label} "${item.title || "Untitled"}" archived`);
  nav().closeItem();
  refresh();
}

export async function undoOrRedo(direction: "undo" | "redo"): Promise<void> {
  const applied = direction === "undo" ? await undoStore.undo() : await undoStore.redo();
  if (!applied) return;
  window.dispatchEvent(new Event("norla:undo"));
  refresh();
}

/** Moves every chosen to-do's schedule to a day; null removes it. */
export async function rescheduleTodos(ids: readonly string[], day: string | null): Promise<number> {
  const undo: UndoAction[] = [];
  await runBatch(async () => {
    for (const id of ids) {
      const item = await tryGet(id);
      if (!item || item.type !== "todo") continue;
      const props = parseProperties(item);
      if (day === null) {
        if (props.schedule === undefined) continue;
        delete props.schedule;
      } else if (scheduleDay(props.schedule) === day) continue;
      else props.schedule = moveSchedule(props.schedule, day);
      try {
        await updateItemNormalized(commandClient, id, null, JSON.stringify(props));
        undo.push({ type: "update", itemId: id, prevProperties: item.properties });
      } catch {
        // skipped; the others proceed
      }
    }
  });
  pushAll(undo);
  refresh();
  return undo.length;
}

export async function moveToToday(ids: readonly string[]): Promise<void> {
  await rescheduleTodos(ids, today());
}

/** Groups the chosen to-dos under a new project and opens it. */
export async function groupIntoProject(ids: readonly string[]): Promise<void> {
  const todos: string[] = [];
  for (const id of ids) if ((await tryGet(id))?.type === "todo") todos.push(id);
  if (todos.length === 0) {
    toast("Select at least one to-do to group");
    return;
  }
  // One refresh once everything is linked, so lists never show half a group.
  const project = await runBatch(async () => {
    const made = await createItemNormalized(commandClient, "project", "New Project", JSON.stringify({ status: "in_progress" }));
    for (const id of todos) {
      try {
        await linkParent(commandClient, made.id, id);
      } catch {
        // skipped; the others are grouped
      }
    }
    return made;
  });
  undoStore.push({ type: "create", itemId: project.id, itemType: "project" });
  nav().clearSelection();
  nav().openItem(project.id);
  refresh();
}

/** Removes each chosen project's edges to its children. */
export async function ungroupProjects(ids: readonly string[]): Promise<void> {
  for (const id of ids) {
    const item = await tryGet(id);
    if (item?.type !== "project") continue;
    let relations;
    try {
      relations = await commandClient.getRelations(id);
    } catch {
      continue;
    }
    for (const rel of relations) {
      if (rel.rel_type !== "parent" || rel.from_id !== id) continue;
      await unlinkParent(commandClient, rel.id, rel).catch(() => undefined);
    }
  }
  refresh();
}
