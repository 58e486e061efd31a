// The panel's controls: labelled rows, typed day and time fields with a
// calendar, a switch. Typed text is read when the field is left or Enter is
// pressed; text that does not read is kept in place with a hint and writes
// nothing.

import { useEffect, useId, useRef, useState } from "react";
import type { ReactNode } from "react";
import { CalendarDays } from "lucide-react";
import { today as todayOf } from "../../store/model";
import type { Day } from "../../store/types";
import { MonthCalendar } from "../dialogs/Pickers";
import { dayHint } from "../lists/labels";
import { usePopover } from "../dialogs/popover";
import { parseTypedDay, parseTypedTime, timeText, type Typed } from "./schedule";

export function FieldRow({ label, htmlFor, children, className = "" }: { label: string; htmlFor?: string; children: ReactNode; className?: string }) {
  return (
    <div className={"field-row " + className}>
      {htmlFor ? (
        <label className="field-label" htmlFor={htmlFor}>
          {label}
        </label>
      ) : (
        <span className="field-label">{label}</span>
      )}
      <div className="field-control">{children}</div>
    </div>
  );
}

export function Section({ title, children, className = "" }: { title?: string; children: ReactNode; className?: string }) {
  return (
    <section className={"detail-section " + className} aria-label={title}>
      {title && <h3 className="section-title">{title}</h3>}
      {children}
    </section>
  );
}

export function Switch({ label, checked, onChange }: { label: string; checked: boolean; onChange: (on: boolean) => void }) {
  return (
    <button type="button" role="switch" aria-checked={checked} aria-label={label} className={"switch" + (checked ? " on" : "")} onClick={() => onChange(!checked)}>
      <span className="switch-knob" aria-hidden />
    </button>
  );
}

interface TypedFieldProps<T> {
  label: string;
  id?: string;
  value: T | null;
  format: (value: T) => string;
  parse: (text: string) => Typed<T | null>;
  /** A second check of a value that reads; a text is a refusal with that hint. */
  check?: (value: T | null) => string | null;
  onCommit: (value: T | null) => void;
  placeholder?: string;
  className?: string;
  after?: ReactNode;
  describe?: (value: T) => string;
}

/** A text field that writes what it reads, or shows why it cannot. */
export function TypedField<T>({ label, id, value, format, parse, check, onCommit, placeholder, className = "", after, describe }: TypedFieldProps<T>) {
  const shown = value === null ? "" : format(value);
  const [draft, setDraft] = useState<string | null>(null);
  const [hint, setHint] = useState<string | null>(null);
  const hintId = useId();

  // A value written elsewhere replaces a draft that was refused.
  useEffect(() => {
    setDraft(null);
    setHint(null);
  }, [shown]);

  const commit = () => {
    if (draft === null) return;
    const read = parse(draft);
    if (!read.ok) {
      setHint(read.hint);
      return;
    }
    const refused = check?.(read.value) ?? null;
    if (refused) {
      setHint(refused);
      return;
    }
    setHint(null);
    setDraft(null);
    const same = read.value === null ? value === null : value !== null && format(read.value) === shown;
    if (!same) onCommit(read.value);
  };

  return (
    <div className={"typed-field " + className}>
      <div className="typed-line">
        <input
          id={id}
          type="text"
          className={"typed-input" + (hint ? " invalid" : "")}
          aria-label={label}
          aria-invalid={hint ? true : undefined}
          aria-describedby={hint ? hintId : undefined}
          placeholder={placeholder}
          value={draft ?? shown}
          spellCheck={false}
          autoComplete="off"
          onChange={(e) => {
            setDraft(e.target.value);
            setHint(null);
          }}
          onBlur={commit}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              commit();
            }
          }}
        />
        {describe && value !== null && draft === null && <span className="typed-note">{describe(value)}</span>}
        {after}
      </div>
      {hint && (
        <p id={hintId} className="field-hint" role="alert">
          {hint}
        </p>
      )}
    </div>
  );
}

export function DayField({
  label,
  value,
  onCommit,
  min,
  minHint,
  id,
  note = true,
}: {
  label: string;
  value: Day | null;
  onCommit: (day: Day | null) => void;
  min?: Day;
  minHint?: string;
  id?: string;
  /** Say the day in words beside the field. */
  note?: boolean;
}) {
  const today = todayOf();
  const check = (day: Day | null) => (day !== null && min !== undefined && day < min ? (minHint ?? `Choose ${min} or later`) : null);
  return (
    <TypedField<Day>
      id={id}
      label={label}
      value={value}
      format={(d) => d}
      parse={(text) => parseTypedDay(text, today)}
      check={check}
      onCommit={onCommit}
      placeholder="None"
      className="day-field"
      describe={note ? (d) => dayHint(d, today) : undefined}
      after={<CalendarButton label={label} value={value} min={min} onPick={onCommit} />}
    />
  );
}

export function TimeField({
  label,
  value,
  onCommit,
  check,
}: {
  label: string;
  value: number | null;
  onCommit: (minutes: number) => void;
  check?: (minutes: number) => string | null;
}) {
  return (
    <TypedField<number>
      label={label}
      check={check && ((m) => (m === null ? null : check(m)))}
      value={value}
      format={timeText}
      parse={(text) => (text.trim() === "" ? { ok: false, hint: "Type a time like 09:30 or 9:30 pm" } : parseTypedTime(text))}
      onCommit={(v) => v !== null && onCommit(v)}
      placeholder="--:--"
      className="time-field"
    />
  );
}

function CalendarButton({ label, value, min, onPick }: { label: string; value: Day | null; min?: Day; onPick: (day: Day | null) => void }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  usePopover(open, () => setOpen(false));
  useEffect(() => {
    if (open) box.current?.querySelector<HTMLButtonElement>(".calendar-day.chosen, .calendar-day.today")?.focus();
  }, [open]);
  const pick = (day: Day | null) => {
    setOpen(false);
    if (day !== value) onPick(day);
  };
  return (
    <span className="menu-anchor">
      <button type="button" className="icon-button" aria-label={`Choose ${label}`} aria-expanded={open} onClick={() => setOpen(!open)}>
        <CalendarDays size={15} strokeWidth={1.75} aria-hidden />
      </button>
      {open && (
        <div ref={box} className="menu calendar-popover" role="dialog" aria-label={label} onPointerDown={(e) => e.stopPropagation()}>
          <MonthCalendar today={todayOf()} chosen={value} min={min} onPick={pick} />
          {value !== null && (
            <button type="button" className="menu-item clear-day" onClick={() => pick(null)}>
              Clear
            </button>
          )}
        </div>
      )}
    </span>
  );
}
