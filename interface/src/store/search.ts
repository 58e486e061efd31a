// "search_items": rank items by where the query meets their title (or, for
// longer queries, their properties), walking them newest change first.

import type { Item } from "./types";
import { isClosed, isCompleted } from "./model";

const LETTER_OR_DIGIT = /[\p{L}\p{N}]/u;
const SCAN_LIMIT = 200;
const RESULT_LIMIT = 50;

// Rows are never changed in place, so the lower-cased text of one row object
// can be kept for as long as the row lives.
const lowerCache = new WeakMap<Item, { title: string; props: string | null }>();

/** Up to 50 matches for the query among items given newest first. */
export function searchItems(newestFirst: readonly Item[], query: string | null, includeTerminal?: boolean | null): Item[] {
  const q = (typeof query === "string" ? query : "").trim().toLowerCase();
  if (q.length < 2) return [];
  const wordQuery = [...q].every((ch) => LETTER_OR_DIGIT.test(ch));
  const matches: { item: Item; rank: number }[] = [];
  // Walking newest first lets the scan stop at the 200 most recent matches.
  for (const item of newestFirst) {
    const rank = rankOf(item, q, wordQuery);
    if (rank === null) continue;
    if (includeTerminal !== true && (item.deleted || (item.type !== "routine" && (isCompleted(item) || isClosed(item))))) continue;
    matches.push({ item, rank });
    if (matches.length === SCAN_LIMIT) break;
  }
  // Stable sort: equal ranks stay newest first.
  matches.sort((a, b) => a.rank - b.rank);
  return matches.slice(0, RESULT_LIMIT).map((m) => m.item);
}

function rankOf(item: Item, q: string, wordQuery: boolean): number | null {
  let lower = lowerCache.get(item);
  if (!lower) {
    // Imports and pulls may bring titles that are not text; they match nothing.
    lower = { title: typeof item.title === "string" ? item.title.toLowerCase() : "", props: null };
    lowerCache.set(item, lower);
  }
  const title = lower.title;
  if (title === q) return 0;
  if (title.startsWith(q)) return 1;
  let at = title.indexOf(q);
  if (at >= 0) {
    if (wordQuery) {
      for (; at >= 0; at = title.indexOf(q, at + 1)) {
        if (at === 0 || !LETTER_OR_DIGIT.test(charBefore(title, at))) return 2;
      }
    }
    return 3;
  }
  if (q.length < 3) return null;
  lower.props ??= typeof item.properties === "string" ? item.properties.toLowerCase() : "";
  return lower.props.includes(q) ? 4 : null;
}

/** The code point just before `at`, whole even when it is a surrogate pair. */
function charBefore(text: string, at: number): string {
  const low = text.charCodeAt(at - 1);
  if (at >= 2 && low >= 0xdc00 && low <= 0xdfff) return text.slice(at - 2, at);
  return text[at - 1];
}
