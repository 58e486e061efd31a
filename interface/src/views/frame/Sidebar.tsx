import { useEffect, useRef, useState } from "react";
import type { ComponentType, PointerEvent as ReactPointerEvent } from "react";
import {
  Archive,
  CalendarDays,
  CircleCheck,
  Folder,
  Inbox,
  Layers,
  MessageSquare,
  Repeat,
  Settings,
  Star,
  Target,
} from "lucide-react";
import { today } from "../../store/model";
import { inShell } from "../../platform";
import { PAGE_BY_KEY, useNavigationStore, type PageKey } from "./navigation";
import { SIDEBAR_MAX, SIDEBAR_MIN, clamp, setFrame, useFrameStore } from "./frameStore";
import { MOD_LABEL, type LayoutClass } from "./layout";
import { sidebarCounts, type SidebarCounts } from "../lists/pageRows";
import { loadPlan } from "../lists/planData";
import { onViewRefresh } from "../lists/refreshes";
import { SidebarDropEntry } from "../drag/DragLayer";
import { isSidebarDrop } from "../drag/dragDrop";
import { UpdateBanner } from "./UpdateBanner";

type Icon = ComponentType<{ size?: number; strokeWidth?: number; "aria-hidden"?: boolean }>;

const GROUPS: { key: PageKey; icon: Icon }[][] = [
  [
    { key: "chat", icon: MessageSquare },
    { key: "inbox", icon: Inbox },
  ],
  [
    { key: "today", icon: Star },
    { key: "upcoming", icon: CalendarDays },
    { key: "anytime", icon: Layers },
    { key: "projects", icon: Folder },
    { key: "goals", icon: Target },
    { key: "routines", icon: Repeat },
  ],
  [
    { key: "completed", icon: CircleCheck },
    { key: "archive", icon: Archive },
  ],
];

/** Recomputes the counts on page change and after changes of planner data. */
function useSidebarCounts(): SidebarCounts | null {
  const page = useNavigationStore((s) => s.currentPage);
  const [counts, setCounts] = useState<SidebarCounts | null>(null);
  const seq = useRef(0);
  useEffect(() => {
    const load = () => {
      const mine = ++seq.current;
      return loadPlan()
        .then((data) => mine === seq.current && setCounts(sidebarCounts(data, today())))
        .catch((error: unknown) => console.error("[norla] sidebar counts failed:", error));
    };
    void load();
    return onViewRefresh(load);
  }, [page]);
  return counts;
}

/** Holding Control/Command alone for a second shows the page shortcuts. */
function useShortcutHints() {
  useEffect(() => {
    let timer: number | undefined;
    const off = () => {
      window.clearTimeout(timer);
      timer = undefined;
      if (useFrameStore.getState().shortcutHints) setFrame({ shortcutHints: false });
    };
    const down = (e: KeyboardEvent) => {
      if (e.key === "Control" || e.key === "Meta") {
        if (timer === undefined && !e.repeat) timer = window.setTimeout(() => setFrame({ shortcutHints: true }), 1000);
        return;
      }
      if ((e.ctrlKey || e.metaKey) && (/^\d$/.test(e.key) || e.key === ",") && useFrameStore.getState().shortcutHints) return;
      off();
    };
    const up = (e: KeyboardEvent) => {
      if (e.key === "Control" || e.key === "Meta") off();
    };
    const move = (e: PointerEvent) => {
      if (!e.ctrlKey && !e.metaKey) off();
    };
    window.addEventListener("keydown", down, true);
    window.addEventListener("keyup", up, true);
    window.addEventListener("pointermove", move);
    window.addEventListener("blur", off);
    return () => {
      off();
      window.removeEventListener("keydown", down, true);
      window.removeEventListener("keyup", up, true);
      window.removeEventListener("pointermove", move);
      window.removeEventListener("blur", off);
    };
  }, []);
}

export function Sidebar({ layout, settingsDot = false }: { layout: LayoutClass; settingsDot?: boolean }) {
  const current = useNavigationStore((s) => s.currentPage);
  const navigate = useNavigationStore((s) => s.navigate);
  const hints = useFrameStore((s) => s.shortcutHints);
  const counts = useSidebarCounts();
  useShortcutHints();

  const choose = (page: PageKey) => {
    navigate(page);
    if (layout === "narrow") setFrame({ drawerOpen: false });
  };

  const countFor = (key: PageKey) => {
    if (!counts) return null;
    if (key === "inbox") return counts.inbox;
    if (key === "upcoming") return counts.upcoming;
    if (key === "anytime") return counts.anytime;
    return null;
  };

  const entry = ({ key, icon: IconC }: { key: PageKey; icon: Icon }) => {
    const info = PAGE_BY_KEY.get(key);
    const label = info?.label ?? key;
    const count = countFor(key);
    const button = (
      <button
        type="button"
        className={"side-entry" + (current === key ? " current" : "") + (layout === "desktop" ? " hover-counts" : "")}
        aria-current={current === key ? "page" : undefined}
        onClick={() => choose(key)}
        data-page={key}
      >
        <IconC size={16} strokeWidth={1.75} aria-hidden />
        <span className="side-label">{label}</span>
        {hints && info?.shortcut ? (
          <kbd className="side-hint">
            {MOD_LABEL}
            {info.shortcut}
          </kbd>
        ) : key === "today" && counts ? (
          <span className="side-counts">
            {counts.todayDue > 0 && (
              <span className="side-due" title="Due today or earlier">
                {counts.todayDue}
              </span>
            )}
            {counts.today > 0 && <span className="side-count always">{counts.today}</span>}
          </span>
        ) : count !== null && count > 0 ? (
          <span className="side-count">{count}</span>
        ) : null}
        {key === "settings" && settingsDot && <span className="side-dot" aria-label="Update available" />}
      </button>
    );
    return isSidebarDrop(key) ? (
      <SidebarDropEntry key={key} target={key}>
        {button}
      </SidebarDropEntry>
    ) : (
      <li key={key}>{button}</li>
    );
  };

  return (
    <nav className="sidebar" aria-label="Pages">
      <div className="sidebar-top" data-drag-region={inShell() ? "" : undefined} />
      <div className="sidebar-groups">
        {GROUPS.map((group, i) => (
          <ul key={i} className="side-group">
            {group.map(entry)}
          </ul>
        ))}
      </div>
      <UpdateBanner />
      <ul className="side-group side-bottom">{entry({ key: "settings", icon: Settings })}</ul>
    </nav>
  );
}

/** The drag handle on the sidebar's edge. */
export function SidebarResizer() {
  const start = (e: ReactPointerEvent<HTMLDivElement>) => {
    e.preventDefault();
    const startX = e.clientX;
    const startWidth = useFrameStore.getState().sidebarWidth;
    const move = (ev: PointerEvent) => setFrame({ sidebarWidth: clamp(startWidth + ev.clientX - startX, SIDEBAR_MIN, SIDEBAR_MAX) });
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };
  return <div className="resizer sidebar-resizer" role="separator" aria-orientation="vertical" aria-label="Resize sidebar" onPointerDown={start} />;
}
