// The day calendar's model: which to-dos are blocks on today's grid, the
// labels drawn in a block, and the schedules a move, a resize or a new
// selection writes. Pure; DayCalendar.tsx hands these to the grid library.

import { localDateTime, nowIso, parseProperties } from "../../store/model";
import type { StoreClient } from "../../store/commands";
import { updateItemNormalized } from "../../store/itemOps";
import type { UndoAction } from "../../store/undo";
import type { Day, Item, LocalDateTime, ScheduledBlock } from "../../store/types";

export const PRIORITY_COLORS: Readonly<Record<string, string>> = {
  urgent: "#ef4444",
  high: "#f59e0b",
  medium: "#eab308",
  low: "#22c55e",
};

export interface CalendarEvent {
  id: string;
  title: string;
  start: LocalDateTime;
  end?: LocalDateTime;
  sortOrder: number;
  /** The priority bar's colour; none for "none". */
  color?: string;
}

/** One block per to-do whose time block starts today. */
export function calendarEvents(rows: readonly Item[], today: Day): CalendarEvent[] {
  const out: CalendarEvent[] = [];
  for (const row of rows) {
    if (row.type !== "todo") continue;
    const props = parseProperties(row);
    const schedule = props.schedule as Partial<ScheduledBlock> | undefined;
    if (!schedule || schedule.kind !== "scheduled" || typeof schedule.start !== "string") continue;
    if (schedule.start.split("T")[0] !== today) continue;
    const event: CalendarEvent = { id: row.id, title: row.title?.trim() ? row.title : "Untitled", start: schedule.start, sortOrder: row.sort_order ?? 0 };
    if (typeof schedule.end === "string") event.end = schedule.end;
    const color = typeof props.priority === "string" ? PRIORITY_COLORS[props.priority] : undefined;
    if (color) event.color = color;
    out.push(event);
  }
  return out;
}

/** "9:05" on a 12-hour clock, without am or pm. */
export function clockLabel(date: Date): string {
  return `${((date.getHours() + 11) % 12) + 1}:${String(date.getMinutes()).padStart(2, "0")}`;
}

/** Whole hours and minutes, a zero part left out: "1h 30m", "2h", "45m". */
export function durationLabel(minutes: number): string {
  const total = Math.max(0, Math.round(minutes));
  const h = Math.floor(total / 60);
  const m = total % 60;
  if (h > 0 && m > 0) return `${h}h ${m}m`;
  if (h > 0) return `${h}h`;
  return `${m}m`;
}

/** "9:00–10:15 · 1h 15m" under a block's title. */
export function blockTimeText(start: Date, end: Date | null): string {
  const to = end ?? new Date(start.getTime() + HALF_HOUR);
  return `${clockLabel(start)}\u2013${clockLabel(to)} · ${durationLabel((to.getTime() - start.getTime()) / 60_000)}`;
}

/** An hour label's number and its am/pm part, drawn apart. */
export function hourLabel(date: Date): { hour: string; half: "am" | "pm" } {
  return { hour: String(((date.getHours() + 11) % 12) + 1), half: date.getHours() < 12 ? "am" : "pm" };
}

const HALF_HOUR = 30 * 60_000;

/** The schedule a block dropped or resized to these times writes; no end means half an hour. */
export function blockSchedule(start: Date, end: Date | null): ScheduledBlock {
  return { kind: "scheduled", start: localDateTime(start), end: localDateTime(end ?? new Date(start.getTime() + HALF_HOUR)) };
}

/** The properties of a to-do created by selecting a range of the grid. */
export function newBlockProperties(start: Date, end: Date): Record<string, unknown> {
  return { status: "todo", priority: "none", schedule: blockSchedule(start, end) };
}

/** A block's dates as the grid needs them, from local date-time text. */
export function parseLocal(text: LocalDateTime): Date {
  const m = /^(-?\d{4,})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?/.exec(text);
  if (!m) return new Date(NaN);
  const date = new Date(2000, 0, 1, Number(m[4]), Number(m[5]), Number(m[6] ?? 0));
  date.setFullYear(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return date;
}

/** A block moved by a whole number of minutes keeps its length. */
export function shiftBlock(schedule: ScheduledBlock, minutes: number): ScheduledBlock {
  const start = parseLocal(schedule.start);
  const end = parseLocal(schedule.end);
  const shift = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate(), d.getHours(), d.getMinutes() + minutes, d.getSeconds());
  return blockSchedule(shift(start), Number.isNaN(end.getTime()) ? null : shift(end));
}

export type EventPatch = { id: string; start: string; end?: string };

/**
 * What the grid must change to show the page's blocks: events gone, events
 * new, and events whose times differ. Titles and colours of kept events are
 * compared too, so a renamed to-do shows its new title.
 */
export function diffEvents(shown: readonly CalendarEvent[], wanted: readonly CalendarEvent[]) {
  const before = new Map(shown.map((e) => [e.id, e]));
  const after = new Map(wanted.map((e) => [e.id, e]));
  const removed = shown.filter((e) => !after.has(e.id)).map((e) => e.id);
  const added = wanted.filter((e) => !before.has(e.id));
  const moved: CalendarEvent[] = [];
  const changed: CalendarEvent[] = [];
  for (const e of wanted) {
    const old = before.get(e.id);
    if (!old) continue;
    if (old.start !== e.start || old.end !== e.end) moved.push(e);
    if (old.title !== e.title || old.color !== e.color || old.sortOrder !== e.sortOrder) changed.push(e);
  }
  return { removed, added, moved, changed };
}

export interface BlockMoveSteps {
  store: StoreClient;
  runBatch<T>(action: () => Promise<T>): Promise<T>;
  pushUndo(action: UndoAction): void;
  /** Puts a row into the page's rows. */
  show(row: Item): void;
  /** Puts the block back where it was on the grid. */
  revert(): void;
  reload(): void;
  report(error: unknown): void;
}

/**
 * A block dropped at a new time or resized: the page shows the new schedule
 * at once, the store writes it, and the page takes the stored row. When the
 * write fails the block goes back, the page reloads and the error is reported.
 */
export async function moveBlock(steps: BlockMoveSteps, row: Item, start: Date, end: Date | null): Promise<boolean> {
  const properties = JSON.stringify({ ...parseProperties(row), schedule: blockSchedule(start, end) });
  steps.show({ ...row, properties, updated_at: nowIso() });
  try {
    const stored = await steps.runBatch(() => updateItemNormalized(steps.store, row.id, null, properties));
    steps.pushUndo({ type: "update", itemId: row.id, prevProperties: row.properties });
    steps.show(stored);
    return true;
  } catch (error) {
    steps.revert();
    steps.reload();
    steps.report(error);
    return false;
  }
}
