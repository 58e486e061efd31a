// The words the chat page uses for tool activity: a label per call, a key
// that groups consecutive calls of one kind, a line for a finished group, the
// closing "Done: …" sentence of a reply, and the day groups of the history.

import { daysBetween, defaultProperties, localDay } from "../../store/model";
import type { Item } from "../../store/types";
import type { MessageSegment, ToolCallRecord } from "../assistant/types";

type Input = Record<string, unknown>;

/** "s" added unless the noun already ends in one; a count of one keeps the singular. */
export function plural(noun: string, count = 2): string {
  return count === 1 || noun.endsWith("s") ? noun : noun + "s";
}

export function counted(count: number, noun: string): string {
  return `${count} ${plural(noun, count)}`;
}

/** "a", "a and b", "a, b, and c". */
export function listJoin(items: readonly string[]): string {
  if (items.length <= 1) return items[0] ?? "";
  if (items.length === 2) return `${items[0]} and ${items[1]}`;
  return `${items.slice(0, -1).join(", ")}, and ${items[items.length - 1]}`;
}

function text(value: unknown): string {
  if (value === undefined || value === null) return "";
  return typeof value === "string" ? value : String(value);
}

/** How many items a delete_items call names: its ids, else its looked-up items. */
function deleteCount(input: Input): number {
  if (Array.isArray(input.ids) && input.ids.length) return input.ids.length;
  if (Array.isArray(input._items) && input._items.length) return input._items.length;
  return 0;
}

// ---- Labels ------------------------------------------------------------------------

export interface ToolLabel {
  /** In-progress and finished forms of the verb. */
  doing: string;
  done: string;
  subject: string;
}

const orItem = (input: Input, fallback = "item") => text(input._title) || fallback;

function edge(input: Input): string {
  const from = text(input._from_title);
  const to = text(input._to_title);
  if (from && to) return `${from} → ${to}`;
  return from || to || "items";
}

export function toolCallLabel(name: string, input: Input): ToolLabel {
  const l = (doing: string, done: string, subject = ""): ToolLabel => ({ doing, done, subject });
  switch (name) {
    case "create_item":
      return l("Creating " + text(input.item_type), "Created " + text(input.item_type), text(input.title));
    case "update_item":
      return l("Updating", "Updated", text(input._title) || text(input.title) || "item");
    case "delete_item":
      return l("Deleting", "Deleted", orItem(input));
    case "delete_items": {
      const n = deleteCount(input);
      return l("Deleting", "Deleted", n === 0 ? "items" : counted(n, "item"));
    }
    case "restore_item":
      return l("Restoring", "Restored", orItem(input));
    case "complete_task":
      return l("Completing", "Completed", orItem(input, "task"));
    case "uncomplete_task":
      return l("Reopening", "Reopened", orItem(input, "task"));
    case "schedule_task": {
      const start = text(input.scheduled_start);
      return l("Scheduling", "Scheduled", orItem(input, "task") + (start ? " → " + start : ""));
    }
    case "unschedule_task":
      return l("Unscheduling", "Unscheduled", orItem(input, "task"));
    case "create_relation":
      return l("Linking", "Linked", edge(input));
    case "remove_parent":
      return l("Unlinking", "Unlinked", edge(input));
    case "create_tag":
      return l("Creating tag", "Created tag", text(input.name));
    case "tag_item": {
      const title = text(input._title);
      return l("Tagging", "Tagged", title ? `${title} with ${text(input.tag_name)}` : `with ${text(input.tag_name)}`);
    }
    case "untag_item": {
      const title = text(input._title);
      return l("Untagging", "Untagged", title ? `${title} (removed ${text(input.tag_name)})` : text(input.tag_name));
    }
    case "cleanup_invalid_relations":
      return l("Cleaning up invalid relations", "Cleaned up invalid relations");
    case "search_items":
      return l("Searching for", "Searched for", text(input.query));
    case "list_items":
      return l("Reading", "Read", plural(text(input.item_type)));
    case "get_item":
      return l("Reading", "Read", orItem(input));
    case "get_today_tasks":
      return l("Reading today's tasks", "Read today's tasks");
    case "get_unscheduled_tasks":
      return l("Reading unscheduled tasks", "Read unscheduled tasks");
    case "list_tasks_by_date_range":
      return l("Reading tasks", "Read tasks", `${text(input.start_date)} → ${text(input.end_date)}`);
    case "get_children":
      return l("Reading sub-items of", "Read sub-items of", orItem(input));
    case "get_parents":
      return l("Reading parents of", "Read parents of", orItem(input));
    case "list_tags":
      return l("Reading tags", "Read tags");
    case "get_item_tags":
      return l("Reading tags of", "Read tags of", orItem(input));
    case "get_items_by_tag":
      return l("Finding items tagged", "Found items tagged", text(input.tag_name));
    default:
      return l("Doing", "Did", name.replace(/_/g, " "));
  }
}

/** The one line a call's row reads (cards aside). */
export function toolCallLine(call: ToolCallRecord): string {
  const { doing, done, subject } = toolCallLabel(call.name, call.input ?? {});
  if (call.status === "denied") return join("Skipped " + doing.toLowerCase(), subject);
  return join(call.status === "pending" || call.status === "awaiting_confirmation" ? doing : done, subject);
}

function join(verb: string, subject: string): string {
  return subject ? `${verb} ${subject}` : verb;
}

// ---- Groups ------------------------------------------------------------------------

const GROUP_KEYS: Record<string, string> = {
  update_item: "update:item",
  delete_item: "delete:item",
  delete_items: "delete:item",
  restore_item: "restore:item",
  complete_task: "complete:task",
  uncomplete_task: "uncomplete:task",
  schedule_task: "schedule:task",
  unschedule_task: "unschedule:task",
  create_relation: "link:items",
  remove_parent: "unlink:items",
  create_tag: "create:tag",
  tag_item: "tag:item",
  untag_item: "untag:item",
};

export function toolGroupKey(call: ToolCallRecord): string {
  if (call.name === "create_item") return "create:" + text(call.input?.item_type);
  return GROUP_KEYS[call.name] ?? "unique:" + call.id;
}

const GROUP_WORDS: Record<string, [string, string]> = {
  update_item: ["Updated", "item"],
  delete_item: ["Deleted", "item"],
  delete_items: ["Deleted", "item"],
  restore_item: ["Restored", "item"],
  complete_task: ["Completed", "task"],
  uncomplete_task: ["Reopened", "task"],
  schedule_task: ["Scheduled", "task"],
  unschedule_task: ["Unscheduled", "task"],
  create_relation: ["Linked", "item"],
  remove_parent: ["Unlinked", "item"],
  create_tag: ["Created", "tag"],
  tag_item: ["Tagged", "item"],
  untag_item: ["Untagged", "item"],
};

/** "Created 5 todos": the collapsed line of a finished group. */
export function groupSummary(calls: readonly ToolCallRecord[]): string {
  const first = calls[0];
  const [verb, noun] =
    first.name === "create_item" ? ["Created", text(first.input?.item_type) || "item"] : (GROUP_WORDS[first.name] ?? ["Did", "action"]);
  let total = 0;
  for (const call of calls) {
    const ids = call.input?.ids;
    total += call.name === "delete_items" && Array.isArray(ids) && ids.length ? ids.length : 1;
  }
  return `${verb} ${counted(total, noun)}`;
}

/** Consecutive tool segments of one key; other segments stand alone. */
export type Block = { kind: "segment"; segment: MessageSegment; index: number } | { kind: "tools"; key: string; calls: ToolCallRecord[]; index: number };

export function blocksOf(segments: readonly MessageSegment[]): Block[] {
  const blocks: Block[] = [];
  segments.forEach((segment, index) => {
    if (segment.type !== "tool") {
      blocks.push({ kind: "segment", segment, index });
      return;
    }
    const key = toolGroupKey(segment.call);
    const last = blocks[blocks.length - 1];
    if (last && last.kind === "tools" && last.key === key) last.calls.push(segment.call);
    else blocks.push({ kind: "tools", key, calls: [segment.call], index });
  });
  return blocks;
}

// ---- The closing sentence ------------------------------------------------------------

const COUNTED: [tool: string, part: string][] = [
  ["update_item", "updated:item"],
  ["schedule_task", "scheduled:task"],
  ["unschedule_task", "unscheduled:task"],
  ["complete_task", "completed:task"],
  ["uncomplete_task", "reopened:task"],
  ["create_tag", "created:tag"],
  ["tag_item", "tagged:item"],
  ["untag_item", "untagged:item"],
  ["create_relation", "linked:item"],
  ["remove_parent", "unlinked:item"],
  ["delete_item", "deleted:item"],
  ["restore_item", "restored:item"],
];
const PART_ORDER = ["updated:item", "scheduled:task", "unscheduled:task", "completed:task", "reopened:task", "created:tag", "tagged:item", "untagged:item", "linked:item", "unlinked:item", "deleted:item", "restored:item"];
const PART_OF_TOOL = new Map(COUNTED);

/**
 * "Done: created 2 todos and tagged 1 item." for a reply that ends with tool
 * calls; null when it ends with text or did nothing worth counting.
 */
export function runSummary(segments: readonly MessageSegment[]): string | null {
  const last = [...segments].reverse().find((s) => !(s.type === "text" && !s.content.trim()));
  if (!last || last.type !== "tool") return null;
  const created = new Map<string, number>();
  const counts = new Map<string, number>();
  let failed = 0;
  let skipped = 0;
  let cleaned = false;
  const add = (part: string, n = 1) => counts.set(part, (counts.get(part) ?? 0) + n);
  for (const segment of segments) {
    if (segment.type !== "tool") continue;
    const { call } = segment;
    if (call.status === "error") failed++;
    else if (call.status === "denied") skipped++;
    else if (call.status === "done") {
      const input = call.input ?? {};
      if (call.name === "create_item") {
        const type = text(input.item_type) || "item";
        created.set(type, (created.get(type) ?? 0) + 1);
      } else if (call.name === "delete_items") add("deleted:item", deleteCount(input) || 1);
      else if (call.name === "cleanup_invalid_relations") cleaned = true;
      else {
        const part = PART_OF_TOOL.get(call.name);
        if (part) add(part);
      }
    }
  }
  const parts: string[] = [];
  if (created.size) parts.push("created " + listJoin([...created].map(([type, n]) => counted(n, type))));
  for (const part of PART_ORDER) {
    const n = counts.get(part);
    if (!n) continue;
    const [verb, noun] = part.split(":");
    parts.push(`${verb} ${counted(n, noun)}`);
  }
  if (cleaned) parts.push("cleaned up invalid relations");
  if (failed) parts.push(`${counted(failed, "action")} failed`);
  if (skipped) parts.push(`skipped ${counted(skipped, "action")}`);
  return parts.length ? `Done: ${listJoin(parts)}.` : null;
}

// ---- Deletion cards -------------------------------------------------------------------

const ITEM_TYPES = new Set(["goal", "project", "todo", "routine"]);

/** The rows a deletion card lists, made from the calls' display keys. */
export function deletionRows(calls: readonly ToolCallRecord[], now = new Date().toISOString()): Item[] {
  const row = (id: string, keys: Input, fallbackTitle: string): Item => {
    const type = ITEM_TYPES.has(text(keys._item_type)) ? text(keys._item_type) : "todo";
    return {
      id,
      type,
      title: text(keys._title) || fallbackTitle,
      properties: typeof keys._properties === "string" ? keys._properties : defaultProperties(type),
      deleted: false,
      deleted_at: null,
      created_by: "agent",
      created_at: now,
      updated_at: now,
      sort_order: null,
    } as Item;
  };
  const rows: Item[] = [];
  const single = calls.length === 1 && calls[0].name === "delete_item";
  for (const call of calls) {
    const input = call.input ?? {};
    if (call.name === "delete_item") {
      rows.push(row(text(input.id), input, single ? "Untitled" : "item"));
    } else if (Array.isArray(input._items)) {
      for (const entry of input._items as Input[]) rows.push(row(text(entry?.id), entry ?? {}, "item"));
    } else if (Array.isArray(input.ids)) {
      for (const id of input.ids) rows.push(row(text(id), {}, "item"));
    }
  }
  return rows;
}

// ---- Chat history ----------------------------------------------------------------------

export const HISTORY_GROUPS = ["Today", "Yesterday", "Last 7 Days", "Last 30 Days", "Older"] as const;
export type HistoryGroup = (typeof HISTORY_GROUPS)[number];

export function historyGroup(createdAt: string, today: string): HistoryGroup {
  const date = new Date(createdAt);
  if (Number.isNaN(date.getTime())) return "Older";
  const days = daysBetween(localDay(date), today);
  if (!Number.isFinite(days)) return "Older";
  if (days <= 0) return "Today";
  if (days === 1) return "Yesterday";
  if (days <= 7) return "Last 7 Days";
  if (days <= 30) return "Last 30 Days";
  return "Older";
}

/** Chats by age, in list order within each group; empty groups left out. */
export function groupChats<T extends { created_at: string }>(chats: readonly T[], today: string): { label: HistoryGroup; chats: T[] }[] {
  const byGroup = new Map<HistoryGroup, T[]>();
  for (const chat of chats) {
    const label = historyGroup(chat.created_at, today);
    const list = byGroup.get(label) ?? [];
    list.push(chat);
    byGroup.set(label, list);
  }
  return HISTORY_GROUPS.filter((g) => byGroup.has(g)).map((label) => ({ label, chats: byGroup.get(label) ?? [] }));
}
