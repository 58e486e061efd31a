// Turns a Things 3 library into planner rows. Ids are derived from Things ids,
// so a second import updates the copies of the first instead of doubling them.

import type { ExportPayload } from "../store/snapshot";
import type { Item, ItemTag, Relation, Tag } from "../store/types";
import { uuidV5 } from "./uuidV5";

export const THINGS_ID_NAMESPACE = "7d3c1a9e-5b24-4f80-9c16-2e8a4b6d0f31";

export interface ThingsRef {
  id: string;
  name: string;
}

export interface ThingsChild {
  id: string;
  name: string;
  status: string;
}

export interface ThingsTask {
  id: string;
  name?: string;
  status?: string;
  notes?: string;
  tagNames?: string;
  when?: string;
  deadline?: string;
  creationDate?: string;
  modificationDate?: string;
  completionDate?: string;
  cancellationDate?: string;
  project?: ThingsRef;
  area?: ThingsRef;
  childTasks?: ThingsChild[];
}

export interface ThingsLibrary {
  areas: ThingsRef[];
  tags: ThingsRef[];
  projects: ThingsTask[];
  todos: ThingsTask[];
  somedayIds: string[];
  inboxIds: string[];
}

export interface ThingsCounts {
  areas: number;
  tags: number;
  projects: number;
  todos: number;
  completed: number;
}

export type ThingsPhase = "areas" | "tags" | "projects" | "todos" | "completed";

export interface ThingsProgress {
  phase: ThingsPhase;
  done: number;
  total: number;
  status?: "start" | "done";
}

export interface ThingsMappingOptions {
  timeZone: string;
  now: string;
  today: string;
}

export interface ThingsMapping {
  payload: ExportPayload;
  counts: { projects: number; todos: number; tags: number };
}

export type ThingsStatus = "completed" | "canceled" | "open";

export function thingsStatus(task: Pick<ThingsTask, "status" | "completionDate" | "cancellationDate">): ThingsStatus {
  const word = String(task.status ?? "open").toLowerCase();
  if (word === "completed" || word === "complete") return "completed";
  if (word === "canceled" || word === "cancelled" || task.completionDate || task.cancellationDate) return "canceled";
  return "open";
}

const TODO_STATUS: Record<ThingsStatus, string> = { completed: "done", canceled: "cancelled", open: "todo" };
const PROJECT_STATUS: Record<ThingsStatus, string> = { completed: "done", canceled: "cancelled", open: "in_progress" };

function parsedDate(value: unknown): Date | null {
  if (value === undefined || value === null || value === "") return null;
  const date = new Date(value as string);
  return Number.isNaN(date.getTime()) ? null : date;
}

export function thingsMoment(value: unknown, fallback: string): string {
  return parsedDate(value)?.toISOString() ?? fallback;
}

const dayFormats = new Map<string, Intl.DateTimeFormat>();

export function thingsDay(value: unknown, timeZone: string): string | null {
  const date = parsedDate(value);
  if (!date) return null;
  let format = dayFormats.get(timeZone);
  if (!format) {
    format = new Intl.DateTimeFormat("en-US", { timeZone, year: "numeric", month: "2-digit", day: "2-digit" });
    dayFormats.set(timeZone, format);
  }
  const parts = format.formatToParts(date);
  const part = (type: string) => parts.find((p) => p.type === type)?.value;
  const [year, month, day] = [part("year"), part("month"), part("day")];
  return year && month && day ? `${year}-${month}-${day}` : null;
}

const titleOf = (name: unknown) => (typeof name === "string" ? name.trim() : "") || "Untitled";
const notesOf = (notes: unknown) => (typeof notes === "string" && notes.trim() !== "" ? notes.trim() : undefined);
const list = <T>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);
const hasId = (value: unknown): value is { id: string } =>
  typeof value === "object" && value !== null && typeof (value as { id?: unknown }).id === "string" && (value as { id: string }).id !== "";

function uniqueById<T extends { id: string }>(entries: unknown): T[] {
  const seen = new Set<string>();
  const out: T[] = [];
  for (const entry of list<T>(entries)) {
    if (!hasId(entry) || seen.has(entry.id)) continue;
    seen.add(entry.id);
    out.push(entry);
  }
  return out;
}

const thingsId = (kind: "item" | "tag" | "area" | "rel", id: string) => uuidV5(THINGS_ID_NAMESPACE, `${kind}:${id}`);

export function mapThingsLibrary(library: ThingsLibrary, options: ThingsMappingOptions): ThingsMapping {
  const { timeZone, now, today } = options;
  const areas = uniqueById<ThingsRef>(library.areas);
  const todos = uniqueById<ThingsTask>(library.todos);
  const thingsTags = uniqueById<ThingsRef>(library.tags).filter((t) => typeof t.name === "string" && t.name.trim() !== "");
  const inbox = new Set(list<string>(library.inboxIds));

  const areaIndex = new Map(areas.map((a) => [a.id, a]));
  const projectIndex = new Map(uniqueById<ThingsTask>(library.projects).map((p) => [p.id, p]));
  for (const t of todos) {
    if (hasId(t.project) && !projectIndex.has(t.project.id)) {
      projectIndex.set(t.project.id, { id: t.project.id, name: titleOf(t.project.name), status: "open" });
    }
    if (hasId(t.area) && !areaIndex.has(t.area.id)) areaIndex.set(t.area.id, { id: t.area.id, name: titleOf(t.area.name) });
  }

  // To-dos, then project children the to-do list missed.
  const candidates: ThingsTask[] = todos.filter((t) => !projectIndex.has(t.id));
  const candidateIds = new Set(candidates.map((t) => t.id));
  for (const p of projectIndex.values()) {
    for (const child of list<ThingsChild>(p.childTasks)) {
      if (!hasId(child) || projectIndex.has(child.id) || candidateIds.has(child.id)) continue;
      candidateIds.add(child.id);
      candidates.push({ id: child.id, name: titleOf(child.name), status: child.status || "open", project: { id: p.id, name: p.name ?? "" } });
    }
  }

  const positions = new Map<string, number>();
  for (const p of projectIndex.values()) {
    list<ThingsChild>(p.childTasks).forEach((child, k) => {
      if (hasId(child) && !positions.has(child.id)) positions.set(child.id, k);
    });
  }

  const tags: Tag[] = [];
  const tagByName = new Map<string, Tag>();
  for (const t of thingsTags) {
    const tag: Tag = { id: thingsId("tag", t.id), name: t.name.trim(), color: null, created_at: now, updated_at: now };
    tags.push(tag);
    if (!tagByName.has(tag.name)) tagByName.set(tag.name, tag);
  }
  const areaTags: Tag[] = [];
  const areaTag = (ref: unknown): Tag | null => {
    if (!hasId(ref)) return null;
    const name = titleOf(areaIndex.get(ref.id)?.name ?? (ref as ThingsRef).name);
    let tag = tagByName.get(name);
    if (!tag) {
      tag = { id: thingsId("area", ref.id), name, color: null, created_at: now, updated_at: now };
      tagByName.set(name, tag);
      areaTags.push(tag);
    }
    return tag;
  };

  const itemTags: ItemTag[] = [];
  const linked = new Set<string>();
  const link = (itemId: string, tag: Tag | null) => {
    if (!tag || linked.has(itemId + ":" + tag.id)) return;
    linked.add(itemId + ":" + tag.id);
    itemTags.push({ item_id: itemId, tag_id: tag.id });
  };
  const linkNames = (itemId: string, tagNames: unknown) => {
    if (typeof tagNames !== "string") return;
    for (const part of tagNames.split(",")) {
      const name = part.trim();
      if (name !== "") link(itemId, tagByName.get(name) ?? null);
    }
  };

  const item = (id: string, type: string, title: unknown, properties: Record<string, unknown>, created_at: string, updated_at: string, sort_order: number): Item => ({
    id,
    type,
    title: titleOf(title),
    properties: JSON.stringify(properties),
    deleted: false,
    deleted_at: null,
    created_by: "user",
    created_at,
    updated_at,
    sort_order,
  });

  const projectItems: Item[] = [];
  let i = 0;
  for (const p of projectIndex.values()) {
    const created = thingsMoment(p.creationDate, now);
    const updated = thingsMoment(p.modificationDate, created);
    const status = PROJECT_STATUS[thingsStatus(p)];
    const props: Record<string, unknown> = { status, things_id: p.id };
    const description = notesOf(p.notes);
    if (description !== undefined) props.description = description;
    if (status === "done") props.completed_at = thingsMoment(p.completionDate, updated);
    const start = thingsDay(p.when, timeZone);
    if (start !== null) props.start_date = start;
    const due = thingsDay(p.deadline, timeZone);
    if (due !== null) props.due_date = due;
    const id = thingsId("item", p.id);
    projectItems.push(item(id, "project", p.name, props, created, updated, i++));
    linkNames(id, p.tagNames);
    link(id, areaTag(p.area));
  }

  const todoItems: Item[] = [];
  const relations: Relation[] = [];
  let m = 0;
  for (const t of candidates) {
    const created = thingsMoment(t.creationDate, now);
    const updated = thingsMoment(t.modificationDate, created);
    const state = thingsStatus(t);
    const open = state === "open";
    let start = thingsDay(t.when, timeZone);
    // A to-do left open on a past day is due now, as in Things' own Today list.
    if (open && start !== null && start < today) start = today;
    const due = thingsDay(t.deadline, timeZone);
    const parent = hasId(t.project) ? thingsId("item", t.project.id) : null;

    const status = TODO_STATUS[state];
    const props: Record<string, unknown> = { status, priority: "none", things_id: t.id };
    if (status === "done") props.completed_at = thingsMoment(t.completionDate, updated);
    const description = notesOf(t.notes);
    if (description !== undefined) props.description = description;
    if (start !== null) props.schedule = { kind: "dated", date: start };
    if (due !== null) props.due_date = due;
    if (open && start === null && !(inbox.has(t.id) && parent === null)) props.bucket = "anytime";

    const id = thingsId("item", t.id);
    todoItems.push(item(id, "todo", t.name, props, created, updated, positions.get(t.id) ?? m));
    m += 1;
    if (parent !== null) {
      relations.push({ id: thingsId("rel", t.id), from_id: parent, to_id: id, rel_type: "parent", created_at: created, updated_at: created });
    }
    linkNames(id, t.tagNames);
    const ownArea = t.area ?? (hasId(t.project) ? projectIndex.get(t.project.id)?.area : undefined);
    link(id, areaTag(ownArea));
  }

  const allTags = [...tags, ...areaTags];
  return {
    payload: { items: [...projectItems, ...todoItems], tags: allTags, item_tags: itemTags, relations, chats: [], chat_messages: [] },
    counts: { projects: projectItems.length, todos: todoItems.length, tags: allTags.length },
  };
}
