// The recurrence engine of routines: a small RRULE subset, read and written
// as text, and the search for occurrence days. It works on calendar days
// ("YYYY-MM-DD") only; internally a day is a whole number counted on the
// proleptic calendar, so no time zone or daylight-saving shift can touch it.

import { localDay, normalizeRoutine, parseProperties } from "./model";
import type { Day, Item, RoutineProperties, ScheduleTrigger } from "./types";

export type Frequency = "DAILY" | "WEEKLY" | "MONTHLY" | "YEARLY";

/** Weekday codes in the platform's numbering: index 0 is Sunday. */
export const WEEKDAYS = ["SU", "MO", "TU", "WE", "TH", "FR", "SA"] as const;
export type Weekday = (typeof WEEKDAYS)[number];

export interface ByDay {
  /** The n-th such weekday of the month; negative counts from the end. */
  ordinal?: number;
  weekday: Weekday;
}

export interface Recurrence {
  freq: Frequency;
  interval: number;
  byday: ByDay[];
  /** 1–31, or -1 for the last day of the month. */
  bymonthday: number[];
  /** 1–12. */
  bymonth: number[];
}

type RoutineRow = Pick<Item, "properties" | "deleted"> & { created_at?: unknown };

// ---- Text form -------------------------------------------------------------

/** Reads a rule; anything it cannot read falls back to a weekly rule every week. */
export function parseRecurrence(text: unknown): Recurrence {
  const parts = new Map<string, string>();
  if (typeof text === "string") {
    for (const piece of text.split(";")) {
      const eq = piece.indexOf("=");
      if (eq < 0) continue;
      const name = piece.slice(0, eq);
      // The first occurrence of a name counts.
      if (!parts.has(name)) parts.set(name, piece.slice(eq + 1));
    }
  }
  const freqText = parts.get("FREQ");
  const freq: Frequency = freqText === "DAILY" || freqText === "MONTHLY" || freqText === "YEARLY" ? freqText : "WEEKLY";

  const intervalValue = wholeNumber(parts.get("INTERVAL"));
  const interval = intervalValue !== null && intervalValue >= 1 ? intervalValue : 1;

  const byday: ByDay[] = [];
  for (const piece of listOf(parts.get("BYDAY"))) {
    const m = /^([+-]?\d+)?(SU|MO|TU|WE|TH|FR|SA)$/.exec(piece);
    if (!m) continue;
    const entry: ByDay = { weekday: m[2] as Weekday };
    if (m[1] !== undefined) entry.ordinal = Number(m[1]);
    byday.push(entry);
  }

  const bymonthday = listOf(parts.get("BYMONTHDAY"))
    .map(wholeNumber)
    .filter((n): n is number => n !== null && ((n >= 1 && n <= 31) || n === -1));
  const bymonth = listOf(parts.get("BYMONTH"))
    .map(wholeNumber)
    .filter((n): n is number => n !== null && n >= 1 && n <= 12);

  return { freq, interval, byday, bymonthday, bymonth };
}

function listOf(value: string | undefined): string[] {
  return value === undefined || value === "" ? [] : value.split(",");
}

function wholeNumber(value: string | undefined): number | null {
  if (value === undefined || !/^[+-]?\d+$/.test(value.trim())) return null;
  const n = Number(value);
  return Number.isSafeInteger(n) ? n : null;
}

export function formatRecurrence(rule: Recurrence): string {
  let text = "FREQ=" + rule.freq + ";INTERVAL=" + rule.interval;
  if (rule.byday.length > 0) {
    text += ";BYDAY=" + rule.byday.map((d) => (d.ordinal !== undefined ? String(d.ordinal) : "") + d.weekday).join(",");
  }
  if (rule.bymonthday.length > 0) text += ";BYMONTHDAY=" + rule.bymonthday.join(",");
  if (rule.bymonth.length > 0) text += ";BYMONTH=" + rule.bymonth.join(",");
  return text;
}

/** Fills what the rule leaves open from its anchor day (the routine's first run). */
export function anchorRecurrence(rule: Recurrence, anchor: Day): Recurrence {
  const out: Recurrence = {
    freq: rule.freq,
    interval: rule.interval,
    byday: rule.byday.map((d) => ({ ...d })),
    bymonthday: [...rule.bymonthday],
    bymonth: [...rule.bymonth],
  };
  const n = dayNumber(anchor);
  if (Number.isNaN(n)) return out;
  const { month, day } = civil(n);
  if (out.freq === "WEEKLY" && out.byday.length === 0) {
    out.byday = [{ weekday: WEEKDAYS[weekdayOf(n)] }];
  } else if (out.freq === "MONTHLY" && out.byday.length === 0 && out.bymonthday.length === 0) {
    out.bymonthday = [day];
  } else if (out.freq === "YEARLY") {
    if (out.bymonth.length === 0) out.bymonth = [month];
    if (out.byday.length === 0 && out.bymonthday.length === 0) out.bymonthday = [day];
  }
  return out;
}

/** The rule the editor writes when the user picks a frequency. */
export function ruleForFrequency(freq: Frequency, today: Day): string {
  return formatRecurrence(anchorRecurrence({ freq, interval: 1, byday: [], bymonthday: [], bymonth: [] }, today));
}

// ---- Occurrences -----------------------------------------------------------

const WEEKLY_SEARCH_DAYS = 3_660;
const MONTHLY_SEARCH_MONTHS = 600;
const YEARLY_SEARCH_YEARS = 500;
const LATEST_DUE_GUARD = 50_000;

/**
 * The first occurrence on or after `from` (inclusive) or strictly after it.
 * When the bounded search finds nothing, the answer is `from` itself, which
 * callers read as "no further occurrence".
 *
 * Days before the anchor are never occurrences: a search that starts before
 * the anchor starts at the anchor instead, so a routine whose first run lies
 * ahead never fires early within the anchor's week, month or year.
 */
export function nextOccurrence(from: Day, anchor: Day, rule: Recurrence, inclusive: boolean): Day {
  return occurrenceFrom(from, anchor, rule, inclusive) ?? from;
}

// The routines below need "nothing found" apart from "found `from`": taking
// the fallback for an occurrence would spawn again for a day already spawned.
function occurrenceFrom(from: Day, anchor: Day, rule: Recurrence, inclusive: boolean): Day | null {
  const f = dayNumber(from);
  if (Number.isNaN(f)) return null;
  const parsedAnchor = dayNumber(anchor);
  const a = Number.isNaN(parsedAnchor) ? f : parsedAnchor;
  const found = search(Math.max(inclusive ? f : f + 1, a), a, rule);
  return found === null ? null : dayText(found);
}

function search(start: number, anchor: number, rule: Recurrence): number | null {
  const interval = Math.max(1, Math.floor(rule.interval) || 1);
  switch (rule.freq) {
    case "DAILY":
      // The first day at a whole multiple of the interval from the anchor.
      return start + mod(anchor - start, interval);
    case "WEEKLY":
      return searchWeekly(start, anchor, rule, interval);
    case "MONTHLY":
      return searchMonthly(start, anchor, rule, interval);
    case "YEARLY":
      return searchYearly(start, anchor, rule, interval);
    default:
      return null;
  }
}

function searchWeekly(start: number, anchor: number, rule: Recurrence, interval: number): number | null {
  let mask = 0;
  for (const d of rule.byday) mask |= 1 << WEEKDAYS.indexOf(d.weekday);
  if (mask === 0) return null;
  const anchorWeek = weekStart(anchor);
  for (let d = start; d < start + WEEKLY_SEARCH_DAYS; d++) {
    const weeks = (weekStart(d) - anchorWeek) / 7;
    if (weeks >= 0 && weeks % interval === 0 && mask & (1 << weekdayOf(d))) return d;
  }
  return null;
}

function searchMonthly(start: number, anchor: number, rule: Recurrence, interval: number): number | null {
  const s = civil(start);
  const a = civil(anchor);
  const anchorMonth = a.year * 12 + a.month - 1;
  let month = Math.max(s.year * 12 + s.month - 1, anchorMonth);
  month += mod(anchorMonth - month, interval);
  for (let i = 0; i < MONTHLY_SEARCH_MONTHS; i++, month += interval) {
    const year = Math.floor(month / 12);
    for (const day of candidateDays(year, month - year * 12 + 1, rule)) {
      const n = fromCivil(year, month - year * 12 + 1, day);
      if (n >= start) return n;
    }
  }
  return null;
}

function searchYearly(start: number, anchor: number, rule: Recurrence, interval: number): number | null {
  const months = [...new Set(rule.bymonth)].sort((x, y) => x - y);
  if (months.length === 0) return null;
  const anchorYear = civil(anchor).year;
  let year = Math.max(civil(start).year, anchorYear);
  year += mod(anchorYear - year, interval);
  for (let i = 0; i < YEARLY_SEARCH_YEARS; i++, year += interval) {
    for (const month of months) {
      for (const day of candidateDays(year, month, rule)) {
        const n = fromCivil(year, month, day);
        if (n >= start) return n;
      }
    }
  }
  return null;
}

/** The days of one month named by the rule's month days and weekdays, ascending. */
export function candidateDays(year: number, month: number, rule: Pick<Recurrence, "byday" | "bymonthday">): number[] {
  const length = monthLength(year, month);
  const days = new Set<number>();
  for (const d of rule.bymonthday) {
    if (d === -1) days.add(length);
    else if (d >= 1 && d <= length) days.add(d);
  }
  if (rule.byday.length > 0) {
    const firstWeekday = weekdayOf(fromCivil(year, month, 1));
    for (const entry of rule.byday) {
      const wd = WEEKDAYS.indexOf(entry.weekday);
      const first = 1 + mod(wd - firstWeekday, 7);
      const count = Math.floor((length - first) / 7) + 1;
      if (entry.ordinal === undefined) {
        for (let d = first; d <= length; d += 7) days.add(d);
      } else if (entry.ordinal > 0 && entry.ordinal <= count) {
        days.add(first + 7 * (entry.ordinal - 1));
      } else if (entry.ordinal < 0 && -entry.ordinal <= count) {
        days.add(first + 7 * (count + entry.ordinal));
      }
    }
  }
  return [...days].sort((x, y) => x - y);
}

// ---- Routines --------------------------------------------------------------

interface Plan {
  props: RoutineProperties;
  trigger: ScheduleTrigger;
  anchor: Day;
  rule: Recurrence;
  // Day numbers, so that walking many occurrences never goes through text.
  anchorNum: number;
  endNum: number;
}

/**
 * The day a routine without a first run counts from: the day it was made.
 * Counting from today instead would move a rule such as "FREQ=WEEKLY" to
 * today's weekday every day, so it would fire daily. On the day a routine is
 * made both are the same; today serves only a row without a readable moment.
 */
function madeOn(routine: RoutineRow, today: Day): Day {
  if (typeof routine.created_at !== "string") return today;
  const at = new Date(routine.created_at);
  return Number.isNaN(at.getTime()) ? today : localDay(at);
}

function schedulePlan(props: RoutineProperties, fallbackAnchor: Day): Plan | null {
  const trigger = props.trigger;
  if (trigger.type !== "schedule_based") return null;
  // A first run that is no day would leave the rule without an anchor.
  const anchor = trigger.first_run !== undefined && isDay(trigger.first_run) ? trigger.first_run.slice(0, 10) : fallbackAnchor;
  const anchorNum = dayNumber(anchor);
  if (Number.isNaN(anchorNum)) return null;
  return {
    props,
    trigger,
    anchor,
    rule: anchorRecurrence(parseRecurrence(trigger.rrule), anchor),
    anchorNum,
    endNum: endNumber(trigger.end_date),
  };
}

// End dates compare as text with days; one that is no day still orders
// against them the same way (text above all digits means no end at all).
function endNumber(end: string | undefined): number {
  if (end === undefined) return Infinity;
  const n = dayNumber(end);
  if (!Number.isNaN(n)) return n;
  return end < "0" ? -Infinity : Infinity;
}

function dueAfterNum(plan: Plan, last: number | null): number | null {
  const start = last === null ? plan.anchorNum : Math.max(last + 1, plan.anchorNum);
  const found = search(start, plan.anchorNum, plan.rule);
  return found === null || found > plan.endNum ? null : found;
}

function lastGeneratedNum(lastGenerated: string | undefined): number | null {
  if (lastGenerated === undefined) return null;
  const n = dayNumber(lastGenerated.slice(0, 10));
  return Number.isNaN(n) ? null : n;
}

function dueAfter(plan: Plan, lastGenerated: string | undefined): Day | null {
  const found = dueAfterNum(plan, lastGeneratedNum(lastGenerated));
  return found === null ? null : dayText(found);
}

/** The next day a todo is due from this routine, or null. */
export function nextDueOccurrence(routine: RoutineRow, today: Day): Day | null {
  if (routine.deleted) return null;
  const props = normalizeRoutine(parseProperties(routine));
  if (props.paused) return null;
  if (props.trigger.type === "completion_based") return props.last_generated_at === undefined ? today : null;
  const plan = schedulePlan(props, madeOn(routine, today));
  return plan ? dueAfter(plan, props.last_generated_at) : null;
}

/**
 * The most recent occurrence up to today that has not been spawned yet.
 * Missed earlier occurrences are skipped, not returned one by one.
 */
export function latestDueOccurrence(routine: RoutineRow, today: Day): Day | null {
  if (routine.deleted) return null;
  const props = normalizeRoutine(parseProperties(routine));
  if (props.paused) return null;
  if (props.trigger.type === "completion_based") return props.last_generated_at === undefined ? today : null;
  const plan = schedulePlan(props, madeOn(routine, today));
  const todayNum = dayNumber(today);
  // What is due gets spawned for today, and nothing is spawned after the end
  // date, not even an occurrence missed before it.
  if (!plan || Number.isNaN(todayNum) || todayNum > plan.endNum) return null;

  let last: number | null = null;
  let lastGenerated = lastGeneratedNum(props.last_generated_at);
  for (let i = 0; i < LATEST_DUE_GUARD; i++) {
    const next = dueAfterNum(plan, lastGenerated);
    if (next === null || next > todayNum || (last !== null && next <= last)) break;
    last = next;
    lastGenerated = next;
  }
  return last === null ? null : dayText(last);
}

/** The next `count` occurrence days of a scheduled routine, from its next due one. */
export function upcomingOccurrences(routine: RoutineRow, count: number, today: Day): Day[] {
  if (routine.deleted) return [];
  const props = normalizeRoutine(parseProperties(routine));
  if (props.paused) return [];
  const plan = schedulePlan(props, madeOn(routine, today));
  if (!plan) return [];
  const days: Day[] = [];
  let day = dueAfter(plan, props.last_generated_at);
  const end = plan.trigger.end_date;
  while (day !== null && days.length < count) {
    days.push(day);
    const next = occurrenceFrom(day, plan.anchor, plan.rule, false);
    if (next === null || next === day || (end !== undefined && next > end)) break;
    day = next;
  }
  return days;
}

/**
 * The upcoming days as the routine editor shows them: month/day, with the
 * year only when it is not the current one, and "..." when there are more.
 */
export function formatUpcoming(routine: RoutineRow, today: Day, limit = 50): string {
  const days = upcomingOccurrences(routine, limit + 1, today);
  const year = today.slice(0, 4);
  const shown = days.slice(0, limit).map((day) => {
    const { year: y, month, day: d } = civil(dayNumber(day));
    const text = month + "/" + d;
    return day.slice(0, 4) === year ? text : text + "/" + y;
  });
  return shown.join(", ") + (days.length > limit ? ", ..." : "");
}

/**
 * A day `amount` days, weeks or months after a date. Months keep the day of
 * the month, clamped to the target month's length (Jan 31 + 1 month = end of
 * February); other units add nothing.
 */
export function addOffset(amount: number, unit: string, date: Date): Day {
  const n = Number.isFinite(amount) ? Math.trunc(amount) : 0;
  const base = fromCivil(date.getFullYear(), date.getMonth() + 1, date.getDate());
  if (Number.isNaN(base)) return localDay(date);
  switch (unit) {
    case "day":
      return dayText(base + n);
    case "week":
      return dayText(base + 7 * n);
    case "month": {
      const months = date.getFullYear() * 12 + date.getMonth() + n;
      const year = Math.floor(months / 12);
      const month = months - year * 12 + 1;
      return dayText(fromCivil(year, month, Math.min(date.getDate(), monthLength(year, month))));
    }
    default:
      return dayText(base);
  }
}

// ---- Description -----------------------------------------------------------

const DAY_NAMES: Record<Weekday, string> = {
  MO: "Monday",
  TU: "Tuesday",
  WE: "Wednesday",
  TH: "Thursday",
  FR: "Friday",
  SA: "Saturday",
  SU: "Sunday",
};
const MONDAY_FIRST: Weekday[] = ["MO", "TU", "WE", "TH", "FR", "SA", "SU"];
const MONTH_NAMES = [
  "January",
  "February",
  "March",
  "April",
  "May",
  "June",
  "July",
  "August",
  "September",
  "October",
  "November",
  "December",
];

/** One line describing a routine: "Archived · Paused · Every weekday". */
export function describeRoutine(routine: RoutineRow, today: Day): string {
  const raw = parseProperties(routine);
  const props = normalizeRoutine(raw);
  const parts: string[] = [];
  if (routine.deleted) parts.push("Archived");
  if (props.paused) parts.push("Paused");
  // Properties that do not read as an object describe no rule at all.
  const readable = Object.keys(raw).length > 0 || isEmptyObjectText(routine.properties);
  const rule = readable ? describeTrigger(props, madeOn(routine, today)) : "";
  if (rule !== "") parts.push(rule);
  return parts.join(" · ");
}

function isEmptyObjectText(text: unknown): boolean {
  return typeof text === "string" && /^\s*\{\s*\}\s*$/.test(text);
}

function describeTrigger(props: RoutineProperties, anchor: Day): string {
  const trigger = props.trigger;
  if (trigger.type === "completion_based") {
    const { amount, unit } = trigger.completion_offset;
    return amount + " " + unit + (amount === 1 ? "" : "s") + " after completion";
  }
  const plan = schedulePlan(props, anchor);
  return plan ? describeRule(plan.rule) : "";
}

/** The rule in words, e.g. "Every 2 weeks on Mon and Thu". */
export function describeRule(rule: Recurrence): string {
  const n = rule.interval;
  switch (rule.freq) {
    case "DAILY":
      return n === 1 ? "Every day" : "Every " + n + " days";
    case "WEEKLY":
      return describeWeekly(rule);
    case "MONTHLY": {
      const base = n === 1 ? "Every month" : "Every " + n + " months";
      const phrase = monthPhrase(rule);
      return phrase === null ? base : base + " on " + phrase;
    }
    case "YEARLY":
      return describeYearly(rule);
    default:
      return "";
  }
}

function describeWeekly(rule: Recurrence): string {
  const chosen = new Set(rule.byday.filter((d) => d.ordinal === undefined).map((d) => d.weekday));
  const days = MONDAY_FIRST.filter((d) => chosen.has(d));
  const key = days.join(",");
  if (rule.interval === 1) {
    if (days.length === 7) return "Every day";
    if (key === "MO,TU,WE,TH,FR") return "Every weekday";
    if (key === "SA,SU") return "Every weekend";
    if (days.length === 6) return "Every day except " + DAY_NAMES[MONDAY_FIRST.find((d) => !chosen.has(d))!];
  }
  let list = "";
  if (days.length === 1) list = DAY_NAMES[days[0]];
  else if (days.length > 1) {
    const short = days.map((d) => DAY_NAMES[d].slice(0, 3));
    list = short.slice(0, -1).join(", ") + " and " + short[short.length - 1];
  }
  if (rule.interval === 1) return list === "" ? "Every week" : "Every " + list;
  return "Every " + rule.interval + " weeks" + (list === "" ? "" : " on " + list);
}

function monthPhrase(rule: Recurrence): string | null {
  if (rule.bymonthday.length === 1) {
    const d = rule.bymonthday[0];
    return d === -1 ? "the last day" : "the " + ordinalNumber(d);
  }
  if (rule.byday.length === 1 && rule.byday[0].ordinal !== undefined) {
    return "the " + ordinalWord(rule.byday[0].ordinal) + " " + DAY_NAMES[rule.byday[0].weekday];
  }
  return null;
}

function describeYearly(rule: Recurrence): string {
  const n = rule.interval;
  let dateForm: string | null = null;
  let phraseForm: string | null = null;
  if (rule.bymonth.length > 0) {
    const month = MONTH_NAMES[rule.bymonth[0] - 1];
    if (rule.bymonthday.length === 1) {
      const d = rule.bymonthday[0];
      if (d === -1) phraseForm = "the last day of " + month;
      else dateForm = month + " " + d;
    } else if (rule.byday.length === 1 && rule.byday[0].ordinal !== undefined) {
      phraseForm = "the " + ordinalWord(rule.byday[0].ordinal) + " " + DAY_NAMES[rule.byday[0].weekday] + " of " + month;
    }
  }
  if (n === 1) {
    if (dateForm !== null) return "Every " + dateForm;
    if (phraseForm !== null) return "Every year on " + phraseForm;
    return "Every year";
  }
  const form = dateForm ?? phraseForm;
  return "Every " + n + " years" + (form === null ? "" : " on " + form);
}

function ordinalWord(ordinal: number): string {
  return ordinal === -1 ? "last" : ordinalNumber(ordinal);
}

/** 1st, 2nd, 3rd, 4th … 11th, 12th, 13th … 21st. */
export function ordinalNumber(n: number): string {
  const abs = Math.abs(n);
  const teen = abs % 100 >= 11 && abs % 100 <= 13;
  const suffix = teen ? "th" : abs % 10 === 1 ? "st" : abs % 10 === 2 ? "nd" : abs % 10 === 3 ? "rd" : "th";
  return n + suffix;
}

// ---- Day numbers -----------------------------------------------------------

const DAY_TEXT = /^(\d{4})-(\d{2})-(\d{2})/;

function isDay(text: string): boolean {
  return !Number.isNaN(dayNumber(text));
}

/** Days since 1970-01-01 of a "YYYY-MM-DD" text; NaN when it names no real day. */
function dayNumber(day: string): number {
  const m = DAY_TEXT.exec(day);
  if (!m) return NaN;
  const year = Number(m[1]);
  const month = Number(m[2]);
  const d = Number(m[3]);
  if (month < 1 || month > 12 || d < 1 || d > monthLength(year, month)) return NaN;
  return fromCivil(year, month, d);
}

function fromCivil(year: number, month: number, day: number): number {
  const date = new Date(0);
  date.setUTCFullYear(year, month - 1, day);
  return Math.round(date.getTime() / 86_400_000);
}

function civil(n: number): { year: number; month: number; day: number } {
  const date = new Date(n * 86_400_000);
  return { year: date.getUTCFullYear(), month: date.getUTCMonth() + 1, day: date.getUTCDate() };
}

function dayText(n: number): Day {
  const { year, month, day } = civil(n);
  return String(year).padStart(4, "0") + "-" + String(month).padStart(2, "0") + "-" + String(day).padStart(2, "0");
}

/** Sunday 0 … Saturday 6; day 0 (1970-01-01) was a Thursday. */
function weekdayOf(n: number): number {
  return mod(n + 4, 7);
}

function weekStart(n: number): number {
  return n - weekdayOf(n);
}

function monthLength(year: number, month: number): number {
  if (month === 2) return (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0 ? 29 : 28;
  return month === 4 || month === 6 || month === 9 || month === 11 ? 30 : 31;
}

function mod(a: number, m: number): number {
  return ((a % m) + m) % m;
}
