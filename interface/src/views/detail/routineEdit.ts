// The routine editor's changes, each a function from the routine's normal
// form to the next one. Only the part the user touched changes; the rest of
// the rule is written back as it was.

import { normalizeRoutine } from "../../store/model";
import { anchorRecurrence, formatRecurrence, parseRecurrence, ruleForFrequency, WEEKDAYS, type ByDay, type Frequency, type Recurrence, type Weekday } from "../../store/recurrence";
import { DEFAULT_COMPLETION_OFFSET, type Day, type OffsetUnit, type RoutineProperties, type ScheduleTrigger } from "../../store/types";

export type Repeat = Frequency | "COMPLETION";

export const REPEAT_LABELS: Record<Repeat, string> = {
  DAILY: "Daily",
  WEEKLY: "Weekly",
  MONTHLY: "Monthly",
  YEARLY: "Yearly",
  COMPLETION: "On completion",
};

export function repeatOf(props: RoutineProperties): Repeat {
  return props.trigger.type === "completion_based" ? "COMPLETION" : parseRecurrence(props.trigger.rrule).freq;
}

/** The rule as it runs: what the text leaves open is filled from the first run (today when none). */
export function ruleShown(props: RoutineProperties, today: Day): Recurrence | null {
  if (props.trigger.type !== "schedule_based") return null;
  return anchorRecurrence(parseRecurrence(props.trigger.rrule), props.trigger.first_run ?? today);
}

const scheduleTrigger = (props: RoutineProperties): ScheduleTrigger | null => (props.trigger.type === "schedule_based" ? props.trigger : null);

function withTrigger(props: RoutineProperties, trigger: RoutineProperties["trigger"]): RoutineProperties {
  return normalizeRoutine({ ...props, trigger });
}

/**
 * Picking a frequency writes that frequency's rule anchored on today, every
 * one of it; the first run and end date stay. "On completion" starts at one
 * week after completion.
 */
export function chooseRepeat(props: RoutineProperties, repeat: Repeat, today: Day): RoutineProperties {
  if (repeat === repeatOf(props)) return props;
  const kept = scheduleTrigger(props);
  if (repeat === "COMPLETION") return withTrigger(props, { type: "completion_based", completion_offset: { ...DEFAULT_COMPLETION_OFFSET } });
  const trigger: ScheduleTrigger = { type: "schedule_based", rrule: ruleForFrequency(repeat, today) };
  if (kept?.first_run !== undefined) trigger.first_run = kept.first_run;
  if (kept?.end_date !== undefined) trigger.end_date = kept.end_date;
  return withTrigger(props, trigger);
}

/** Changes the written rule; a completion-based routine has none and stays as it is. */
function editRule(props: RoutineProperties, change: (rule: Recurrence) => Recurrence): RoutineProperties {
  const trigger = scheduleTrigger(props);
  if (!trigger) return props;
  return withTrigger(props, { ...trigger, rrule: formatRecurrence(change(parseRecurrence(trigger.rrule))) });
}

export const MAX_INTERVAL = 999;

export function setInterval(props: RoutineProperties, n: number): RoutineProperties {
  const interval = Math.min(MAX_INTERVAL, Math.max(1, Math.trunc(n)));
  if (props.trigger.type === "completion_based") {
    return withTrigger(props, { ...props.trigger, completion_offset: { ...props.trigger.completion_offset, amount: interval } });
  }
  return editRule(props, (r) => ({ ...r, interval }));
}

export function setOffsetUnit(props: RoutineProperties, unit: OffsetUnit): RoutineProperties {
  if (props.trigger.type !== "completion_based") return props;
  return withTrigger(props, { ...props.trigger, completion_offset: { ...props.trigger.completion_offset, unit } });
}

const MONDAY_FIRST: Weekday[] = ["MO", "TU", "WE", "TH", "FR", "SA", "SU"];

/** Weekly "And on": turns one weekday on or off; the days shown (the first run's when none are written) are the base. */
export function toggleWeekday(props: RoutineProperties, day: Weekday, today: Day): RoutineProperties {
  const shown = ruleShown(props, today);
  if (!shown) return props;
  const on = new Set(shown.byday.map((d) => d.weekday));
  if (on.has(day)) on.delete(day);
  else on.add(day);
  const byday: ByDay[] = MONDAY_FIRST.filter((d) => on.has(d)).map((weekday) => ({ weekday }));
  return editRule(props, (r) => ({ ...r, byday }));
}

/** Monthly and yearly "On the": a day of the month (-1 the last), or the n-th weekday (-1 the last). */
export type DayChoice = { kind: "day"; day: number } | { kind: "weekday"; ordinal: number; weekday: Weekday };

export function dayChoiceOf(rule: Recurrence): DayChoice | null {
  const ordinal = rule.byday.find((d) => d.ordinal !== undefined);
  if (rule.bymonthday.length > 0) return { kind: "day", day: rule.bymonthday[0] };
  if (ordinal) return { kind: "weekday", ordinal: ordinal.ordinal as number, weekday: ordinal.weekday };
  return null;
}

export function setDayChoice(props: RoutineProperties, choice: DayChoice): RoutineProperties {
  return editRule(props, (r) =>
    choice.kind === "day" ? { ...r, bymonthday: [choice.day], byday: [] } : { ...r, bymonthday: [], byday: [{ ordinal: choice.ordinal, weekday: choice.weekday }] },
  );
}

export function setMonth(props: RoutineProperties, month: number): RoutineProperties {
  return editRule(props, (r) => ({ ...r, bymonth: [month] }));
}

export function setTriggerDay(props: RoutineProperties, key: "first_run" | "end_date", day: Day | null): RoutineProperties {
  const trigger = scheduleTrigger(props);
  if (!trigger) return props;
  const next: ScheduleTrigger = { ...trigger };
  if (day === null) delete next[key];
  else next[key] = day;
  return withTrigger(props, next);
}

export function setPaused(props: RoutineProperties, paused: boolean): RoutineProperties {
  return normalizeRoutine({ ...props, paused });
}

export function setDefaultPriority(props: RoutineProperties, priority: string): RoutineProperties {
  return normalizeRoutine({ ...props, instance_defaults: priority === "none" ? {} : { default_priority: priority } });
}

export { WEEKDAYS };
