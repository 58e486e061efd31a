// Checks the engine against the rrule package on the part of the rule
// language where both follow RFC 5545. Left out on purpose, because the
// engine differs there by design: both BYMONTHDAY and BYDAY in one rule
// (the engine takes their union, RFC their intersection), ordinals in weekly
// rules (ignored by the engine), yearly rules without BYMONTH (the engine
// confines them to the anchor's month) and intervals long enough to reach
// the engine's search bounds. Rules that mix weekdays with and without an
// ordinal are left out too: rrule drops the plain ones there, so the
// engine's union is checked by the table tests instead.

import { describe, expect, it } from "vitest";
import { RRule, Weekday as RRuleWeekday, type Options } from "rrule";
import {
  WEEKDAYS,
  anchorRecurrence,
  formatRecurrence,
  nextOccurrence,
  parseRecurrence,
  type ByDay,
  type Recurrence,
} from "../../src/store/recurrence";

const RRULE_DAYS: Record<(typeof WEEKDAYS)[number], RRuleWeekday> = {
  MO: RRule.MO,
  TU: RRule.TU,
  WE: RRule.WE,
  TH: RRule.TH,
  FR: RRule.FR,
  SA: RRule.SA,
  SU: RRule.SU,
};
const FREQS = { DAILY: RRule.DAILY, WEEKLY: RRule.WEEKLY, MONTHLY: RRule.MONTHLY, YEARLY: RRule.YEARLY } as const;

// Small deterministic generator so a failing case can be pinned by its seed.
function mulberry32(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function generateCase(seed: number): { text: string; anchor: string } {
  const rnd = mulberry32(seed);
  const pick = <T,>(xs: readonly T[]): T => xs[Math.floor(rnd() * xs.length)];
  const some = <T,>(xs: readonly T[], max: number): T[] => {
    const n = 1 + Math.floor(rnd() * max);
    return [...new Set(Array.from({ length: n }, () => pick(xs)))];
  };
  const freq = pick(["DAILY", "WEEKLY", "MONTHLY", "YEARLY"] as const);
  const interval = 1 + Math.floor(rnd() * (freq === "DAILY" ? 10 : freq === "WEEKLY" ? 5 : freq === "MONTHLY" ? 7 : 3));
  const rule: Recurrence = { freq, interval, byday: [], bymonthday: [], bymonth: [] };

  const monthDays = [1, 2, 5, 13, 15, 28, 29, 30, 31, -1];
  const ordinals = [1, 2, 3, 4, 5, -1, -2];
  const dayEntry = (): ByDay => ({ ordinal: pick(ordinals), weekday: pick(WEEKDAYS) });
  if (freq === "WEEKLY") {
    if (rnd() < 0.8) rule.byday = some(WEEKDAYS, 4).map((weekday) => ({ weekday }));
  } else if (freq === "MONTHLY" || freq === "YEARLY") {
    const choice = rnd();
    if (choice < 0.4) rule.bymonthday = some(monthDays, 3);
    else if (choice < 0.6) rule.byday = Array.from({ length: 1 + Math.floor(rnd() * 2) }, dayEntry);
    else if (choice < 0.8) rule.byday = some(WEEKDAYS, 3).map((weekday) => ({ weekday }));
    if (freq === "YEARLY") rule.bymonth = some([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12], 3);
  }
  const year = 1995 + Math.floor(rnd() * 40);
  const month = 1 + Math.floor(rnd() * 12);
  const day = 1 + Math.floor(rnd() * 28);
  const anchor = `${year}-${String(month).padStart(2, "0")}-${String(day).padStart(2, "0")}`;
  return { text: formatRecurrence(rule), anchor };
}

function engineDays(text: string, anchor: string, count: number): string[] {
  const rule = anchorRecurrence(parseRecurrence(text), anchor);
  const days: string[] = [];
  let day = nextOccurrence(anchor, anchor, rule, true);
  // The engine answers `from` when nothing is left; an anchor that is no
  // occurrence comes back that way too, so check it against the rule.
  while (days.length < count) {
    if (days.length > 0 && day === days[days.length - 1]) break;
    days.push(day);
    day = nextOccurrence(day, anchor, rule, false);
  }
  return days;
}

function oracleDays(text: string, anchor: string, count: number): string[] {
  const rule = anchorRecurrence(parseRecurrence(text), anchor);
  const [y, m, d] = anchor.split("-").map(Number);
  const options: Partial<Options> = {
    freq: FREQS[rule.freq],
    interval: rule.interval,
    dtstart: new Date(Date.UTC(y, m - 1, d)),
    wkst: RRule.SU,
    count,
  };
  if (rule.byday.length > 0) {
    options.byweekday = rule.byday.map((b) => (b.ordinal === undefined ? RRULE_DAYS[b.weekday] : RRULE_DAYS[b.weekday].nth(b.ordinal)));
  }
  if (rule.bymonthday.length > 0) options.bymonthday = rule.bymonthday;
  if (rule.bymonth.length > 0) options.bymonth = rule.bymonth;
  return new RRule(options).all().map((date) => date.toISOString().slice(0, 10));
}

const SEEDS = Array.from({ length: 400 }, (_, i) => i + 1);
const COUNT = 15;

describe("agreement with the rrule package", () => {
  it.each(SEEDS.map((seed) => [seed, generateCase(seed)] as const))("seed %i", (_seed, { text, anchor }) => {
    const ours = engineDays(text, anchor, COUNT);
    const theirs = oracleDays(text, anchor, COUNT);
    // rrule leaves out a start day that the rule does not name; so does the
    // engine, except that its inclusive search may return the anchor as the
    // "nothing found" answer, which only happens when the oracle has none.
    if (theirs.length === 0) {
      expect(ours.length).toBeLessThanOrEqual(1);
      return;
    }
    expect(ours).toEqual(theirs);
  });
});
