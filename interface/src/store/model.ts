// Pure helpers over planner rows: properties by type, the completion rule,
// schedules, and the text formats of moments, days and local date-times.
// Everything here is shared by the store, the tools, imports and the views.

import {
  DEFAULT_COMPLETION_OFFSET,
  DEFAULT_RRULE,
  GOAL_STATUSES,
  ITEM_TYPES,
  NULL_SORT_ORDER,
  PRIORITIES,
  PROJECT_STATUSES,
  TODO_STATUSES,
  type CompletionOffset,
  type Day,
  type InstanceDefaults,
  type Item,
  type ItemType,
  type LocalDateTime,
  type Moment,
  type Priority,
  type Properties,
  type RoutineProperties,
  type RoutineTrigger,
  type Schedule,
} from "./types";

// ---- Item types, statuses, labels ------------------------------------------

export function isItemType(value: unknown): value is ItemType {
  return typeof value === "string" && (ITEM_TYPES as readonly string[]).includes(value);
}

export function isPriority(value: unknown): value is Priority {
  return typeof value === "string" && (PRIORITIES as readonly string[]).includes(value);
}

/** The statuses a type may carry; routines have none. */
export function statusesFor(type: string): readonly string[] {
  switch (type) {
    case "goal":
      return GOAL_STATUSES;
    case "project":
      return PROJECT_STATUSES;
    case "todo":
      return TODO_STATUSES;
    default:
      return [];
  }
}

export function defaultStatus(type: string): string | null {
  switch (type) {
    case "goal":
    case "project":
      return "not_started";
    case "todo":
      return "todo";
    default:
      return null;
  }
}

export function doneStatus(type: string): string | null {
  switch (type) {
    case "todo":
    case "project":
      return "done";
    case "goal":
      return "achieved";
    default:
      return null;
  }
}

export function cancelStatus(type: string): string | null {
  switch (type) {
    case "todo":
    case "project":
      return "cancelled";
    case "goal":
      return "abandoned";
    default:
      return null;
  }
}

export function typeLabel(type: string): string {
  switch (type) {
    case "todo":
      return "To-Do";
    case "project":
      return "Project";
    case "goal":
      return "Goal";
    case "routine":
      return "Routine";
    default:
      return type;
  }
}

// ---- Properties ------------------------------------------------------------

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/**
 * The item's properties as a fresh object the caller may change. Text that is
 * not JSON, or JSON that is not a non-array object, reads as `{}`.
 */
export function parseProperties(item: { properties: unknown } | string | null | undefined): Properties {
  const raw = typeof item === "string" || item == null ? item : item.properties;
  if (isPlainObject(raw)) return { ...raw };
  if (typeof raw !== "string") return {};
  try {
    const parsed: unknown = JSON.parse(raw);
    return isPlainObject(parsed) ? parsed : {};
  } catch {
    return {};
  }
}

// Rows are never changed in place, so the parse of one row object can be
// shared; the result is frozen so no reader can spoil it for the others.
const readCache = new WeakMap<object, Readonly<Properties>>();

/** Cached, deeply frozen `parseProperties` for readers that only look. */
export function readProperties(item: { properties: unknown }): Readonly<Properties> {
  let props = readCache.get(item);
  if (!props) {
    props = deepFreeze(parseProperties(item));
    readCache.set(item, props);
  }
  return props;
}

function deepFreeze<T>(value: T): T {
  if (typeof value === "object" && value !== null && !Object.isFrozen(value)) {
    Object.freeze(value);
    for (const v of Object.values(value)) deepFreeze(v);
  }
  return value;
}

/** The status of an item, or undefined when it carries none (or not as text). */
export function itemStatus(item: { properties: unknown }): string | undefined {
  const status = readProperties(item).status;
  return typeof status === "string" ? status : undefined;
}

/** JSON text of a new item's properties. */
export function defaultProperties(type: string): string {
  switch (type) {
    case "goal":
    case "project":
      return JSON.stringify({ status: "not_started" });
    case "todo":
      return JSON.stringify({ status: "todo", priority: "none" });
    case "routine":
      return JSON.stringify({ trigger: { type: "schedule_based", rrule: DEFAULT_RRULE }, instance_defaults: {} });
    default:
      return "{}";
  }
}

/** Brings properties into the shape their type requires; unknown types throw. */
export function normalizeProperties(type: string, properties: unknown): Properties {
  if (!isItemType(type)) throw new Error("Unknown item type: " + String(type));
  const source = isPlainObject(properties) ? properties : {};
  if (type === "routine") return { ...normalizeRoutine(source) };

  const next: Properties = { ...source };
  const statuses = statusesFor(type);
  if (typeof next.status !== "string" || !statuses.includes(next.status)) {
    next.status = defaultStatus(type);
  }
  if (type === "todo" && !isPriority(next.priority)) next.priority = "none";
  return next;
}

/**
 * The routine normal form: only the known keys, in their fixed order, with
 * absent values left out. A default priority that is not one of the five is
 * dropped here already, so every reader of the normal form can trust it.
 */
export function normalizeRoutine(properties: unknown): RoutineProperties {
  const p = isPlainObject(properties) ? properties : {};
  const out: Partial<RoutineProperties> = {};
  if (typeof p.description === "string") out.description = p.description;
  out.trigger = normalizeTrigger(p.trigger);

  const defaults: InstanceDefaults = {};
  const nested = isPlainObject(p.instance_defaults) ? p.instance_defaults.default_priority : undefined;
  const priority = typeof nested === "string" ? nested : p.default_priority;
  if (isPriority(priority)) defaults.default_priority = priority;
  out.instance_defaults = defaults;

  if (typeof p.last_generated_at === "string") out.last_generated_at = p.last_generated_at;
  if (typeof p.last_completed_at === "string") out.last_completed_at = p.last_completed_at;
  out.paused = p.paused === true;
  return out as RoutineProperties;
}

function normalizeTrigger(value: unknown): RoutineTrigger {
  const t = isPlainObject(value) ? value : {};
  if (t.type === "completion_based") {
    return { type: "completion_based", completion_offset: normalizeOffset(t.completion_offset) };
  }
  if (t.type === "schedule_based") {
    const trigger: RoutineTrigger = {
      type: "schedule_based",
      rrule: typeof t.rrule === "string" ? t.rrule : DEFAULT_RRULE,
    };
    if (typeof t.first_run === "string") trigger.first_run = t.first_run;
    if (typeof t.end_date === "string") trigger.end_date = t.end_date;
    return trigger;
  }
  return { type: "schedule_based", rrule: DEFAULT_RRULE };
}

// A half-written offset would make every later day computation NaN; fill the
// broken field from the default instead.
function normalizeOffset(value: unknown): CompletionOffset {
  if (!isPlainObject(value)) return { ...DEFAULT_COMPLETION_OFFSET };
  const amount = typeof value.amount === "number" && Number.isFinite(value.amount) ? value.amount : DEFAULT_COMPLETION_OFFSET.amount;
  const unit = typeof value.unit === "string" ? (value.unit as CompletionOffset["unit"]) : DEFAULT_COMPLETION_OFFSET.unit;
  return { amount, unit };
}

function parsesAsDate(value: unknown): value is string {
  return typeof value === "string" && !Number.isNaN(Date.parse(value));
}

/**
 * The completion rule: `completed_at` exists only while the status is the
 * type's done status, and keeps its first moment across rewrites.
 */
export function stampCompletion(
  type: string,
  previous: Readonly<Properties> | null | undefined,
  next: Readonly<Properties>,
  now: Moment,
): Properties {
  const out: Properties = { ...next };
  const done = doneStatus(type);
  if (done === null || out.status !== done) {
    delete out.completed_at;
    return out;
  }
  if (parsesAsDate(out.completed_at)) return out;
  if (previous && previous.status === done && parsesAsDate(previous.completed_at)) {
    out.completed_at = previous.completed_at;
    return out;
  }
  out.completed_at = now;
  return out;
}

// ---- Completion and closure ------------------------------------------------

type StatusCarrier = Pick<Item, "type" | "properties">;

export function isCompleted(item: StatusCarrier): boolean {
  const done = doneStatus(item.type);
  return done !== null && itemStatus(item) === done;
}

export function isClosed(item: StatusCarrier & Pick<Item, "deleted">): boolean {
  if (item.deleted) return true;
  const cancel = cancelStatus(item.type);
  return cancel !== null && itemStatus(item) === cancel;
}

/** The moment shown as an item's completion. */
export function completionMoment(item: Pick<Item, "properties" | "updated_at">): Moment {
  const at = readProperties(item).completed_at;
  return parsesAsDate(at) ? at : item.updated_at;
}

// ---- List order ------------------------------------------------------------

/** Manual list order: ascending position (none counts as very late), then oldest first. */
export function compareListOrder(
  a: Pick<Item, "sort_order" | "created_at">,
  b: Pick<Item, "sort_order" | "created_at">,
): number {
  const pa = a.sort_order ?? NULL_SORT_ORDER;
  const pb = b.sort_order ?? NULL_SORT_ORDER;
  if (pa !== pb) return pa - pb;
  return a.created_at < b.created_at ? -1 : a.created_at > b.created_at ? 1 : 0;
}

export function itemTagKey(row: { item_id: string; tag_id: string }): string {
  return row.item_id + ":" + row.tag_id;
}

// ---- Schedules -------------------------------------------------------------

/** The day a schedule falls on, or undefined for floating and absent ones. */
export function scheduleDay(schedule: unknown): Day | undefined {
  if (!isPlainObject(schedule)) return undefined;
  if (schedule.kind === "dated") return typeof schedule.date === "string" ? schedule.date : undefined;
  if (schedule.kind === "scheduled" && typeof schedule.start === "string") return schedule.start.split("T")[0];
  return undefined;
}

/**
 * Moves a schedule to another day. Blocks keep their wall-clock times and
 * their span of whole days, so an overnight block stays overnight.
 */
export function moveSchedule(schedule: unknown, day: Day): Schedule {
  if (!isPlainObject(schedule) || schedule.kind !== "scheduled" || typeof schedule.start !== "string") {
    return { kind: "dated", date: day };
  }
  const start = schedule.start;
  const end = typeof schedule.end === "string" ? schedule.end : start;
  const [startDay, startTime = "00:00:00"] = splitDateTime(start);
  const [endDay, endTime = startTime] = splitDateTime(end);
  const span = daysBetween(startDay, endDay);
  return {
    kind: "scheduled",
    start: day + "T" + startTime,
    end: addDays(day, Number.isNaN(span) ? 0 : span) + "T" + endTime,
  };
}

function splitDateTime(value: string): [string, string | undefined] {
  const t = value.indexOf("T");
  return t < 0 ? [value, undefined] : [value.slice(0, t), value.slice(t + 1)];
}

// ---- Moments, days, date-times ---------------------------------------------

const pad2 = (n: number) => String(n).padStart(2, "0");
const padYear = (n: number) => (n < 0 ? "-" + String(-n).padStart(6, "0") : String(n).padStart(4, "0"));

export function nowIso(): Moment {
  return new Date().toISOString();
}

/** "YYYY-MM-DD" of a date in the device's time zone. */
export function localDay(date: Date = new Date()): Day {
  return padYear(date.getFullYear()) + "-" + pad2(date.getMonth() + 1) + "-" + pad2(date.getDate());
}

export function today(): Day {
  return localDay(new Date());
}

/** "YYYY-MM-DDTHH:MM:SS" wall-clock time in the device's zone, no offset. */
export function localDateTime(date: Date = new Date()): LocalDateTime {
  return localDay(date) + "T" + pad2(date.getHours()) + ":" + pad2(date.getMinutes()) + ":" + pad2(date.getSeconds());
}

const zoneFormatters = new Map<string, Intl.DateTimeFormat | null>();

function zoneFormatter(timeZone: string): Intl.DateTimeFormat | null {
  let formatter = zoneFormatters.get(timeZone);
  if (formatter === undefined) {
    try {
      formatter = new Intl.DateTimeFormat("en-CA", {
        timeZone,
        year: "numeric",
        month: "2-digit",
        day: "2-digit",
        hour: "2-digit",
        minute: "2-digit",
        second: "2-digit",
        hourCycle: "h23",
      });
    } catch {
      formatter = null;
    }
    zoneFormatters.set(timeZone, formatter);
  }
  return formatter;
}

function zoneParts(date: Date, timeZone: string | null | undefined): Record<string, string> | null {
  if (!timeZone) return null;
  const formatter = zoneFormatter(timeZone);
  if (!formatter) return null;
  const parts: Record<string, string> = {};
  for (const part of formatter.formatToParts(date)) parts[part.type] = part.value;
  // Some engines still write midnight as "24" even with a 23-hour cycle.
  if (parts.hour === "24") parts.hour = "00";
  return parts;
}

/** The day of `date` in an IANA zone; the local day when the zone is not valid. */
export function dayInZone(date: Date = new Date(), timeZone?: string | null): Day {
  const p = zoneParts(date, timeZone);
  return p ? p.year + "-" + p.month + "-" + p.day : localDay(date);
}

/** The wall-clock date-time of `date` in an IANA zone; local when the zone is not valid. */
export function dateTimeInZone(date: Date = new Date(), timeZone?: string | null): LocalDateTime {
  const p = zoneParts(date, timeZone);
  return p ? p.year + "-" + p.month + "-" + p.day + "T" + p.hour + ":" + p.minute + ":" + p.second : localDateTime(date);
}

const DAY_PATTERN = /^(-?\d{4,})-(\d{2})-(\d{2})/;

function localDate(day: string, hour: number): Date {
  const m = DAY_PATTERN.exec(day);
  if (!m) return new Date(NaN);
  const date = new Date(2000, 0, 1, hour);
  // setFullYear keeps years below 100 literal (the constructor maps them to 19xx).
  date.setFullYear(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return date;
}

/**
 * A day as the local date at noon: a daylight-saving shift moves it by an
 * hour at most, never onto another day. Invalid text gives an invalid date.
 */
export function parseDay(day: Day): Date {
  return localDate(day, 12);
}

/** Calendar arithmetic on local days; text that is no day comes back unchanged. */
export function addDays(day: Day, n: number): Day {
  const date = parseDay(day);
  if (Number.isNaN(date.getTime())) return day;
  date.setDate(date.getDate() + n);
  return localDay(date);
}

/** Whole days from `from` to `to` (negative when `to` is earlier); NaN for text that is no day. */
export function daysBetween(from: Day, to: Day): number {
  return Math.round((localDate(to, 0).getTime() - localDate(from, 0).getTime()) / 86_400_000);
}

// ---- Identifiers -----------------------------------------------------------

/** A random version-4 UUID in lowercase text form. */
export function newId(): string {
  // Random bytes are drawn for many ids at once: one call to the platform's
  // generator per id made a bulk import spend more than a second on ids alone.
  if (poolAt + 16 > pool.length) {
    globalThis.crypto.getRandomValues(pool);
    poolAt = 0;
  }
  const b = pool;
  const i = poolAt;
  poolAt += 16;
  const h = HEX;
  return (
    h[b[i]] + h[b[i + 1]] + h[b[i + 2]] + h[b[i + 3]] + "-" +
    h[b[i + 4]] + h[b[i + 5]] + "-" +
    h[(b[i + 6] & 0x0f) | 0x40] + h[b[i + 7]] + "-" +
    h[(b[i + 8] & 0x3f) | 0x80] + h[b[i + 9]] + "-" +
    h[b[i + 10]] + h[b[i + 11]] + h[b[i + 12]] + h[b[i + 13]] + h[b[i + 14]] + h[b[i + 15]]
  );
}

const HEX = Array.from({ length: 256 }, (_, x) => x.toString(16).padStart(2, "0"));
const pool = new Uint8Array(16 * 256);
let poolAt = pool.length;
