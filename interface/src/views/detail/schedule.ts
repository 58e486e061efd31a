// The to-do schedule as the detail panel edits it: the Time switch, the
// block's start, end and duration, and the typed forms of days and times.
// Block arithmetic is done on wall-clock minutes, so a block keeps the
// times the user typed across a daylight-saving change.

import { addDays, daysBetween, localDay, parseDay, scheduleDay } from "../../store/model";
import type { Day, LocalDateTime, Schedule } from "../../store/types";

export const BLOCK_MINUTES = 30;
export const MAX_SPAN_DAYS = 99;
const DAY_MINUTES = 24 * 60;
export const MAX_SPAN_MINUTES = MAX_SPAN_DAYS * DAY_MINUTES;

/** A local date-time as a day and the minutes since its midnight. */
export interface WallTime {
  day: Day;
  minutes: number;
}

const pad2 = (n: number) => String(n).padStart(2, "0");

export function wallText(t: WallTime): LocalDateTime {
  return `${t.day}T${pad2(Math.floor(t.minutes / 60))}:${pad2(t.minutes % 60)}:00`;
}

/** Reads "YYYY-MM-DDTHH:MM[:SS]"; a bare day reads as its midnight. */
export function readWall(text: unknown): WallTime | null {
  if (typeof text !== "string") return null;
  const m = /^(\d{4}-\d{2}-\d{2})(?:T(\d{2}):(\d{2})(?::\d{2}(?:\.\d+)?)?)?$/.exec(text);
  if (!m || !isDay(m[1])) return null;
  const h = m[2] === undefined ? 0 : Number(m[2]);
  const min = m[3] === undefined ? 0 : Number(m[3]);
  if (h > 23 || min > 59) return null;
  return { day: m[1], minutes: h * 60 + min };
}

/** Minutes from a to b, wall clock. */
export function minutesBetween(a: WallTime, b: WallTime): number {
  return daysBetween(a.day, b.day) * DAY_MINUTES + (b.minutes - a.minutes);
}

export function addMinutes(t: WallTime, n: number): WallTime {
  const total = t.minutes + n;
  const days = Math.floor(total / DAY_MINUTES);
  return { day: addDays(t.day, days), minutes: total - days * DAY_MINUTES };
}

/**
 * The start of a new block: the time rounded up to the next multiple of five
 * minutes. A start that would fall past 23:55 stays at 23:55 so the block
 * begins on the day it was made for.
 */
export function roundedStart(now: Date): number {
  const minutes = now.getHours() * 60 + now.getMinutes();
  return Math.min(Math.ceil(minutes / 5) * 5, DAY_MINUTES - 5);
}

export function isBlock(schedule: unknown): schedule is { kind: "scheduled"; start: string; end: string } {
  return typeof schedule === "object" && schedule !== null && (schedule as { kind?: unknown }).kind === "scheduled" && typeof (schedule as { start?: unknown }).start === "string";
}

/** Turning Time on: a 30-minute block on the to-do's day (today when it has none). */
export function timeOn(schedule: unknown, now: Date = new Date()): Schedule {
  const day = scheduleDay(schedule) ?? localDay(now);
  const start: WallTime = { day, minutes: roundedStart(now) };
  return { kind: "scheduled", start: wallText(start), end: wallText(addMinutes(start, BLOCK_MINUTES)) };
}

/** Turning Time off: the block's start day, without a time. */
export function timeOff(schedule: unknown, now: Date = new Date()): Schedule {
  return { kind: "dated", date: scheduleDay(schedule) ?? localDay(now) };
}

/** The block's start and length; a missing or reversed end counts as 30 minutes. */
export function blockParts(schedule: unknown): { start: WallTime; minutes: number } | null {
  if (!isBlock(schedule)) return null;
  const start = readWall(schedule.start);
  if (!start) return null;
  const end = readWall(schedule.end);
  const span = end ? minutesBetween(start, end) : NaN;
  return { start, minutes: Number.isFinite(span) && span > 0 ? span : BLOCK_MINUTES };
}

function block(start: WallTime, minutes: number): Schedule {
  const span = Math.max(0, Math.min(minutes, MAX_SPAN_MINUTES));
  return { kind: "scheduled", start: wallText(start), end: wallText(addMinutes(start, span)) };
}

/** "Starts": the block moves and keeps its length. */
export function withStart(schedule: unknown, start: WallTime): Schedule {
  return block(start, blockParts(schedule)?.minutes ?? BLOCK_MINUTES);
}

/** "Ends": not before the start (null refuses it), at most 99 days after it. */
export function withEnd(schedule: unknown, end: WallTime): Schedule | null {
  const parts = blockParts(schedule);
  if (!parts) return null;
  const span = minutesBetween(parts.start, end);
  if (!Number.isFinite(span) || span < 0) return null;
  return block(parts.start, span);
}

/** "Duration": the end becomes start + the duration, at most 99 days. */
export function withDuration(schedule: unknown, minutes: number): Schedule | null {
  const parts = blockParts(schedule);
  if (!parts || !Number.isFinite(minutes) || minutes < 0) return null;
  return block(parts.start, Math.round(minutes));
}

export interface DurationParts {
  days: number;
  hours: number;
  minutes: number;
}

export function splitDuration(total: number): DurationParts {
  const t = Math.max(0, Math.round(total));
  return { days: Math.floor(t / DAY_MINUTES), hours: Math.floor((t % DAY_MINUTES) / 60), minutes: t % 60 };
}

export function joinDuration(parts: DurationParts): number {
  return parts.days * DAY_MINUTES + parts.hours * 60 + parts.minutes;
}

// ---- Typed days and times --------------------------------------------------

export type Typed<T> = { ok: true; value: T } | { ok: false; hint: string };

export const DAY_HINT = "Type a date like 2024-05-31, today or tomorrow";
export const TIME_HINT = "Type a time like 09:30 or 9:30 pm";

function isDay(text: string): boolean {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!m) return false;
  const date = parseDay(text);
  return !Number.isNaN(date.getTime()) && date.getFullYear() === Number(m[1]) && date.getMonth() + 1 === Number(m[2]) && date.getDate() === Number(m[3]);
}

/**
 * A typed day: "2024-05-31" (also with one-digit month or day), "today",
 * "tomorrow", "yesterday", or "+3"/"-2" days from today. Empty text is null,
 * which clears the field.
 */
export function parseTypedDay(text: string, today: Day): Typed<Day | null> {
  const t = text.trim().toLowerCase();
  if (t === "") return { ok: true, value: null };
  if (t === "today") return { ok: true, value: today };
  if (t === "tomorrow") return { ok: true, value: addDays(today, 1) };
  if (t === "yesterday") return { ok: true, value: addDays(today, -1) };
  const rel = /^([+-])\s*(\d{1,4})$/.exec(t);
  if (rel) return { ok: true, value: addDays(today, (rel[1] === "-" ? -1 : 1) * Number(rel[2])) };
  const m = /^(\d{4})-(\d{1,2})-(\d{1,2})$/.exec(t);
  if (m) {
    const day = `${m[1]}-${pad2(Number(m[2]))}-${pad2(Number(m[3]))}`;
    if (isDay(day)) return { ok: true, value: day };
  }
  return { ok: false, hint: DAY_HINT };
}

/** A typed time of day as minutes since midnight: "9", "09:30", "930", "9.30", "9:30 pm", "12am". */
export function parseTypedTime(text: string): Typed<number> {
  const t = text.trim().toLowerCase().replace(/\s+/g, "");
  const m = /^(\d{1,2})(?:[:.h]?(\d{2}))?(am|pm|a|p)?$/.exec(t);
  if (m) {
    let h = Number(m[1]);
    const min = m[2] === undefined ? 0 : Number(m[2]);
    const half = m[3]?.[0];
    if (half) {
      if (h < 1 || h > 12) return { ok: false, hint: TIME_HINT };
      h = (h % 12) + (half === "p" ? 12 : 0);
    }
    if (h <= 23 && min <= 59) return { ok: true, value: h * 60 + min };
  }
  return { ok: false, hint: TIME_HINT };
}

export function timeText(minutes: number): string {
  return `${pad2(Math.floor(minutes / 60))}:${pad2(minutes % 60)}`;
}
