import { describe, expect, it } from "vitest";
import { normalizeRoutine } from "../../src/store/model";
import type { RoutineProperties } from "../../src/store/types";
import {
  chooseRepeat,
  dayChoiceOf,
  repeatOf,
  ruleShown,
  setDayChoice,
  setDefaultPriority,
  setInterval,
  setMonth,
  setOffsetUnit,
  setPaused,
  setTriggerDay,
  toggleWeekday,
  type Repeat,
} from "../../src/views/detail/routineEdit";
import { matchRows } from "../../src/views/detail/FindOrCreate";
import { addOffer } from "../../src/views/detail/RelatedSection";
import { relatedGroups } from "../../src/views/detail/data";
import { itemRow } from "../store/helpers";

const TODAY = "2024-05-08"; // a Wednesday
const routine = (rrule: string, extra: Record<string, unknown> = {}): RoutineProperties =>
  normalizeRoutine({ trigger: { type: "schedule_based", rrule, first_run: "2024-01-03", ...extra }, last_generated_at: "2024-05-01", paused: false });
const rruleOf = (p: RoutineProperties) => (p.trigger.type === "schedule_based" ? p.trigger.rrule : null);

describe("the routine editor reads and writes every form of rule", () => {
  it.each([
    ["FREQ=DAILY;INTERVAL=3", "DAILY", null],
    ["FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TH", "WEEKLY", null],
    ["FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=15", "MONTHLY", { kind: "day", day: 15 }],
    ["FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=-1", "MONTHLY", { kind: "day", day: -1 }],
    ["FREQ=MONTHLY;INTERVAL=2;BYDAY=-1FR", "MONTHLY", { kind: "weekday", ordinal: -1, weekday: "FR" }],
    ["FREQ=YEARLY;INTERVAL=1;BYMONTHDAY=3;BYMONTH=1", "YEARLY", { kind: "day", day: 3 }],
    ["FREQ=YEARLY;INTERVAL=1;BYDAY=2SU;BYMONTH=5", "YEARLY", { kind: "weekday", ordinal: 2, weekday: "SU" }],
  ] as const)("%s", (rrule, freq, choice) => {
    const props = routine(rrule);
    expect(repeatOf(props)).toBe(freq);
    const rule = ruleShown(props, TODAY);
    expect(rule).not.toBeNull();
    if (!rule) return;
    expect(dayChoiceOf(rule)).toEqual(choice);
    // Writing back what is shown leaves the rule as it was.
    expect(rruleOf(setInterval(props, rule.interval))).toBe(rrule);
    if (choice) expect(rruleOf(setDayChoice(props, choice))).toBe(rrule);
    if (freq === "YEARLY") expect(rruleOf(setMonth(props, rule.bymonth[0]))).toBe(rrule);
    // Only the changed part moves; the rest of the routine stays.
    const changed = setInterval(props, 4);
    expect(rruleOf(changed)).toBe(rrule.replace(/INTERVAL=\d+/, "INTERVAL=4"));
    expect(changed).toMatchObject({ last_generated_at: "2024-05-01", paused: false, trigger: { first_run: "2024-01-03" } });
  });

  it("a rule that leaves the day open shows the first run's day", () => {
    expect(dayChoiceOf(ruleShown(routine("FREQ=MONTHLY;INTERVAL=1"), TODAY)!)).toEqual({ kind: "day", day: 3 });
    expect(ruleShown(routine("FREQ=WEEKLY;INTERVAL=1"), TODAY)!.byday).toEqual([{ weekday: "WE" }]);
    expect(ruleShown(routine("FREQ=WEEKLY;INTERVAL=1", { first_run: undefined }), TODAY)!.byday).toEqual([{ weekday: "WE" }]);
  });

  it("a weekly routine on Monday and Thursday is made by toggling from the first run's day", () => {
    let props = routine("FREQ=WEEKLY;INTERVAL=1");
    props = toggleWeekday(props, "MO", TODAY);
    expect(rruleOf(props)).toBe("FREQ=WEEKLY;INTERVAL=1;BYDAY=MO,WE");
    props = toggleWeekday(toggleWeekday(props, "WE", TODAY), "TH", TODAY);
    expect(rruleOf(props)).toBe("FREQ=WEEKLY;INTERVAL=1;BYDAY=MO,TH");
  });

  it.each(["DAILY", "WEEKLY", "MONTHLY", "YEARLY"] as const)("picking %s writes that rule anchored on today and keeps the first run and end", (freq) => {
    const props = chooseRepeat(routine("FREQ=DAILY;INTERVAL=5", { end_date: "2030-01-01" }), freq as Repeat, TODAY);
    const expected = {
      DAILY: "FREQ=DAILY;INTERVAL=5",
      WEEKLY: "FREQ=WEEKLY;INTERVAL=1;BYDAY=WE",
      MONTHLY: "FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=8",
      YEARLY: "FREQ=YEARLY;INTERVAL=1;BYMONTHDAY=8;BYMONTH=5",
    }[freq];
    expect(rruleOf(props)).toBe(expected);
    expect(props.trigger).toMatchObject({ first_run: "2024-01-03", end_date: "2030-01-01" });
    expect(repeatOf(props)).toBe(freq);
  });

  it("round-trips through completion and back", () => {
    let props = chooseRepeat(routine("FREQ=DAILY;INTERVAL=1"), "COMPLETION", TODAY);
    expect(props.trigger).toEqual({ type: "completion_based", completion_offset: { amount: 1, unit: "week" } });
    expect(repeatOf(props)).toBe("COMPLETION");
    props = setOffsetUnit(setInterval(props, 3), "month");
    expect(props.trigger).toEqual({ type: "completion_based", completion_offset: { amount: 3, unit: "month" } });
    // A completion-based routine has no rule to edit.
    expect(setDayChoice(props, { kind: "day", day: 2 })).toBe(props);
    props = chooseRepeat(props, "WEEKLY", TODAY);
    expect(props.trigger).toEqual({ type: "schedule_based", rrule: "FREQ=WEEKLY;INTERVAL=1;BYDAY=WE" });
  });

  it("first run, end, pause, priority and intervals out of range", () => {
    let props = setTriggerDay(routine("FREQ=DAILY;INTERVAL=1"), "end_date", "2025-01-01");
    expect(props.trigger).toMatchObject({ end_date: "2025-01-01" });
    props = setTriggerDay(props, "first_run", null);
    expect(props.trigger).not.toHaveProperty("first_run");
    expect(setPaused(props, true).paused).toBe(true);
    expect(setDefaultPriority(props, "high").instance_defaults).toEqual({ default_priority: "high" });
    expect(setDefaultPriority(setDefaultPriority(props, "high"), "none").instance_defaults).toEqual({});
    expect(rruleOf(setInterval(props, 0))).toBe("FREQ=DAILY;INTERVAL=1");
    expect(rruleOf(setInterval(props, 5000))).toBe("FREQ=DAILY;INTERVAL=999");
  });
});

describe("pickers and related rows", () => {
  const rows = [{ name: "Home" }, { name: "homework" }, { name: "Work" }];
  it.each([
    ["home", ["Home", "homework"], null],
    ["HOM", ["Home", "homework"], "HOM"],
    ["  garden ", [], "garden"],
    ["", ["Home", "homework", "Work"], null],
    ["ork", ["homework", "Work"], "ork"],
  ])("%j lists %j and offers to create %j", (text, names, create) => {
    const m = matchRows(rows, (r) => r.name, text);
    expect(m.rows.map((r) => r.name)).toEqual(names);
    expect(m.create).toBe(create);
  });

  it("each type offers its own link, and lists its relations under their headings", () => {
    expect(addOffer("goal")).toEqual({ label: "Add to project", type: "project", openIsParent: true });
    expect(addOffer("project")).toEqual({ label: "Add to goal", type: "goal", openIsParent: false });
    expect(addOffer("todo")).toEqual({ label: "Add to project", type: "project", openIsParent: false });
    expect(addOffer("routine")).toBeNull();
    const goal = itemRow("g", "goal", {});
    const project = itemRow("p", "project", {});
    const todo = itemRow("t", "todo", {});
    expect(relatedGroups(project, [goal], [todo]).map((g) => [g.heading, g.rows.map((r) => r.id)])).toEqual([
      ["Goals", ["g"]],
      ["Related", ["t"]],
    ]);
    expect(relatedGroups(goal, [], [project]).map((g) => g.heading)).toEqual(["Projects"]);
    expect(relatedGroups(todo, [project], []).map((g) => g.heading)).toEqual(["Projects"]);
  });
});
