// A to-do's status, priority, schedule and deadline.

import { useId } from "react";
import { moveSchedule, readProperties, scheduleDay, today as todayOf } from "../../store/model";
import type { Item } from "../../store/types";
import { DayField, FieldRow, Section, Switch, TimeField, TypedField } from "./fields";
import { editProperties, setProperty, withKey } from "./edit";
import {
  addMinutes,
  blockParts,
  isBlock,
  joinDuration,
  splitDuration,
  timeOff,
  timeOn,
  withDuration,
  withEnd,
  withStart,
  type DurationParts,
  type Typed,
  type WallTime,
} from "./schedule";

export const TODO_STATUS_LABELS: Record<string, string> = { todo: "To Do", done: "Done", cancelled: "Cancelled" };
export const PRIORITY_LABELS: Record<string, string> = { none: "None", low: "Low", medium: "Medium", high: "High", urgent: "Urgent" };

export function SelectField({ label, value, options, onChange }: { label: string; value: string; options: Record<string, string>; onChange: (value: string) => void }) {
  const id = useId();
  return (
    <FieldRow label={label} htmlFor={id}>
      <select id={id} className="field-select" value={value} onChange={(e) => onChange(e.target.value)}>
        {!(value in options) && <option value={value}>{value}</option>}
        {Object.entries(options).map(([key, text]) => (
          <option key={key} value={key}>
            {text}
          </option>
        ))}
      </select>
    </FieldRow>
  );
}

const writeSchedule = (id: string, schedule: unknown) => editProperties(id, (p) => withKey(p, "schedule", schedule));

export function TodoSection({ item }: { item: Item }) {
  const props = readProperties(item);
  const status = typeof props.status === "string" ? props.status : "todo";
  const priority = typeof props.priority === "string" ? props.priority : "none";
  const due = typeof props.due_date === "string" && props.due_date ? props.due_date : null;
  const open = status !== "done" && status !== "cancelled";
  const today = todayOf();
  return (
    <>
      <Section className="compact">
        <SelectField label="Status" value={status} options={TODO_STATUS_LABELS} onChange={(v) => void setProperty(item, "status", v)} />
        <SelectField label="Priority" value={priority} options={PRIORITY_LABELS} onChange={(v) => void setProperty(item, "priority", v)} />
      </Section>
      <Section title="Schedule">
        <ScheduleFields item={item} open={open} today={today} />
        <FieldRow label="Deadline">
          <DayField label="Deadline" value={due} onCommit={(d) => void setProperty(item, "due_date", d ?? undefined)} />
        </FieldRow>
      </Section>
    </>
  );
}

function ScheduleFields({ item, open, today }: { item: Item; open: boolean; today: string }) {
  const schedule = readProperties(item).schedule;
  const block = isBlock(schedule) ? blockParts(schedule) : null;
  const day = scheduleDay(schedule) ?? null;
  return (
    <>
      <FieldRow label="Time">
        <Switch label="Time" checked={block !== null} onChange={(on) => void writeSchedule(item.id, on ? timeOn(schedule) : timeOff(schedule))} />
      </FieldRow>
      {block === null ? (
        <FieldRow label="Date">
          <DayField
            label="Date"
            value={day}
            min={open ? today : undefined}
            minHint="Choose today or a later day"
            onCommit={(d) => void writeSchedule(item.id, d === null ? undefined : moveSchedule(schedule, d))}
          />
        </FieldRow>
      ) : (
        <BlockFields id={item.id} schedule={schedule} start={block.start} minutes={block.minutes} />
      )}
    </>
  );
}

function BlockFields({ id, schedule, start, minutes }: { id: string; schedule: unknown; start: WallTime; minutes: number }) {
  const end = addMinutes(start, minutes);
  const duration = splitDuration(minutes);
  const write = (next: unknown) => {
    if (next) void writeSchedule(id, next);
  };
  return (
    <>
      <FieldRow label="Starts" className="pair">
        <DayField label="Start day" note={false} value={start.day} onCommit={(d) => d && write(withStart(schedule, { ...start, day: d }))} />
        <TimeField label="Start time" value={start.minutes} onCommit={(m) => write(withStart(schedule, { ...start, minutes: m }))} />
      </FieldRow>
      <FieldRow label="Ends" className="pair">
        <DayField
          label="End day"
          note={false}
          value={end.day}
          min={start.day}
          minHint="The end can't be before the start"
          onCommit={(d) => d && write(withEnd(schedule, { ...end, day: d }))}
        />
        <TimeField
          label="End time"
          value={end.minutes}
          check={(m) => (withEnd(schedule, { ...end, minutes: m }) === null ? "The end can't be before the start" : null)}
          onCommit={(m) => write(withEnd(schedule, { ...end, minutes: m }))}
        />
      </FieldRow>
      <FieldRow label="Duration" className="duration">
        {duration.days > 0 && <DurationPart label="Days" part="days" duration={duration} onWrite={(m) => write(withDuration(schedule, m))} />}
        <DurationPart label="Hours" part="hours" duration={duration} onWrite={(m) => write(withDuration(schedule, m))} />
        <DurationPart label="Minutes" part="minutes" duration={duration} onWrite={(m) => write(withDuration(schedule, m))} />
      </FieldRow>
    </>
  );
}

const UNIT: Record<keyof DurationParts, string> = { days: "d", hours: "h", minutes: "min" };

function DurationPart({ label, part, duration, onWrite }: { label: string; part: keyof DurationParts; duration: DurationParts; onWrite: (minutes: number) => void }) {
  const parse = (text: string): Typed<number | null> => {
    const t = text.trim();
    if (!/^\d{1,6}$/.test(t)) return { ok: false, hint: "Type a whole number" };
    return { ok: true, value: Number(t) };
  };
  return (
    <TypedField<number>
      label={label}
      value={duration[part]}
      format={String}
      parse={parse}
      onCommit={(v) => onWrite(joinDuration({ ...duration, [part]: v ?? 0 }))}
      className="duration-part"
      after={<span className="unit">{UNIT[part]}</span>}
    />
  );
}
