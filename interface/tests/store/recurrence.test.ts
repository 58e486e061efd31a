import { describe, expect, it } from "vitest";
import { parseDay } from "../../src/store/model";
import {
  addOffset,
  anchorRecurrence,
  describeRoutine,
  formatRecurrence,
  formatUpcoming,
  latestDueOccurrence,
  nextDueOccurrence,
  nextOccurrence,
  parseRecurrence,
  ruleForFrequency,
  upcomingOccurrences,
  type Recurrence,
} from "../../src/store/recurrence";

function routine(props: Record<string, unknown> | string, deleted = false) {
  return { properties: typeof props === "string" ? props : JSON.stringify(props), deleted };
}

function scheduled(rrule: string, extra: Record<string, unknown> = {}, trigger: Record<string, unknown> = {}) {
  return routine({ trigger: { type: "schedule_based", rrule, ...trigger }, ...extra });
}

/** The first `count` occurrences of a rule text anchored on a day. */
function occurrences(text: string, anchor: string, count: number): string[] {
  const rule = anchorRecurrence(parseRecurrence(text), anchor);
  const days: string[] = [];
  let day = nextOccurrence(anchor, anchor, rule, true);
  while (days.length < count) {
    days.push(day);
    const next = nextOccurrence(day, anchor, rule, false);
    if (next === day) break;
    day = next;
  }
  return days;
}

describe("rule text", () => {
  it.each([
    ["FREQ=DAILY", "FREQ=DAILY;INTERVAL=1"],
    ["FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TH", "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TH"],
    ["freq=daily", "FREQ=WEEKLY;INTERVAL=1"],
    ["FREQ=daily;INTERVAL=3", "FREQ=WEEKLY;INTERVAL=3"],
    ["FREQ=HOURLY", "FREQ=WEEKLY;INTERVAL=1"],
    ["", "FREQ=WEEKLY;INTERVAL=1"],
    ["RRULE:FREQ=DAILY", "FREQ=WEEKLY;INTERVAL=1"],
    ["FREQ=MONTHLY;INTERVAL=0", "FREQ=MONTHLY;INTERVAL=1"],
    ["FREQ=MONTHLY;INTERVAL=-2", "FREQ=MONTHLY;INTERVAL=1"],
    ["FREQ=MONTHLY;INTERVAL=x", "FREQ=MONTHLY;INTERVAL=1"],
    ["INTERVAL=4;FREQ=YEARLY", "FREQ=YEARLY;INTERVAL=4"],
    ["XFREQ=DAILY;FREQ=MONTHLY", "FREQ=MONTHLY;INTERVAL=1"],
    ["FREQ=MONTHLY;BYDAY=1MO,-1FR,+2WE,mo,MON,3XX,TU", "FREQ=MONTHLY;INTERVAL=1;BYDAY=1MO,-1FR,2WE,TU"],
    ["FREQ=MONTHLY;BYMONTHDAY=1,31,-1,0,32,-2,x,15", "FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=1,31,-1,15"],
    ["FREQ=YEARLY;BYMONTH=0,1,12,13,6;BYMONTHDAY=4", "FREQ=YEARLY;INTERVAL=1;BYMONTHDAY=4;BYMONTH=1,12,6"],
    ["FREQ=WEEKLY;BYDAY=", "FREQ=WEEKLY;INTERVAL=1"],
  ])("%j reads as %j", (text, formatted) => {
    expect(formatRecurrence(parseRecurrence(text))).toBe(formatted);
  });

  it("keeps the parsed fields as data", () => {
    expect(parseRecurrence("FREQ=MONTHLY;INTERVAL=2;BYDAY=-1FR,SA")).toEqual<Recurrence>({
      freq: "MONTHLY",
      interval: 2,
      byday: [{ ordinal: -1, weekday: "FR" }, { weekday: "SA" }],
      bymonthday: [],
      bymonth: [],
    });
  });

  it.each([
    // rule, anchor (a Wednesday in March), anchored rule
    ["FREQ=WEEKLY", "2024-03-06", "FREQ=WEEKLY;INTERVAL=1;BYDAY=WE"],
    ["FREQ=WEEKLY;BYDAY=FR", "2024-03-06", "FREQ=WEEKLY;INTERVAL=1;BYDAY=FR"],
    ["FREQ=MONTHLY", "2024-03-06", "FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=6"],
    ["FREQ=MONTHLY;BYDAY=1MO", "2024-03-06", "FREQ=MONTHLY;INTERVAL=1;BYDAY=1MO"],
    ["FREQ=MONTHLY;BYMONTHDAY=-1", "2024-03-06", "FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=-1"],
    ["FREQ=YEARLY", "2024-03-06", "FREQ=YEARLY;INTERVAL=1;BYMONTHDAY=6;BYMONTH=3"],
    ["FREQ=YEARLY;BYMONTH=7", "2024-03-06", "FREQ=YEARLY;INTERVAL=1;BYMONTHDAY=6;BYMONTH=7"],
    ["FREQ=YEARLY;BYDAY=-1MO", "2024-03-06", "FREQ=YEARLY;INTERVAL=1;BYDAY=-1MO;BYMONTH=3"],
    ["FREQ=DAILY;INTERVAL=3", "2024-03-06", "FREQ=DAILY;INTERVAL=3"],
  ])("%s anchored on %s is %s", (text, anchor, anchored) => {
    expect(formatRecurrence(anchorRecurrence(parseRecurrence(text), anchor))).toBe(anchored);
  });

  it.each([
    ["DAILY", "FREQ=DAILY;INTERVAL=1"],
    ["WEEKLY", "FREQ=WEEKLY;INTERVAL=1;BYDAY=SU"],
    ["MONTHLY", "FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=10"],
    ["YEARLY", "FREQ=YEARLY;INTERVAL=1;BYMONTHDAY=10;BYMONTH=3"],
  ] as const)("the editor writes %s for 2024-03-10 as %s", (freq, text) => {
    expect(ruleForFrequency(freq, "2024-03-10")).toBe(text);
  });
});

describe("occurrences", () => {
  it.each([
    [
      "bi-weekly Monday and Thursday anchored on a Wednesday",
      "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TH",
      "2024-03-06",
      ["2024-03-07", "2024-03-18", "2024-03-21", "2024-04-01", "2024-04-04"],
    ],
    [
      "day 31 skips shorter months",
      "FREQ=MONTHLY;BYMONTHDAY=31",
      "2024-01-31",
      ["2024-01-31", "2024-03-31", "2024-05-31", "2024-07-31", "2024-08-31", "2024-10-31", "2024-12-31"],
    ],
    [
      "-1 hits every last day",
      "FREQ=MONTHLY;BYMONTHDAY=-1",
      "2023-12-15",
      ["2023-12-31", "2024-01-31", "2024-02-29", "2024-03-31", "2024-04-30", "2024-05-31"],
    ],
    ["last Friday of each month", "FREQ=MONTHLY;BYDAY=-1FR", "2024-01-01", ["2024-01-26", "2024-02-23", "2024-03-29", "2024-04-26"]],
    ["fifth Monday only where there is one", "FREQ=MONTHLY;BYDAY=5MO", "2024-01-01", ["2024-01-29", "2024-04-29", "2024-07-29", "2024-09-30"]],
    ["ordinal in a weekly rule is ignored", "FREQ=WEEKLY;BYDAY=1MO", "2024-03-06", ["2024-03-11", "2024-03-18", "2024-03-25"]],
    ["lower-case names read as weekly on the anchor's weekday", "freq=daily", "2024-03-06", ["2024-03-06", "2024-03-13", "2024-03-20"]],
    ["every third day", "FREQ=DAILY;INTERVAL=3", "2024-02-27", ["2024-02-27", "2024-03-01", "2024-03-04"]],
    [
      "daily across both European shifts",
      "FREQ=DAILY",
      "2024-03-30",
      ["2024-03-30", "2024-03-31", "2024-04-01"],
    ],
    [
      "daily across the American and Lord Howe autumn nights",
      "FREQ=DAILY;INTERVAL=1",
      "2024-04-06",
      ["2024-04-06", "2024-04-07", "2024-04-08"],
    ],
    ["weekly Sunday over the US spring night", "FREQ=WEEKLY;BYDAY=SU", "2024-03-03", ["2024-03-03", "2024-03-10", "2024-03-17"]],
    ["weeks start on Sunday", "FREQ=WEEKLY;INTERVAL=2;BYDAY=SU,SA", "2024-03-06", ["2024-03-09", "2024-03-17", "2024-03-23"]],
    ["union of month days and weekdays", "FREQ=MONTHLY;BYMONTHDAY=1;BYDAY=-1SU", "2024-03-01", ["2024-03-01", "2024-03-31", "2024-04-01", "2024-04-28"]],
    [
      "weekdays with and without ordinal together",
      "FREQ=MONTHLY;BYDAY=1MO,FR",
      "2024-03-01",
      ["2024-03-01", "2024-03-04", "2024-03-08", "2024-03-15", "2024-03-22", "2024-03-29", "2024-04-01", "2024-04-05"],
    ],
    ["every other month", "FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=15", "2024-11-20", ["2025-01-15", "2025-03-15"]],
    ["leap day yearly", "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29", "2024-02-29", ["2024-02-29", "2028-02-29", "2032-02-29"]],
    ["yearly in several months", "FREQ=YEARLY;BYMONTH=11,3;BYMONTHDAY=-1", "2024-04-01", ["2024-11-30", "2025-03-31", "2025-11-30"]],
    ["yearly ordinal weekday", "FREQ=YEARLY;INTERVAL=2;BYMONTH=11;BYDAY=4TH", "2024-01-01", ["2024-11-28", "2026-11-26"]],
  ])("%s", (_name, text, anchor, expected) => {
    expect(occurrences(text, anchor, expected.length)).toEqual(expected);
  });

  it.each([
    // from, anchor, rule, inclusive, answer
    ["2024-03-07", "2024-03-06", "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TH", true, "2024-03-07"],
    ["2024-03-07", "2024-03-06", "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TH", false, "2024-03-18"],
    ["2024-03-01", "2024-02-28", "FREQ=DAILY;INTERVAL=2", true, "2024-03-01"],
    ["2024-03-01", "2024-02-28", "FREQ=DAILY;INTERVAL=2", false, "2024-03-03"],
    // Nothing within the search bounds: the answer is `from`.
    ["2024-03-07", "2024-03-06", "FREQ=WEEKLY;INTERVAL=600;BYDAY=TH", false, "2024-03-07"],
    ["2024-03-01", "2024-02-01", "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30", true, "2024-03-01"],
    ["2024-03-01", "2024-02-01", "FREQ=WEEKLY", true, "2024-03-01"],
    // Never before the anchor, even inside the anchor's week or month.
    ["2024-03-01", "2024-03-06", "FREQ=WEEKLY;BYDAY=MO,FR", true, "2024-03-08"],
    ["2024-03-01", "2024-03-20", "FREQ=MONTHLY;BYMONTHDAY=5,25", true, "2024-03-25"],
    ["2024-01-01", "2024-03-06", "FREQ=DAILY;INTERVAL=5", true, "2024-03-06"],
  ])("from %s anchored %s %s inclusive=%s → %s", (from, anchor, text, inclusive, answer) => {
    // The rules here are already complete, so no anchoring is applied.
    expect(nextOccurrence(from, anchor, parseRecurrence(text), inclusive)).toBe(answer);
  });
});

describe("routines", () => {
  const TODAY = "2024-03-10";
  const daily = (extra: Record<string, unknown> = {}, trigger: Record<string, unknown> = {}) =>
    scheduled("FREQ=DAILY", extra, { first_run: "2024-01-01", ...trigger });

  it.each([
    // name, routine, next due, latest due
    ["never spawned", daily(), "2024-01-01", TODAY],
    ["last spawned five days ago", daily({ last_generated_at: "2024-03-05" }), "2024-03-06", TODAY],
    ["spawned today", daily({ last_generated_at: TODAY }), "2024-03-11", null],
    ["last generated as a moment", daily({ last_generated_at: "2024-03-05T08:00:00.000Z" }), "2024-03-06", TODAY],
    ["end date yesterday", daily({ last_generated_at: "2024-03-09" }, { end_date: "2024-03-09" }), null, null],
    ["end date yesterday, last day missed", daily({ last_generated_at: "2024-03-05" }, { end_date: "2024-03-09" }), "2024-03-06", null],
    ["end date today", daily({ last_generated_at: "2024-03-05" }, { end_date: TODAY }), "2024-03-06", TODAY],
    ["end date in the future", daily({ last_generated_at: "2024-03-05" }, { end_date: "2024-03-12" }), "2024-03-06", TODAY],
    ["first run ahead", daily({}, { first_run: "2024-03-20" }), "2024-03-20", null],
    ["no first run anchors on today", scheduled("FREQ=WEEKLY;BYDAY=MO", { last_generated_at: "2023-01-02" }), "2024-03-11", null],
    ["weekly, missed weeks collapse to one", scheduled("FREQ=WEEKLY;BYDAY=FR", { last_generated_at: "2024-02-02" }, { first_run: "2024-01-05" }), "2024-02-09", "2024-03-08"],
    ["paused", daily({ paused: true }), null, null],
    ["archived", { ...daily(), deleted: true }, null, null],
    ["completion-based, never spawned", routine({ trigger: { type: "completion_based" } }), TODAY, TODAY],
    ["completion-based, spawned", routine({ trigger: { type: "completion_based" }, last_generated_at: "2024-03-01" }), null, null],
    ["broken properties read as the default weekly rule", routine("{oops"), TODAY, TODAY],
    ["rule without any occurrence", scheduled("FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30", {}, { first_run: "2024-01-01" }), null, null],
    ["bounded search after the last spawn", scheduled("FREQ=WEEKLY;INTERVAL=900;BYDAY=MO", { last_generated_at: "2024-01-01" }, { first_run: "2024-01-01" }), null, null],
  ])("%s", (_name, r, next, latest) => {
    expect(nextDueOccurrence(r, TODAY)).toBe(next);
    expect(latestDueOccurrence(r, TODAY)).toBe(latest);
  });

  it("finds today's occurrence of a daily routine last spawned ten years ago", () => {
    const r = scheduled("FREQ=DAILY", { last_generated_at: "2014-03-10" }, { first_run: "2010-01-01" });
    expect(latestDueOccurrence(r, TODAY)).toBe(TODAY);
  });

  it.each([
    ["weekly from the next due day", scheduled("FREQ=WEEKLY;BYDAY=MO,TH", { last_generated_at: "2024-03-07" }, { first_run: "2024-03-04" }), 4, ["2024-03-11", "2024-03-14", "2024-03-18", "2024-03-21"]],
    ["stops at the end date", daily({ last_generated_at: TODAY }, { end_date: "2024-03-13" }), 10, ["2024-03-11", "2024-03-12", "2024-03-13"]],
    ["stops when nothing follows", scheduled("FREQ=WEEKLY;INTERVAL=600;BYDAY=SU", {}, { first_run: TODAY }), 5, [TODAY]],
    ["completion-based has none", routine({ trigger: { type: "completion_based" } }), 3, []],
    ["paused has none", daily({ paused: true }), 3, []],
  ])("upcoming: %s", (_name, r, count, days) => {
    expect(upcomingOccurrences(r, count, TODAY)).toEqual(days);
  });

  it.each([
    [daily({ last_generated_at: "2024-12-28" }), 3, "12/29, 12/30, 12/31, ..."],
    [daily({ last_generated_at: "2024-12-29" }, { end_date: "2025-01-02" }), 50, "12/30, 12/31, 1/1/2025, 1/2/2025"],
    [daily({ last_generated_at: "2024-12-29" }, { end_date: "2025-01-01" }), 3, "12/30, 12/31, 1/1/2025"],
  ])("editor list %#", (r, limit, text) => {
    expect(formatUpcoming(r, "2024-12-20", limit)).toBe(text);
  });
});

describe("addOffset", () => {
  it.each([
    [1, "month", "2024-01-31", "2024-02-29"],
    [1, "month", "2023-01-31", "2023-02-28"],
    [1, "month", "2024-03-31", "2024-04-30"],
    [13, "month", "2024-01-31", "2025-02-28"],
    [-1, "month", "2024-03-31", "2024-02-29"],
    [2, "week", "2024-03-28", "2024-04-11"],
    [1, "week", "2024-10-01", "2024-10-08"],
    [1, "day", "2024-03-30", "2024-03-31"],
    [1, "day", "2024-03-09", "2024-03-10"],
    [1, "day", "2024-04-06", "2024-04-07"],
    [3, "fortnight", "2024-03-05", "2024-03-05"],
    [Number.NaN, "day", "2024-03-05", "2024-03-05"],
  ])("%s %s after %s is %s", (amount, unit, day, expected) => {
    expect(addOffset(amount, unit, parseDay(day))).toBe(expected);
  });
});

describe("describeRoutine", () => {
  const TODAY = "2024-03-06"; // a Wednesday
  const desc = (rrule: string, trigger: Record<string, unknown> = {}) => describeRoutine(scheduled(rrule, {}, trigger), TODAY);

  it.each([
    ["FREQ=DAILY", "Every day"],
    ["FREQ=DAILY;INTERVAL=3", "Every 3 days"],
    ["FREQ=WEEKLY", "Every Wednesday"],
    ["FREQ=WEEKLY;BYDAY=SU,MO,TU,WE,TH,FR,SA", "Every day"],
    ["FREQ=WEEKLY;BYDAY=FR,TH,WE,TU,MO", "Every weekday"],
    ["FREQ=WEEKLY;BYDAY=SU,SA", "Every weekend"],
    ["FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR,SA", "Every day except Sunday"],
    ["FREQ=WEEKLY;BYDAY=MO,MO", "Every Monday"],
    ["FREQ=WEEKLY;BYDAY=TH,MO", "Every Mon and Thu"],
    ["FREQ=WEEKLY;BYDAY=SU,FR,MO", "Every Mon, Fri and Sun"],
    ["FREQ=WEEKLY;BYDAY=1MO", "Every week"],
    ["FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TH", "Every 2 weeks on Mon and Thu"],
    ["FREQ=WEEKLY;INTERVAL=2;BYDAY=TU", "Every 2 weeks on Tuesday"],
    ["FREQ=WEEKLY;INTERVAL=2;BYDAY=SU,MO,TU,WE,TH,FR,SA", "Every 2 weeks on Mon, Tue, Wed, Thu, Fri, Sat and Sun"],
    ["FREQ=WEEKLY;INTERVAL=3;BYDAY=2FR", "Every 3 weeks"],
    ["FREQ=MONTHLY", "Every month on the 6th"],
    ["FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=1", "Every 2 months on the 1st"],
    ["FREQ=MONTHLY;BYMONTHDAY=2", "Every month on the 2nd"],
    ["FREQ=MONTHLY;BYMONTHDAY=3", "Every month on the 3rd"],
    ["FREQ=MONTHLY;BYMONTHDAY=11", "Every month on the 11th"],
    ["FREQ=MONTHLY;BYMONTHDAY=12", "Every month on the 12th"],
    ["FREQ=MONTHLY;BYMONTHDAY=13", "Every month on the 13th"],
    ["FREQ=MONTHLY;BYMONTHDAY=21", "Every month on the 21st"],
    ["FREQ=MONTHLY;BYMONTHDAY=22", "Every month on the 22nd"],
    ["FREQ=MONTHLY;BYMONTHDAY=-1", "Every month on the last day"],
    ["FREQ=MONTHLY;BYDAY=-1FR", "Every month on the last Friday"],
    ["FREQ=MONTHLY;INTERVAL=3;BYDAY=2TU", "Every 3 months on the 2nd Tuesday"],
    ["FREQ=MONTHLY;BYDAY=MO", "Every month"],
    ["FREQ=MONTHLY;BYMONTHDAY=1,15", "Every month"],
    ["FREQ=YEARLY", "Every March 6"],
    ["FREQ=YEARLY;BYMONTH=12;BYMONTHDAY=25", "Every December 25"],
    ["FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=-1", "Every year on the last day of February"],
    ["FREQ=YEARLY;BYMONTH=11;BYDAY=4TH", "Every year on the 4th Thursday of November"],
    ["FREQ=YEARLY;BYMONTH=5;BYDAY=-1MO", "Every year on the last Monday of May"],
    ["FREQ=YEARLY;BYMONTH=5;BYDAY=MO", "Every year"],
    ["FREQ=YEARLY;INTERVAL=2", "Every 2 years on March 6"],
    ["FREQ=YEARLY;INTERVAL=4;BYMONTH=2;BYMONTHDAY=-1", "Every 4 years on the last day of February"],
    ["FREQ=YEARLY;INTERVAL=2;BYMONTH=11;BYDAY=1TU", "Every 2 years on the 1st Tuesday of November"],
    ["FREQ=YEARLY;INTERVAL=3;BYMONTH=1,7;BYMONTHDAY=1,15", "Every 3 years"],
  ])("%s → %s", (rrule, text) => {
    expect(desc(rrule)).toBe(text);
  });

  it("uses the first run as the anchor", () => {
    expect(desc("FREQ=WEEKLY", { first_run: "2024-03-08" })).toBe("Every Friday");
  });

  it.each([
    ["completion, one week", { trigger: { type: "completion_based" } }, false, "1 week after completion"],
    ["completion, three days", { trigger: { type: "completion_based", completion_offset: { amount: 3, unit: "day" } } }, false, "3 days after completion"],
    ["completion, one month", { trigger: { type: "completion_based", completion_offset: { amount: 1, unit: "month" } } }, false, "1 month after completion"],
    ["paused", { trigger: { type: "schedule_based", rrule: "FREQ=DAILY" }, paused: true }, false, "Paused · Every day"],
    ["archived and paused", { trigger: { type: "schedule_based", rrule: "FREQ=DAILY" }, paused: true }, true, "Archived · Paused · Every day"],
    ["no trigger reads as the default weekly rule", {}, false, "Every Wednesday"],
  ])("%s", (_name, props, deleted, text) => {
    expect(describeRoutine(routine(props, deleted), TODAY)).toBe(text);
  });

  it.each([
    ["{oops", false, ""],
    ["[1]", true, "Archived"],
  ])("unparsable %s", (text, deleted, expected) => {
    expect(describeRoutine(routine(text, deleted), TODAY)).toBe(expected);
  });
});
