// The move-to and reschedule pickers: keyboard-first popovers with a filter
// field, opened over the frame.

import { useEffect, useMemo, useRef, useState } from "react";
import { ChevronLeft, ChevronRight, Folder, Target } from "lucide-react";
import { commandClient } from "../../store/instance";
import { addDays, localDay, today as todayOf } from "../../store/model";
import type { Item } from "../../store/types";
import { Dialog, listKeys } from "./Dialog";
import { setFrame } from "../frame/frameStore";
import { moveItems, moveSource, moveTargetType } from "./moveTo";
import { nav } from "../frame/navigation";
import { rescheduleTodos } from "../frame/actions";
import { MONTHS } from "../lists/pageRows";

interface MoveState {
  items: Item[];
  targets: Item[];
  type: "project" | "goal";
  currentParent: string | null;
}

export function MoveToPicker({ ids }: { ids: string[] }) {
  const [state, setState] = useState<MoveState | null>(null);
  const [filter, setFilter] = useState("");
  const [highlight, setHighlight] = useState(0);
  const field = useRef<HTMLInputElement>(null);
  const close = () => setFrame({ moveToIds: null });

  useEffect(() => {
    let current = true;
    (async () => {
      const items: Item[] = [];
      for (const id of ids) {
        try {
          items.push(await commandClient.getItem(id));
        } catch {
          // gone meanwhile; the others move
        }
      }
      const type = moveTargetType(items);
      if (!type) return;
      const targets = (await commandClient.listItems(type, false)).filter((t) => !ids.includes(t.id));
      // The parent all items share, if they share one.
      const parentSets = await Promise.all(items.map((i) => commandClient.getParents(i.id).catch(() => [] as string[])));
      const first = parentSets[0]?.[0] ?? null;
      const shared = first && parentSets.every((p) => p.length === 1 && p[0] === first) ? first : null;
      let currentParent: string | null = null;
      if (shared) currentParent = (await commandClient.getItem(shared).catch(() => null))?.title || "Untitled";
      if (current) setState({ items, targets, type, currentParent });
    })().catch((error: unknown) => console.error("[norla] move-to picker failed:", error));
    return () => {
      current = false;
    };
  }, [ids]);

  useEffect(() => {
    if (state) field.current?.focus();
  }, [state]);

  const entries = useMemo(() => {
    if (!state) return [];
    const q = filter.trim().toLowerCase();
    const none = { id: null as string | null, label: state.type === "project" ? "No project" : "No goal" };
    const targets = state.targets.map((t) => ({ id: t.id as string | null, label: t.title || "Untitled" }));
    if (!q) return [none, ...targets];
    // Typing looks for a target: the first match is the one Enter takes, and
    // "no parent" is offered only when it is what was typed.
    const matching = targets.filter((t) => t.label.toLowerCase().includes(q));
    return none.label.toLowerCase().includes(q) ? [...matching, none] : matching;
  }, [state, filter]);

  const choose = (i: number) => {
    const entry = entries[i];
    if (!entry) return;
    close();
    void moveItems(
      state?.items.map((it) => it.id) ?? [],
      entry.id,
    );
  };

  if (!state) return null;
  const Icon = state.type === "project" ? Folder : Target;
  return (
    <Dialog title="Move to…" onClose={close} className="picker" initialFocus={false}>
      <p className="picker-source">
        {moveSource(state.items)}
        {state.currentParent && <span className="picker-from"> — in {state.currentParent}</span>}
      </p>
      <input
        ref={field}
        type="text"
        className="picker-filter"
        aria-label={state.type === "project" ? "Find a project" : "Find a goal"}
        placeholder={state.type === "project" ? "Find a project…" : "Find a goal…"}
        value={filter}
        onChange={(e) => {
          setFilter(e.target.value);
          setHighlight(0);
        }}
        onKeyDown={(e) => listKeys(e, entries.length, highlight, setHighlight, choose, close)}
      />
      {entries.length === 0 && <p className="picker-empty">No {state.type === "project" ? "project" : "goal"} matches “{filter.trim()}”.</p>}
      <div className="picker-list" role="listbox" aria-label="Targets">
        {entries.map((entry, i) => (
          <div
            key={entry.id ?? "none"}
            role="option"
            aria-selected={i === highlight}
            className={"picker-entry" + (i === highlight ? " highlighted" : "") + (entry.id === null ? " none" : "")}
            onPointerMove={() => setHighlight(i)}
            onClick={() => choose(i)}
          >
            {entry.id !== null && <Icon size={14} strokeWidth={1.75} aria-hidden />}
            <span>{entry.label}</span>
          </div>
        ))}
      </div>
    </Dialog>
  );
}

/** Days of a month grid, weeks starting on Monday; null pads the first week. */
export function monthGrid(year: number, month: number): (string | null)[] {
  const first = new Date(year, month, 1, 12);
  const pad = (first.getDay() + 6) % 7;
  const days = new Date(year, month + 1, 0, 12).getDate();
  const out: (string | null)[] = Array.from({ length: pad }, () => null);
  for (let d = 1; d <= days; d++) out.push(localDay(new Date(year, month, d, 12)));
  return out;
}

export function ReschedulePicker({ ids }: { ids: string[] }) {
  const day = todayOf();
  const quick = [
    { label: "Today", day },
    { label: "Tomorrow", day: addDays(day, 1) },
    { label: "Next week", day: addDays(day, 7) },
    { label: "Someday", day: null as string | null },
  ];
  const [highlight, setHighlight] = useState(0);
  const box = useRef<HTMLDivElement>(null);
  const close = () => setFrame({ rescheduleIds: null });
  const pick = (target: string | null) => {
    close();
    void rescheduleTodos(ids, target).then(() => nav().clearSelection());
  };
  useEffect(() => {
    box.current?.focus();
  }, []);
  return (
    <Dialog title="Reschedule" onClose={close} className="picker">
      <div
        ref={box}
        tabIndex={0}
        className="picker-quick"
        role="listbox"
        aria-label="When"
        onKeyDown={(e) => listKeys(e, quick.length, highlight, setHighlight, (i) => pick(quick[i].day), close)}
      >
        {quick.map((q, i) => (
          <div
            key={q.label}
            role="option"
            aria-selected={i === highlight}
            className={"picker-entry" + (i === highlight ? " highlighted" : "")}
            onPointerMove={() => setHighlight(i)}
            onClick={() => pick(q.day)}
          >
            {q.label}
          </div>
        ))}
      </div>
      <MonthCalendar today={day} onPick={pick} />
    </Dialog>
  );
}

/** A month of days to pick from, with buttons to the months around it. */
export function MonthCalendar({
  today,
  chosen = null,
  min,
  onPick,
}: {
  today: string;
  chosen?: string | null;
  min?: string;
  onPick: (day: string) => void;
}) {
  const base = chosen ?? today;
  const [view, setView] = useState(() => ({ year: Number(base.slice(0, 4)), month: Number(base.slice(5, 7)) - 1 }));
  const shift = (n: number) =>
    setView((v) => {
      const m = v.month + n;
      return { year: v.year + Math.floor(m / 12), month: ((m % 12) + 12) % 12 };
    });
  return (
    <div className="calendar">
      <div className="calendar-head">
        <button type="button" className="icon-button" aria-label="Previous month" onClick={() => shift(-1)}>
          <ChevronLeft size={15} aria-hidden />
        </button>
        <span>
          {MONTHS[view.month]} {view.year}
        </span>
        <button type="button" className="icon-button" aria-label="Next month" onClick={() => shift(1)}>
          <ChevronRight size={15} aria-hidden />
        </button>
      </div>
      <div className="calendar-grid" role="grid" aria-label={`${MONTHS[view.month]} ${view.year}`}>
        {["Mo", "Tu", "We", "Th", "Fr", "Sa", "Su"].map((d) => (
          <span key={d} className="calendar-dow" aria-hidden>
            {d}
          </span>
        ))}
        {monthGrid(view.year, view.month).map((d, i) =>
          d === null ? (
            <span key={"pad" + i} />
          ) : (
            <button
              key={d}
              type="button"
              className={"calendar-day" + (d === today ? " today" : "") + (d === chosen ? " chosen" : "") + (d < today ? " past" : "")}
              aria-label={d}
              aria-pressed={chosen === null ? undefined : d === chosen}
              disabled={min !== undefined && d < min}
              onClick={() => onPick(d)}
            >
              {Number(d.slice(8, 10))}
            </button>
          ),
        )}
      </div>
    </div>
  );
}
