// Short texts rows and search results show beside a title.

import { addDays, parseDay, readProperties, scheduleDay } from "../../store/model";
import type { Day, Item } from "../../store/types";

const SHORT_WEEKDAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];
const SHORT_MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

/** "Today", "Tomorrow", "Yesterday", or weekday, day and month (with the year when not this one). */
export function dayHint(day: Day, today: Day): string {
  if (day === today) return "Today";
  if (day === addDays(today, 1)) return "Tomorrow";
  if (day === addDays(today, -1)) return "Yesterday";
  const date = parseDay(day);
  if (Number.isNaN(date.getTime())) return day;
  const base = `${SHORT_WEEKDAYS[date.getDay()]}, ${date.getDate()} ${SHORT_MONTHS[date.getMonth()]}`;
  return day.slice(0, 4) === today.slice(0, 4) ? base : `${base} ${day.slice(0, 4)}`;
}

/** A block's start time as "9:30" on a 24-hour clock, or null. */
export function blockTime(item: Item): string | null {
  const schedule = readProperties(item).schedule as { kind?: string; start?: string } | undefined;
  if (schedule?.kind !== "scheduled" || typeof schedule.start !== "string") return null;
  const time = schedule.start.split("T")[1];
  if (!time) return null;
  const [h, m] = time.split(":");
  return `${Number(h)}:${m}`;
}

export function itemDay(item: Item): Day | undefined {
  return scheduleDay(readProperties(item).schedule);
}

export const STATUS_LABELS: Record<string, string> = {
  in_progress: "In progress",
  not_started: "Not started",
  done: "Done",
  cancelled: "Cancelled",
  active: "Active",
  achieved: "Achieved",
  paused: "Paused",
  abandoned: "Abandoned",
};
