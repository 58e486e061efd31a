// Today in its list modes: by status, or grouped by project. The mode is
// kept in local storage; Left and Right step through the modes.

import { useEffect, useMemo, useState } from "react";
import { ListFilter } from "lucide-react";
import { ListPage } from "./ListPage";
import { todaySpec } from "./pages";
import { setFrame, useFrameStore } from "./frameStore";

export type TodaySort = "status" | "project";

export const TODAY_VIEW_KEY = "norla_today_view";
export const TODAY_SORT_KEY = "norla_today_sort";

/** The modes offered, in order. The calendar joins them once it exists. */
export const TODAY_MODES: readonly TodaySort[] = ["status", "project"];

export function readTodaySort(stored: string | null): TodaySort {
  return stored === "project" ? "project" : "status";
}

function storedSort(): TodaySort {
  try {
    return readTodaySort(localStorage.getItem(TODAY_SORT_KEY));
  } catch {
    return "status";
  }
}

function storeMode(sort: TodaySort) {
  try {
    localStorage.setItem(TODAY_VIEW_KEY, "list");
    localStorage.setItem(TODAY_SORT_KEY, sort);
  } catch {
    // a private window may refuse storage; the mode still applies now
  }
}

export function stepMode(current: TodaySort, direction: "left" | "right"): TodaySort {
  const i = TODAY_MODES.indexOf(current);
  const next = direction === "left" ? Math.max(0, i - 1) : Math.min(TODAY_MODES.length - 1, i + 1);
  return TODAY_MODES[next];
}

export function TodayPage() {
  const [sort, setSort] = useState<TodaySort>(storedSort);
  const change = (next: TodaySort) => {
    setSort(next);
    storeMode(next);
  };
  useEffect(() => {
    const onMode = (e: Event) => {
      const direction = (e as CustomEvent).detail === "left" ? "left" : "right";
      setSort((current) => {
        const next = stepMode(current, direction);
        storeMode(next);
        return next;
      });
    };
    window.addEventListener("norla:today-mode", onMode);
    return () => window.removeEventListener("norla:today-mode", onMode);
  }, []);
  const actions = <ViewByMenu sort={sort} onChange={change} />;
  const spec = useMemo(() => ({ ...todaySpec(sort), actions }), [sort]); // eslint-disable-line react-hooks/exhaustive-deps
  return <ListPage key={sort} spec={spec} />;
}

function ViewByMenu({ sort, onChange }: { sort: TodaySort; onChange: (s: TodaySort) => void }) {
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
  const choices: { value: TodaySort; label: string }[] = [
    { value: "status", label: "Status" },
    { value: "project", label: "Project" },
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
              aria-checked={sort === c.value}
              className="menu-item"
              onClick={() => {
                onChange(c.value);
                setOpen(false);
              }}
            >
              <span className="menu-check">{sort === c.value ? "✓" : ""}</span>
              {c.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
