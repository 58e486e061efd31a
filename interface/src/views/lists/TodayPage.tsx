// Today in its three modes: a list by status, a list grouped by project, or
// the day calendar. The mode is kept in local storage; Left and Right step
// through the modes.

import { useEffect, useMemo, useState } from "react";
import { ListFilter } from "lucide-react";
import { ListPage } from "./ListPage";
import { todaySpec } from "./pages";
import { setFrame, useFrameStore } from "../frame/frameStore";
import { DayCalendar } from "../calendar/DayCalendar";

export type TodaySort = "status" | "project";
export type TodayMode = TodaySort | "calendar";

export const TODAY_VIEW_KEY = "norla_today_view";
export const TODAY_SORT_KEY = "norla_today_sort";

/** The modes offered, in order: (list, status), (list, project), (calendar, status). */
export const TODAY_MODES: readonly TodayMode[] = ["status", "project", "calendar"];

export function readTodaySort(stored: string | null): TodaySort {
  return stored === "project" ? "project" : "status";
}

/** The mode the two stored values give; anything but "calendar" is a list. */
export function readTodayMode(view: string | null, sort: string | null): TodayMode {
  return view === "calendar" ? "calendar" : readTodaySort(sort);
}

function storedMode(): TodayMode {
  try {
    return readTodayMode(localStorage.getItem(TODAY_VIEW_KEY), localStorage.getItem(TODAY_SORT_KEY));
  } catch {
    return "status";
  }
}

function storeMode(mode: TodayMode) {
  try {
    localStorage.setItem(TODAY_VIEW_KEY, mode === "calendar" ? "calendar" : "list");
    localStorage.setItem(TODAY_SORT_KEY, mode === "calendar" ? "status" : mode);
  } catch {
    // a private window may refuse storage; the mode still applies now
  }
}

export function stepMode(current: TodayMode, direction: "left" | "right"): TodayMode {
  const i = TODAY_MODES.indexOf(current);
  const next = direction === "left" ? Math.max(0, i - 1) : Math.min(TODAY_MODES.length - 1, i + 1);
  return TODAY_MODES[next];
}

export function TodayPage() {
  const [mode, setMode] = useState<TodayMode>(storedMode);
  const change = (next: TodayMode) => {
    setMode(next);
    storeMode(next);
  };
  useEffect(() => {
    const onMode = (e: Event) => {
      const direction = (e as CustomEvent).detail === "left" ? "left" : "right";
      setMode((current) => {
        const next = stepMode(current, direction);
        storeMode(next);
        return next;
      });
    };
    window.addEventListener("norla:today-mode", onMode);
    return () => window.removeEventListener("norla:today-mode", onMode);
  }, []);
  const actions = <ViewByMenu mode={mode} onChange={change} />;
  const spec = useMemo(() => (mode === "calendar" ? null : { ...todaySpec(mode), actions }), [mode]); // eslint-disable-line react-hooks/exhaustive-deps
  if (!spec) return <DayCalendar actions={actions} />;
  return <ListPage key={mode} spec={spec} />;
}

function ViewByMenu({ mode, onChange }: { mode: TodayMode; onChange: (m: TodayMode) => void }) {
  const [open, setOpen] = useState(false);
  useEffect(() => {
    if (!open) return;
    setFrame({ popoverOpen: true });
    const close = () => setOpen(false);
    // Escape closes popovers through the frame state.
    const unsubscribe = useFrameStore.subscribe((s) => {
      if (!s.popoverOpen) setOpen(false);
    });
    window.addEventListener("pointerdown", close);
    return () => {
      window.removeEventListener("pointerdown", close);
      unsubscribe();
      setFrame({ popoverOpen: false });
    };
  }, [open]);
  const choices: { value: TodayMode; label: string }[] = [
    { value: "status", label: "Status" },
    { value: "project", label: "Project" },
    { value: "calendar", label: "Calendar" },
  ];
  return (
    <div className="menu-anchor">
      <button type="button" className="icon-button text" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen((o) => !o)} title="View by">
        <ListFilter size={15} strokeWidth={1.75} aria-hidden />
        <span>View by</span>
      </button>
      {open && (
        <div className="menu" role="menu" aria-label="View by" onPointerDown={(e) => e.stopPropagation()}>
          {choices.map((c) => (
            <button
              key={c.value}
              type="button"
              role="menuitemradio"
              aria-checked={mode === c.value}
              className="menu-item"
              onClick={() => {
                onChange(c.value);
                setOpen(false);
              }}
            >
              <span className="menu-check">{mode === c.value ? "✓" : ""}</span>
              {c.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
