// The planner's rules on top of the plain store commands: normalised
// properties, completion stamps, project status from its to-dos, and whole
// branches archived, restored or purged. Every operation works over the
// LocalStore or the commandClient alike.

import type { Item, Relation } from "./types";
import { PARENT_REL, NULL_SORT_ORDER } from "./types";
import type { StoreClient } from "./commands";
import { defaultProperties, normalizeProperties, normalizeRoutine, nowIso, parseProperties, stampCompletion, today as todayOf } from "./model";
import { reportError } from "./errors";

export interface DayOptions {
  today?: string;
}

export async function createItemNormalized(store: StoreClient, type: string, title?: string | null, properties?: string | null): Promise<Item> {
  const parsed = parseProperties(properties ?? defaultProperties(type));
  const props = stampCompletion(type, null, normalizeProperties(type, parsed), nowIso());
  return store.createItem(type, title ?? null, JSON.stringify(props));
}

export async function updateItemNormalized(store: StoreClient, id: string, title?: string | null, properties?: string | null): Promise<Item> {
  let text: string | null = null;
  let before: Item | null = null;
  if (properties != null) {
    before = await store.getItem(id);
    const next = normalizeProperties(before.type, parseProperties(properties));
    text = JSON.stringify(stampCompletion(before.type, parseProperties(before), next, nowIso()));
  }
  const item = await store.updateItem(id, title ?? null, text);
  if (before && item.type === "todo" && parseProperties(before).status !== parseProperties(item).status) {
    await syncParentProjects(store, id).catch(() => undefined);
  }
  return item;
}

/** Writes what `change` makes of the item's properties; nothing when it gives nothing. */
export async function updateItemProperties(
  store: StoreClient,
  id: string,
  change: (properties: Record<string, unknown>, item: Item) => Record<string, unknown> | null | undefined | void,
): Promise<Item | null> {
  const item = await store.getItem(id);
  const next = change(parseProperties(item), item);
  if (!next) return null;
  return updateItemNormalized(store, id, null, JSON.stringify(next));
}

// ---- Project status --------------------------------------------------------

/** A project's status as its to-dos make it; null when it has none to count. */
export function derivedProjectStatus(todoStatuses: readonly unknown[]): string | null {
  if (todoStatuses.length === 0) return null;
  const done = todoStatuses.filter((s) => s === "done").length;
  const cancelled = todoStatuses.filter((s) => s === "cancelled").length;
  if (cancelled === todoStatuses.length) return "cancelled";
  if (done + cancelled === todoStatuses.length) return "done";
  if (done + cancelled > 0) return "in_progress";
  return "not_started";
}

export async function syncProjectStatus(store: StoreClient, projectId: string): Promise<void> {
  try {
    const project = await store.getItem(projectId);
    if (project.type !== "project") return;
    const statuses: unknown[] = [];
    for (const childId of await store.getChildren(projectId)) {
      const child = await tryGet(store, childId);
      if (!child || child.type !== "todo") continue;
      if (child.deleted && !project.deleted) continue;
      statuses.push(parseProperties(child).status);
    }
    const status = derivedProjectStatus(statuses);
    const props = parseProperties(project);
    if (status === null || status === props.status) return;
    const next = stampCompletion("project", props, { ...props, status }, nowIso());
    await store.updateItem(projectId, null, JSON.stringify(next));
  } catch (error) {
    reportError("syncProjectStatus failed: " + projectId, error);
  }
}

export async function syncParentProjects(store: StoreClient, todoId: string): Promise<void> {
  let parents: string[];
  try {
    parents = await store.getParents(todoId);
  } catch {
    return;
  }
  for (const parentId of parents) await syncProjectStatus(store, parentId);
}

// ---- Archive and restore ---------------------------------------------------

export async function archiveItem(store: StoreClient, id: string, options: DayOptions = {}): Promise<string[]> {
  const day = options.today ?? todayOf();
  const seen = new Set<string>();
  const archived: string[] = [];
  const visit = async (itemId: string): Promise<void> => {
    if (seen.has(itemId)) return;
    seen.add(itemId);
    const item = await tryGet(store, itemId);
    if (item && !item.deleted && isContainer(item)) {
      for (const childId of await store.getChildren(itemId)) {
        const child = await tryGet(store, childId);
        if (child && !child.deleted) await visit(childId);
      }
    }
    if (item) await catchUpRoutine(store, item, day).catch(() => undefined);
    await store.deleteItem(itemId);
    archived.push(itemId);
  };
  await visit(id);
  const root = await tryGet(store, id);
  if (root?.type === "todo") await syncParentProjects(store, id);
  return archived;
}

export async function archiveItems(store: StoreClient, ids: readonly string[], options: DayOptions = {}): Promise<string[]> {
  if (ids.length === 0) return [];
  const day = options.today ?? todayOf();
  const archived = await store.deleteItems(ids);
  for (const id of archived) {
    const item = await tryGet(store, id);
    if (item) await catchUpRoutine(store, item, day).catch(() => undefined);
  }
  for (const id of ids) {
    const item = await tryGet(store, id);
    if (item?.type === "todo") await syncParentProjects(store, id);
  }
  return archived;
}

/**
 * Moves a schedule-based routine's last spawned day up to today, so the days
 * it spent archived never spawn to-dos.
 */
export async function catchUpRoutine(store: StoreClient, item: Item, today: string): Promise<void> {
  if (item.type !== "routine") return;
  let props: unknown;
  try {
    props = JSON.parse(item.properties);
  } catch {
    return;
  }
  if (typeof props !== "object" || props === null || Array.isArray(props)) return;
  const routine = normalizeRoutine(props);
  if (routine.paused || routine.trigger.type !== "schedule_based") return;
  const last = routine.last_generated_at?.slice(0, 10);
  if (last !== undefined && last >= today) return;
  await store.updateItem(item.id, null, JSON.stringify(normalizeRoutine({ ...routine, last_generated_at: today })));
}

/** The status a restored item goes back to, or null when it keeps its own. */
export function reopenStatus(type: string, status: unknown): string | null {
  if (type === "todo" && status === "cancelled") return "todo";
  if (type === "project" && (status === "cancelled" || status === "done")) return "not_started";
  if (type === "goal" && status === "abandoned") return "active";
  return null;
}

export async function restoreItemCascade(store: StoreClient, id: string, options: DayOptions = {}): Promise<string[]> {
  const day = options.today ?? todayOf();
  const seen = new Set<string>();
  const restored: string[] = [];
  const visit = async (itemId: string): Promise<void> => {
    if (seen.has(itemId)) return;
    seen.add(itemId);
    const item = await tryGet(store, itemId);
    if (item && !item.deleted) return;
    await store.restoreItem(itemId);
    restored.push(itemId);
    if (!item || !isContainer(item)) return;
    for (const childId of await store.getChildren(itemId)) {
      const child = await tryGet(store, childId);
      if (child?.deleted) await visit(childId);
    }
  };
  await visit(id);

  const root = await tryGet(store, id);
  if (root) {
    try {
      const props = parseProperties(root);
      const status = reopenStatus(root.type, props.status);
      if (status !== null) {
        await store.updateItem(id, null, JSON.stringify(stampCompletion(root.type, props, { ...props, status }, nowIso())));
      }
    } catch {
      // the restore stands even when reopening fails
    }
    const current = (await tryGet(store, id)) ?? root;
    await catchUpRoutine(store, current, day).catch(() => undefined);
    if (root.type === "todo") await syncParentProjects(store, id);
  }
  return restored;
}

// ---- Purge -----------------------------------------------------------------

export async function collectPurgeSet(store: StoreClient, ids: readonly string[]): Promise<string[]> {
  const seen = new Set<string>();
  const out: string[] = [];
  const visit = async (id: string): Promise<void> => {
    if (seen.has(id)) return;
    seen.add(id);
    const item = await tryGet(store, id);
    if (item && isContainer(item)) for (const childId of await store.getChildren(id)) await visit(childId);
    out.push(id);
  };
  for (const id of ids) await visit(id);
  return out;
}

export async function purgeItemCascade(store: StoreClient, id: string): Promise<string[]> {
  const ids = await collectPurgeSet(store, [id]);
  for (const itemId of ids) await store.hardDeleteItem(itemId);
  return ids;
}

export async function purgeItems(store: StoreClient, ids: readonly string[]): Promise<string[]> {
  if (ids.length === 0) return [];
  return store.hardDeleteItems(ids);
}

export interface DescendantCounts {
  goals: number;
  projects: number;
  todos: number;
}

/** Goals, projects and to-dos below the given items, each counted once. */
export function countDescendants(
  itemOf: (id: string) => Item | undefined,
  childrenOf: (id: string) => readonly string[],
  ids: readonly string[],
): DescendantCounts {
  const counts: DescendantCounts = { goals: 0, projects: 0, todos: 0 };
  const met = new Set<string>(ids);
  const stack = [...ids];
  while (stack.length > 0) {
    const item = itemOf(stack.pop() as string);
    if (!item || !isContainer(item)) continue;
    for (const childId of childrenOf(item.id)) {
      if (met.has(childId)) continue;
      met.add(childId);
      const child = itemOf(childId);
      if (child?.type === "goal") counts.goals += 1;
      else if (child?.type === "project") counts.projects += 1;
      else if (child?.type === "todo") counts.todos += 1;
      stack.push(childId);
    }
  }
  return counts;
}

/** The text of the permanent-delete confirmation. */
export function purgeConfirmation(count: number, contained: DescendantCounts): { heading: string; body: string; confirm: string } {
  const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;
  let body = (count === 1 ? "This item" : `These ${count} items`) + " will be permanently deleted.";
  const parts = [
    contained.goals > 0 ? plural(contained.goals, "goal") : null,
    contained.projects > 0 ? plural(contained.projects, "project") : null,
    contained.todos > 0 ? plural(contained.todos, "to-do") : null,
  ].filter((p): p is string => p !== null);
  if (parts.length > 0) body += " Contained " + parts.join(", ") + " will be deleted as well.";
  body += " This cannot be undone.";
  return { heading: "Delete permanently?", body, confirm: "Delete" };
}

// ---- Closing a project by hand ---------------------------------------------

export type ClosingStatus = "done" | "cancelled";

/** To-dos of the project still marked "todo" (archived ones only when the project is archived too). */
export async function unfinishedTodos(store: StoreClient, projectId: string): Promise<Item[]> {
  const project = await store.getItem(projectId);
  const out: Item[] = [];
  for (const childId of await store.getChildren(projectId)) {
    const child = await tryGet(store, childId);
    if (!child || child.type !== "todo" || (child.deleted && !project.deleted)) continue;
    const status = parseProperties(child).status;
    if (status === undefined || status === "todo") out.push(child);
  }
  return out;
}

/** The question asked before closing a project with open to-dos. */
export function projectCloseQuestion(target: ClosingStatus, openCount: number) {
  const label = target === "done" ? "Done" : "Cancelled";
  const done = { label: "Mark as Done", status: "done" as const };
  const cancelled = { label: "Mark as Cancelled", status: "cancelled" as const };
  return {
    heading: `Mark project as ${label}?`,
    text: `${openCount} unfinished to-do${openCount === 1 ? "" : "s"}. How should they be handled?`,
    options: target === "done" ? [done, cancelled] : [cancelled, done],
  };
}

/** Gives the open to-dos the chosen status, then the project its target status. */
export async function closeProject(store: StoreClient, projectId: string, target: ClosingStatus, todosTo: ClosingStatus = target): Promise<void> {
  for (const todo of await unfinishedTodos(store, projectId)) {
    await updateItemProperties(store, todo.id, (p) => ({ ...p, status: todosTo }));
  }
  const project = await store.getItem(projectId);
  if (parseProperties(project).status !== target) {
    await updateItemProperties(store, projectId, (p) => ({ ...p, status: target }));
  }
}

// ---- Placement and relations -----------------------------------------------

export async function createItemAtTop(
  store: StoreClient,
  type: string,
  title: string | null,
  list: readonly Pick<Item, "sort_order">[],
  properties?: string | null,
): Promise<Item> {
  const item = await createItemNormalized(store, type, title, properties);
  const position = list.length === 0 ? 1000 : Math.min(...list.map((i) => i.sort_order ?? NULL_SORT_ORDER)) - 1000;
  await store.reorderItems([[item.id, position]]);
  return { ...item, sort_order: position };
}

export async function linkParent(store: StoreClient, fromId: string, toId: string, relType: string = PARENT_REL): Promise<Relation> {
  const relation = await store.createRelation(fromId, toId, relType);
  if (relation.rel_type === PARENT_REL) await syncProjectStatus(store, relation.from_id);
  return relation;
}

export async function unlinkParent(store: StoreClient, relationId: string, relation?: Relation | null): Promise<void> {
  await store.deleteRelation(relationId);
  if (relation?.rel_type === PARENT_REL) await syncProjectStatus(store, relation.from_id);
}

// ---- Helpers ---------------------------------------------------------------

function isContainer(item: Item): boolean {
  return item.type === "project" || item.type === "goal";
}

async function tryGet(store: StoreClient, id: string): Promise<Item | null> {
  try {
    return await store.getItem(id);
  } catch {
    return null;
  }
}
