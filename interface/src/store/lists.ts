// Membership and order of the planner's derived lists, decided from item
// fields and parent edges alone, so every view and tool counts the same way.

import { completionMoment, isClosed, isCompleted, readProperties, scheduleDay } from "./model";
import { PARENT_REL, type Day, type Item, type Relation } from "./types";

export type ListName = "inbox" | "today" | "upcoming" | "anytime" | "completed" | "archive";

/** The parent items of an item (any number; duplicates of one edge repeat). */
export type ParentsOf = (itemId: string) => readonly Item[];

const hasText = (value: unknown): value is string => typeof value === "string" && value !== "";

function statusOf(item: Item): unknown {
  return readProperties(item).status;
}

/** A todo that is neither done nor cancelled; a missing status counts as open. */
export function isOpenTodo(item: Item): boolean {
  if (item.type !== "todo") return false;
  const status = statusOf(item);
  return status !== "done" && status !== "cancelled";
}

function isLiveOpenTodo(item: Item): boolean {
  return !item.deleted && isOpenTodo(item);
}

export function isInbox(item: Item, parents: readonly Item[]): boolean {
  if (item.deleted || item.type !== "todo") return false;
  const props = readProperties(item);
  const status = props.status ?? "todo";
  if (status !== "todo") return false;
  if (scheduleDay(props.schedule) !== undefined) return false;
  if (props.bucket === "anytime") return false;
  return !parents.some((p) => p.type === "project");
}

export function isToday(item: Item, today: Day): boolean {
  if (!isLiveOpenTodo(item)) return false;
  const day = scheduleDay(readProperties(item).schedule);
  return day !== undefined && day <= today;
}

export function isUpcoming(item: Item, today: Day): boolean {
  if (!isLiveOpenTodo(item)) return false;
  const props = readProperties(item);
  const day = scheduleDay(props.schedule) ?? (hasText(props.due_date) ? props.due_date : undefined);
  return day !== undefined && day > today;
}

export function isAnytime(item: Item): boolean {
  if (item.deleted) return false;
  const props = readProperties(item);
  if (item.type === "todo") {
    return (
      isOpenTodo(item) &&
      props.bucket === "anytime" &&
      scheduleDay(props.schedule) === undefined &&
      !hasText(props.due_date)
    );
  }
  if (item.type === "project") {
    const status = props.status;
    if (status === "done" || status === "cancelled") return false;
    return !hasText(props.start_date) && !hasText(props.end_date) && !hasText(props.due_date);
  }
  return false;
}

export function isCompletedListed(item: Item): boolean {
  if (item.deleted) return false;
  if (item.type !== "todo" && item.type !== "project" && item.type !== "goal") return false;
  return isCompleted(item);
}

/** Completed list order: latest completion first, then latest change first. */
export function compareCompleted(a: Item, b: Item): number {
  const byCompletion = momentValue(completionMoment(b)) - momentValue(completionMoment(a));
  if (byCompletion !== 0 && !Number.isNaN(byCompletion)) return byCompletion;
  return b.updated_at < a.updated_at ? -1 : b.updated_at > a.updated_at ? 1 : 0;
}

// Completion moments may come from imports in other ISO shapes; compare
// them as times rather than as text.
function momentValue(moment: string): number {
  const t = Date.parse(moment);
  return Number.isNaN(t) ? -Infinity : t;
}

/**
 * Archive: closed items, except todos under any parent and items whose
 * parent is itself archived (they are reached through that parent).
 */
export function isArchived(item: Item, parentsOf: ParentsOf): boolean {
  return archived(item, parentsOf, new Set());
}

function archived(item: Item, parentsOf: ParentsOf, seen: Set<string>): boolean {
  if (!isClosed(item)) return false;
  const parents = parentsOf(item.id);
  if (item.type === "todo" && parents.length > 0) return false;
  // A cycle of parent edges would otherwise recurse forever.
  seen.add(item.id);
  return !parents.some((p) => !seen.has(p.id) && archived(p, parentsOf, seen));
}

/** Parent lookup over the "parent" edges whose parent row is present. */
export function parentIndex(items: readonly Item[], relations: readonly Relation[]): ParentsOf {
  const byId = new Map<string, Item>();
  for (const item of items) byId.set(item.id, item);
  const parents = new Map<string, Item[]>();
  for (const rel of relations) {
    if (rel.rel_type !== PARENT_REL) continue;
    const parent = byId.get(rel.from_id);
    if (!parent) continue;
    const list = parents.get(rel.to_id);
    if (list) list.push(parent);
    else parents.set(rel.to_id, [parent]);
  }
  const none: readonly Item[] = [];
  return (id) => parents.get(id) ?? none;
}

/** Whether an item belongs to a list. */
export function inList(list: ListName, item: Item, parentsOf: ParentsOf, today: Day): boolean {
  switch (list) {
    case "inbox":
      return isInbox(item, parentsOf(item.id));
    case "today":
      return isToday(item, today);
    case "upcoming":
      return isUpcoming(item, today);
    case "anytime":
      return isAnytime(item);
    case "completed":
      return isCompletedListed(item);
    case "archive":
      return isArchived(item, parentsOf);
  }
}

/** The members of a list; the completed list comes in its own order, others as given. */
export function listMembers(
  list: ListName,
  items: readonly Item[],
  relations: readonly Relation[],
  today: Day,
): Item[] {
  const parentsOf = parentIndex(items, relations);
  const members = items.filter((item) => inList(list, item, parentsOf, today));
  if (list === "completed") members.sort(compareCompleted);
  return members;
}
