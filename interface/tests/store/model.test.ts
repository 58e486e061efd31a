import { describe, expect, it } from "vitest";
import {
  addDays,
  compareListOrder,
  completionMoment,
  dateTimeInZone,
  dayInZone,
  daysBetween,
  defaultProperties,
  isClosed,
  isCompleted,
  localDateTime,
  localDay,
  moveSchedule,
  newId,
  normalizeProperties,
  normalizeRoutine,
  nowIso,
  parseDay,
  parseProperties,
  readProperties,
  scheduleDay,
  stampCompletion,
  typeLabel,
} from "../../src/store/model";
import type { Item } from "../../src/store/types";

function item(type: string, props: unknown, extra: Partial<Item> = {}): Item {
  return {
    id: "i1",
    type,
    title: "t",
    properties: typeof props === "string" ? props : JSON.stringify(props),
    deleted: false,
    deleted_at: null,
    created_by: "user",
    created_at: "2024-01-01T00:00:00.000Z",
    updated_at: "2024-01-02T00:00:00.000Z",
    sort_order: null,
    ...extra,
  };
}

describe("parseProperties", () => {
  it.each([
    ["[1,2]", {}],
    ["null", {}],
    ["42", {}],
    ['"text"', {}],
    ["{not json", {}],
    ["", {}],
    ['{"status":"done","x":[1]}', { status: "done", x: [1] }],
  ])("reads %j as %j", (text, expected) => {
    expect(parseProperties({ properties: text })).toEqual(expected);
  });

  it("gives every caller its own object while readProperties shares a frozen one", () => {
    const row = item("todo", { status: "todo" });
    const a = parseProperties(row);
    a.status = "done";
    expect(parseProperties(row).status).toBe("todo");
    expect(readProperties(row)).toBe(readProperties(row));
    expect(Object.isFrozen(readProperties(row))).toBe(true);
  });
});

describe("defaultProperties", () => {
  it.each([
    ["goal", '{"status":"not_started"}'],
    ["project", '{"status":"not_started"}'],
    ["todo", '{"status":"todo","priority":"none"}'],
    ["routine", '{"trigger":{"type":"schedule_based","rrule":"FREQ=WEEKLY;INTERVAL=1"},"instance_defaults":{}}'],
  ])("%s", (type, text) => {
    expect(defaultProperties(type)).toBe(text);
    // Defaults are already in normal form.
    expect(JSON.stringify(normalizeProperties(type, JSON.parse(text)))).toBe(
      type === "routine" ? '{"trigger":{"type":"schedule_based","rrule":"FREQ=WEEKLY;INTERVAL=1"},"instance_defaults":{},"paused":false}' : text,
    );
  });
});

describe("normalizeProperties", () => {
  it.each([
    ["todo", { status: "in_progress" }, { status: "todo", priority: "none" }],
    ["todo", { status: 3, priority: "critical" }, { status: "todo", priority: "none" }],
    ["todo", { priority: "urgent", bucket: "anytime", extra: 1 }, { priority: "urgent", bucket: "anytime", extra: 1, status: "todo" }],
    ["goal", { status: "done" }, { status: "not_started" }],
    ["goal", { status: "achieved", visibility: "public" }, { status: "achieved", visibility: "public" }],
    ["project", { status: "active" }, { status: "not_started" }],
    ["project", { status: "in_progress", due_date: "2024-05-01" }, { status: "in_progress", due_date: "2024-05-01" }],
    ["project", null, { status: "not_started" }],
  ])("%s %j → %j", (type, props, expected) => {
    expect(normalizeProperties(type, props)).toEqual(expected);
  });

  it("does not touch the given object", () => {
    const props = { status: "bogus" };
    normalizeProperties("todo", props);
    expect(props).toEqual({ status: "bogus" });
  });

  it("refuses types outside the four", () => {
    expect(() => normalizeProperties("template", {})).toThrow("Unknown item type: template");
  });
});

describe("normalizeRoutine", () => {
  it.each([
    [
      "completion-based trigger without offset",
      { trigger: { type: "completion_based" } },
      '{"trigger":{"type":"completion_based","completion_offset":{"amount":1,"unit":"week"}},"instance_defaults":{},"paused":false}',
    ],
    [
      "top-level priority of the older layout",
      { default_priority: "high" },
      '{"trigger":{"type":"schedule_based","rrule":"FREQ=WEEKLY;INTERVAL=1"},"instance_defaults":{"default_priority":"high"},"paused":false}',
    ],
    [
      "priority outside the five",
      { default_priority: "critical" },
      '{"trigger":{"type":"schedule_based","rrule":"FREQ=WEEKLY;INTERVAL=1"},"instance_defaults":{},"paused":false}',
    ],
    [
      "nested priority wins over top-level",
      { instance_defaults: { default_priority: "low" }, default_priority: "high" },
      '{"trigger":{"type":"schedule_based","rrule":"FREQ=WEEKLY;INTERVAL=1"},"instance_defaults":{"default_priority":"low"},"paused":false}',
    ],
    [
      "known keys in their order, unknown and non-text dropped",
      {
        paused: true,
        last_completed_at: "2024-02-02",
        last_generated_at: 5,
        junk: 1,
        trigger: { end_date: "2025-01-01", type: "schedule_based", first_run: "2024-01-01", extra: 2 },
        description: "notes",
      },
      '{"description":"notes","trigger":{"type":"schedule_based","rrule":"FREQ=WEEKLY;INTERVAL=1","first_run":"2024-01-01","end_date":"2025-01-01"},"instance_defaults":{},"last_completed_at":"2024-02-02","paused":true}',
    ],
    [
      "unknown trigger type and truthy non-boolean pause",
      { trigger: { type: "hourly", rrule: "FREQ=DAILY" }, paused: "yes" },
      '{"trigger":{"type":"schedule_based","rrule":"FREQ=WEEKLY;INTERVAL=1"},"instance_defaults":{},"paused":false}',
    ],
    [
      "half-written offset is completed from the default",
      { trigger: { type: "completion_based", completion_offset: { amount: 3 } } },
      '{"trigger":{"type":"completion_based","completion_offset":{"amount":3,"unit":"week"}},"instance_defaults":{},"paused":false}',
    ],
  ])("%s", (_name, props, text) => {
    expect(JSON.stringify(normalizeRoutine(props))).toBe(text);
    expect(JSON.stringify(normalizeProperties("routine", props))).toBe(text);
  });
});

describe("stampCompletion", () => {
  const T1 = "2024-03-01T10:00:00.000Z";
  const T2 = "2024-03-05T10:00:00.000Z";

  it("stamps on completion, keeps the first moment, clears on reopening", () => {
    const done = stampCompletion("todo", { status: "todo" }, { status: "done" }, T1);
    expect(done.completed_at).toBe(T1);
    const again = stampCompletion("todo", done, { status: "done" }, T2);
    expect(again.completed_at).toBe(T1);
    const reopened = stampCompletion("todo", again, { status: "todo", completed_at: T1 }, T2);
    expect(reopened).not.toHaveProperty("completed_at");
  });

  it.each([
    ["goal achieved", "goal", undefined, { status: "achieved" }, T2],
    ["project done, given moment kept", "project", undefined, { status: "done", completed_at: T1 }, T1],
    ["unparsable given moment replaced by previous", "todo", { status: "done", completed_at: T1 }, { status: "done", completed_at: "soon" }, T1],
    ["previous moment ignored when previous was not done", "todo", { status: "todo", completed_at: T1 }, { status: "done" }, T2],
    ["previous unparsable moment ignored", "todo", { status: "done", completed_at: "x" }, { status: "done" }, T2],
    ["goal done is not a goal's done status", "goal", undefined, { status: "done", completed_at: T1 }, undefined],
    ["cancelled clears", "todo", { status: "done", completed_at: T1 }, { status: "cancelled", completed_at: T1 }, undefined],
    ["routines never carry it", "routine", undefined, { completed_at: T1 }, undefined],
  ])("%s", (_name, type, previous, next, expected) => {
    const out = stampCompletion(type, previous, next, T2);
    expect(out.completed_at).toBe(expected);
  });
});

describe("completion and closure", () => {
  it.each([
    // type, status, deleted, completed, closed
    ["todo", "done", false, true, false],
    ["todo", "cancelled", false, false, true],
    ["todo", "todo", true, false, true],
    ["project", "done", false, true, false],
    ["project", "cancelled", false, false, true],
    ["goal", "achieved", false, true, false],
    ["goal", "abandoned", false, false, true],
    ["goal", "done", false, false, false],
    ["routine", "done", false, false, false],
    ["routine", undefined, true, false, true],
  ] as const)("%s %s deleted=%s", (type, status, deleted, completed, closed) => {
    const row = item(type, { status }, { deleted });
    expect(isCompleted(row)).toBe(completed);
    expect(isClosed(row)).toBe(closed);
  });

  it.each([
    [{ completed_at: "2024-05-01T00:00:00.000Z" }, "2024-05-01T00:00:00.000Z"],
    [{ completed_at: "not a date" }, "2024-01-02T00:00:00.000Z"],
    [{ completed_at: 17 }, "2024-01-02T00:00:00.000Z"],
    [{}, "2024-01-02T00:00:00.000Z"],
  ])("completion moment of %j", (props, expected) => {
    expect(completionMoment(item("todo", props))).toBe(expected);
  });
});

describe("labels and order", () => {
  it.each([
    ["todo", "To-Do"],
    ["project", "Project"],
    ["goal", "Goal"],
    ["routine", "Routine"],
    ["template", "template"],
  ])("typeLabel(%s)", (type, label) => expect(typeLabel(type)).toBe(label));

  it("orders by position with none last, then by creation", () => {
    const rows = [
      { id: "a", sort_order: null, created_at: "2024-01-01T00:00:00.000Z" },
      { id: "b", sort_order: 2000, created_at: "2024-01-03T00:00:00.000Z" },
      { id: "c", sort_order: 2000, created_at: "2024-01-02T00:00:00.000Z" },
      { id: "d", sort_order: -1000, created_at: "2024-01-09T00:00:00.000Z" },
      { id: "e", sort_order: 9_999_999, created_at: "2023-12-31T00:00:00.000Z" },
    ];
    expect([...rows].sort(compareListOrder).map((r) => r.id)).toEqual(["d", "c", "b", "e", "a"]);
  });
});

describe("schedules", () => {
  it.each([
    [undefined, undefined],
    [{ kind: "floating" }, undefined],
    [{ kind: "dated", date: "2024-04-05" }, "2024-04-05"],
    [{ kind: "scheduled", start: "2024-04-05T09:00:00", end: "2024-04-05T10:00:00" }, "2024-04-05"],
    [{ kind: "scheduled", start: "2024-04-05", end: "2024-04-05" }, "2024-04-05"],
    [{ kind: "dated" }, undefined],
    ["2024-04-05", undefined],
  ])("scheduleDay(%j) = %s", (schedule, day) => {
    expect(scheduleDay(schedule)).toBe(day);
  });

  it.each([
    ["absent", undefined, "2024-04-05", { kind: "dated", date: "2024-04-05" }],
    ["floating", { kind: "floating" }, "2024-04-05", { kind: "dated", date: "2024-04-05" }],
    ["dated", { kind: "dated", date: "2024-01-01" }, "2024-04-05", { kind: "dated", date: "2024-04-05" }],
    [
      "overnight block over the spring-forward night (Europe)",
      { kind: "scheduled", start: "2024-03-30T22:00:00", end: "2024-03-31T01:00:00" },
      "2024-04-05",
      { kind: "scheduled", start: "2024-04-05T22:00:00", end: "2024-04-06T01:00:00" },
    ],
    [
      "overnight block onto the spring-forward night (US)",
      { kind: "scheduled", start: "2024-04-05T22:00:00", end: "2024-04-06T01:00:00" },
      "2024-03-09",
      { kind: "scheduled", start: "2024-03-09T22:00:00", end: "2024-03-10T01:00:00" },
    ],
    [
      "overnight block onto the fall-back night (Lord Howe)",
      { kind: "scheduled", start: "2024-01-01T23:30:00", end: "2024-01-02T02:30:00" },
      "2024-04-06",
      { kind: "scheduled", start: "2024-04-06T23:30:00", end: "2024-04-07T02:30:00" },
    ],
    [
      "three-day block keeps its span",
      { kind: "scheduled", start: "2024-10-05T08:00:00", end: "2024-10-08T09:15:00" },
      "2024-12-30",
      { kind: "scheduled", start: "2024-12-30T08:00:00", end: "2025-01-02T09:15:00" },
    ],
    [
      "start without time counts as midnight, end without time takes the start time",
      { kind: "scheduled", start: "2024-02-01", end: "2024-02-02" },
      "2024-02-28",
      { kind: "scheduled", start: "2024-02-28T00:00:00", end: "2024-02-29T00:00:00" },
    ],
    [
      "end missing entirely",
      { kind: "scheduled", start: "2024-02-01T07:30:00" },
      "2024-02-03",
      { kind: "scheduled", start: "2024-02-03T07:30:00", end: "2024-02-03T07:30:00" },
    ],
  ])("moveSchedule: %s", (_name, schedule, day, expected) => {
    expect(moveSchedule(schedule, day)).toEqual(expected);
  });
});

describe("days", () => {
  it.each([
    ["2024-01-31", 1, "2024-02-01"],
    ["2024-02-28", 1, "2024-02-29"],
    ["2023-02-28", 1, "2023-03-01"],
    ["2024-12-31", 1, "2025-01-01"],
    ["2024-03-01", -1, "2024-02-29"],
    // Daylight-saving nights in New York, Berlin and Lord Howe, both directions.
    ["2024-03-09", 1, "2024-03-10"],
    ["2024-03-10", 1, "2024-03-11"],
    ["2024-11-03", 1, "2024-11-04"],
    ["2024-03-30", 2, "2024-04-01"],
    ["2024-10-27", -1, "2024-10-26"],
    ["2024-04-06", 1, "2024-04-07"],
    ["2024-10-06", 1, "2024-10-07"],
    ["2024-01-01", 366, "2025-01-01"],
    ["0099-12-31", 1, "0100-01-01"],
    ["not a day", 3, "not a day"],
  ])("addDays(%s, %i) = %s", (day, n, expected) => {
    expect(addDays(day, n)).toBe(expected);
  });

  it.each(["2024-03-10", "2024-03-31", "2024-04-07", "2024-10-06", "2024-10-27", "2024-11-03", "2024-01-01"])(
    "parseDay(%s) stays on that day at noon",
    (day) => {
      const date = parseDay(day);
      expect(localDay(date)).toBe(day);
      expect(date.getHours()).toBe(12);
    },
  );

  it.each([
    ["2024-03-09", "2024-03-11", 2],
    ["2024-03-30", "2024-04-01", 2],
    ["2024-04-06", "2024-04-08", 2],
    ["2024-10-05", "2024-10-07", 2],
    ["2024-11-04", "2024-11-02", -2],
    ["2024-01-01", "2025-01-01", 366],
    ["2024-05-05", "2024-05-05", 0],
  ])("daysBetween(%s, %s) = %i", (from, to, n) => {
    expect(daysBetween(from, to)).toBe(n);
  });

  it("formats local days and date-times with padded fields", () => {
    const date = new Date(2024, 0, 5, 7, 8, 9);
    expect(localDay(date)).toBe("2024-01-05");
    expect(localDateTime(date)).toBe("2024-01-05T07:08:09");
  });
});

describe("zones", () => {
  it.each([
    ["2024-01-01T04:59:59.000Z", "America/New_York", "2023-12-31T23:59:59"],
    ["2024-01-01T05:00:00.000Z", "America/New_York", "2024-01-01T00:00:00"],
    ["2024-03-31T01:00:00.000Z", "Europe/Berlin", "2024-03-31T03:00:00"],
    ["2024-03-31T00:59:59.000Z", "Europe/Berlin", "2024-03-31T01:59:59"],
    ["2024-04-06T14:59:59.000Z", "Australia/Lord_Howe", "2024-04-07T01:59:59"],
    ["2024-04-06T15:00:00.000Z", "Australia/Lord_Howe", "2024-04-07T01:30:00"],
    ["2024-06-30T23:30:00.000Z", "UTC", "2024-06-30T23:30:00"],
  ])("%s in %s is %s", (moment, zone, wall) => {
    const date = new Date(moment);
    expect(dateTimeInZone(date, zone)).toBe(wall);
    expect(dayInZone(date, zone)).toBe(wall.slice(0, 10));
  });

  it.each(["Mars/Olympus", "", null, undefined])("falls back to the local zone for %j", (zone) => {
    const date = new Date("2024-07-01T12:00:00.000Z");
    expect(dayInZone(date, zone)).toBe(localDay(date));
    expect(dateTimeInZone(date, zone)).toBe(localDateTime(date));
  });
});

describe("identifiers and moments", () => {
  it("makes distinct lowercase version-4 UUIDs, also across refills of the random pool", () => {
    const ids = new Set(Array.from({ length: 600 }, newId));
    expect(ids.size).toBe(600);
    for (const id of ids) expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });

  it("writes moments in UTC with milliseconds", () => {
    expect(nowIso()).toMatch(/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/);
  });
});
