// A routine's trigger: how often, on which days, from when, paused or not,
// with the days it gives.

import { useId } from "react";
import { normalizeRoutine, parseDay, parseProperties, today as todayOf } from "../../store/model";
import { addOffset, describeRoutine, formatUpcoming, nextDueOccurrence, type Weekday } from "../../store/recurrence";
import type { Item, OffsetUnit, RoutineProperties } from "../../store/types";
import { dayHint } from "../lists/labels";
import { MONTHS } from "../lists/pageRows";
import { DayField, FieldRow, Section, Switch, TypedField } from "./fields";
import { editProperties } from "./edit";
import { PRIORITY_LABELS, SelectField } from "./TodoSection";
import {
  MAX_INTERVAL,
  REPEAT_LABELS,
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
  type DayChoice,
  type Repeat,
} from "./routineEdit";

const WEEKDAY_BUTTONS: [Weekday, string, string][] = [
  ["MO", "M", "Monday"],
  ["TU", "T", "Tuesday"],
  ["WE", "W", "Wednesday"],
  ["TH", "T", "Thursday"],
  ["FR", "F", "Friday"],
  ["SA", "S", "Saturday"],
  ["SU", "S", "Sunday"],
];
const UNIT_WORDS: Record<string, [string, string]> = {
  DAILY: ["day", "days"],
  WEEKLY: ["week", "weeks"],
  MONTHLY: ["month", "months"],
  YEARLY: ["year", "years"],
};
const ORDINAL_WORDS: [number, string][] = [
  [1, "First"],
  [2, "Second"],
  [3, "Third"],
  [4, "Fourth"],
  [-1, "Last"],
];

function ordinal(n: number): string {
  const tail = n % 100 >= 11 && n % 100 <= 13 ? "th" : ({ 1: "st", 2: "nd", 3: "rd" } as Record<number, string>)[n % 10] ?? "th";
  return n + tail;
}

/** "On the" entries: days of the month, then the n-th weekday. */
function dayChoiceValue(choice: DayChoice | null): string {
  if (!choice) return "";
  return choice.kind === "day" ? `d${choice.day}` : `o${choice.ordinal}`;
}

export function RoutineSection({ item }: { item: Item }) {
  const props = normalizeRoutine(parseProperties(item));
  const today = todayOf();
  const edit = (change: (p: RoutineProperties) => RoutineProperties) => void editProperties(item.id, (p) => ({ ...change(normalizeRoutine(p)) }));
  const repeat = repeatOf(props);
  const rule = ruleShown(props, today);
  const summary = describeRoutine(item, today);
  const repeatId = useId();
  const unitId = useId();
  const trigger = props.trigger;
  const interval = trigger.type === "completion_based" ? trigger.completion_offset.amount : (rule?.interval ?? 1);
  const next = nextDueOccurrence(item, today);
  const upcoming = rule && !props.paused && !item.deleted ? formatUpcoming(item, today) : "";
  const choice = rule ? dayChoiceOf(rule) : null;

  return (
    <Section title="Trigger" className="routine">
      {summary && <p className="routine-summary">{summary}</p>}
      <FieldRow label="Repeat" htmlFor={repeatId}>
        <select id={repeatId} className="field-select" value={repeat} onChange={(e) => {
            const choice = e.target.value as Repeat;
            edit((p) => chooseRepeat(p, choice, today));
          }}>
          {(Object.keys(REPEAT_LABELS) as Repeat[]).map((r) => (
            <option key={r} value={r}>
              {REPEAT_LABELS[r]}
            </option>
          ))}
        </select>
      </FieldRow>
      <FieldRow label="Every">
        <TypedField<number>
          label="Every"
          value={interval}
          format={String}
          parse={(text) => (/^\s*\d{1,3}\s*$/.test(text) && Number(text) >= 1 ? { ok: true, value: Number(text) } : { ok: false, hint: `Type a whole number from 1 to ${MAX_INTERVAL}` })}
          onCommit={(n) => n !== null && edit((p) => setInterval(p, n))}
          className="interval"
        />
        {trigger.type === "completion_based" ? (
          <>
            <select
              aria-label="Unit"
              id={unitId}
              className="field-select unit-select"
              value={trigger.completion_offset.unit}
              onChange={(e) => {
                const unit = e.target.value as OffsetUnit;
                edit((p) => setOffsetUnit(p, unit));
              }}
            >
              <option value="day">{interval === 1 ? "day" : "days"}</option>
              <option value="week">{interval === 1 ? "week" : "weeks"}</option>
              <option value="month">{interval === 1 ? "month" : "months"}</option>
            </select>
            <span className="unit">after completion</span>
          </>
        ) : (
          <span className="unit">{UNIT_WORDS[repeat]?.[interval === 1 ? 0 : 1]}</span>
        )}
      </FieldRow>
      {rule && repeat === "WEEKLY" && (
        <FieldRow label="And on">
          <div className="weekday-toggles" role="group" aria-label="And on">
            {WEEKDAY_BUTTONS.map(([code, letter, name]) => {
              const on = rule.byday.some((d) => d.weekday === code);
              return (
                <button key={code} type="button" aria-pressed={on} aria-label={name} title={name} className={on ? "on" : ""} onClick={() => edit((p) => toggleWeekday(p, code, today))}>
                  {letter}
                </button>
              );
            })}
          </div>
        </FieldRow>
      )}
      {rule && (repeat === "MONTHLY" || repeat === "YEARLY") && (
        <FieldRow label="On the" className="on-the">
          <select
            aria-label="On the"
            className="field-select"
            value={dayChoiceValue(choice)}
            onChange={(e) => {
              const v = e.target.value;
              const n = Number(v.slice(1));
              const weekday = choice?.kind === "weekday" ? choice.weekday : "MO";
              edit((p) => setDayChoice(p, v[0] === "d" ? { kind: "day", day: n } : { kind: "weekday", ordinal: n, weekday }));
            }}
          >
            {choice === null && <option value="">—</option>}
            {Array.from({ length: 31 }, (_, i) => (
              <option key={i} value={`d${i + 1}`}>
                {ordinal(i + 1)}
              </option>
            ))}
            <option value="d-1">Last day</option>
            {ORDINAL_WORDS.map(([n, word]) => (
              <option key={n} value={`o${n}`}>
                {word}
              </option>
            ))}
          </select>
          {choice?.kind === "weekday" && (
            <select
              aria-label="Weekday"
              className="field-select"
              value={choice.weekday}
              onChange={(e) => {
                const weekday = e.target.value as Weekday;
                edit((p) => setDayChoice(p, { ...choice, weekday }));
              }}
            >
              {WEEKDAY_BUTTONS.map(([code, , name]) => (
                <option key={code} value={code}>
                  {name}
                </option>
              ))}
            </select>
          )}
          {repeat === "YEARLY" && (
            <select aria-label="Month" className="field-select" value={rule.bymonth[0] ?? 1} onChange={(e) => {
                const month = Number(e.target.value);
                edit((p) => setMonth(p, month));
              }}>
              {MONTHS.map((m, i) => (
                <option key={m} value={i + 1}>
                  {"of " + m}
                </option>
              ))}
            </select>
          )}
        </FieldRow>
      )}
      {trigger.type === "schedule_based" && (
        <>
          <FieldRow label="First run">
            <DayField label="First run" value={trigger.first_run ?? null} onCommit={(d) => edit((p) => setTriggerDay(p, "first_run", d))} />
          </FieldRow>
          <FieldRow label="Ends">
            <DayField
              label="Ends"
              value={trigger.end_date ?? null}
              min={trigger.first_run}
              minHint="The end can't be before the first run"
              onCommit={(d) => edit((p) => setTriggerDay(p, "end_date", d))}
            />
          </FieldRow>
        </>
      )}
      <SelectField
        label="Priority"
        value={props.instance_defaults.default_priority ?? "none"}
        options={PRIORITY_LABELS}
        onChange={(v) => edit((p) => setDefaultPriority(p, v))}
      />
      <FieldRow label="Paused">
        <Switch label="Paused" checked={props.paused} onChange={(on) => edit((p) => setPaused(p, on))} />
      </FieldRow>
      <div className="routine-dates">
        <p>{"Last: " + (props.last_generated_at ? dayHint(props.last_generated_at.slice(0, 10), today) : "None")}</p>
        <p>{"Next: " + (next ? dayHint(next, today) : "None")}</p>
        {trigger.type === "completion_based" && !props.paused && (
          <p>{"If completed today → " + dayHint(addOffset(trigger.completion_offset.amount, trigger.completion_offset.unit, parseDay(today)), today)}</p>
        )}
        {upcoming && (
          <p className="upcoming">
            <span className="upcoming-label">Upcoming</span>
            <span aria-label="Upcoming">{upcoming}</span>
          </p>
        )}
      </div>
    </Section>
  );
}
