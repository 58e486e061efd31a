// The search dialog's pure parts: the ":all" word, command matching and the
// hint shown beside a result.

import { readProperties, scheduleDay } from "../../store/model";
import type { Day, Item } from "../../store/types";
import { dayHint } from "../lists/labels";

/**
 * Takes a finished ":all" word (one followed by a space) out of the query;
 * tells whether there was one.
 */
export function takeAllWord(text: string): { query: string; all: boolean } {
  const pattern = /(^|\s):all\s/;
  if (!pattern.test(text)) return { query: text, all: false };
  let query = text;
  while (pattern.test(query)) query = query.replace(pattern, "$1");
  return { query: query.replace(/^\s+/, ""), all: true };
}

/** Every word of the query starts some word of the title (ignoring case). */
export function commandMatches(title: string, query: string): boolean {
  const words = query.trim().toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return false;
  const titleWords = title.toLowerCase().split(/\s+/);
  return words.every((w) => titleWords.some((t) => t.startsWith(w)));
}

const PROJECT_HINTS: Record<string, string> = { in_progress: "In progress", not_started: "Not started" };

/** The date or status hint shown before a result's parent title. */
export function resultHint(item: Item, today: Day): string | null {
  const props = readProperties(item);
  if (item.type === "todo") {
    const day = scheduleDay(props.schedule);
    return day ? dayHint(day, today) : null;
  }
  if (item.type === "project") return typeof props.status === "string" ? (PROJECT_HINTS[props.status] ?? null) : null;
  if (item.type === "routine") return typeof props.description === "string" && props.description ? props.description : null;
  return null;
}
