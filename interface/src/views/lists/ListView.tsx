// A long list drawn a window at a time: only the rows near the visible part
// of the scroll container are in the DOM, so thousands of rows stay light.

import { createContext, useCallback, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { ReactNode } from "react";
import type { Group } from "./pageRows";
import type { Item } from "../../store/types";
import { nav } from "../frame/navigation";
import { DayDrop, DragRow, useListDrop } from "../drag/DragLayer";

export const ROW_HEIGHT = 32;
export const HEADING_HEIGHT = 40;
/** The end of a day's rows in a dated list, where a drop puts rows last. */
export const FOOTER_HEIGHT = 12;
const OVERSCAN = 400;
/**
 * The window moves in steps of this many pixels, so a list scrolled a few
 * pixels at a time (as it is while a drag holds it near an edge) renders again
 * only when a step is crossed, and then mounts only the couple of rows it
 * uncovered; the overscan keeps the rows in view drawn between steps.
 */
const STEP = 2 * ROW_HEIGHT;

/** The page's scroll container, which the list windows against. */
export const ScrollContext = createContext<HTMLElement | null>(null);

type Entry =
  | { kind: "heading"; group: Group; top: number }
  | { kind: "row"; item: Item; group: Group | null; top: number }
  | { kind: "footer"; group: Group; top: number };

export interface ListViewProps {
  groups: readonly Group[];
  /** Renders one row. */
  row: (item: Item, group: Group | null) => ReactNode;
  heading?: (group: Group) => ReactNode;
  /** Scrolled into view when it changes. */
  focusId?: string | null;
  label: string;
  multiselectable?: boolean;
  /** Rows can be dragged; the list's rows in display order, for drops on them. */
  drag?: { rows: () => readonly Item[] };
}

export function ListView({ groups, row, heading, focusId, label, multiselectable = true, drag }: ListViewProps) {
  const scroller = useContext(ScrollContext);
  const listRef = useRef<HTMLDivElement>(null);
  const drop = useListDrop(drag?.rows);
  const setListRef = useCallback(
    (node: HTMLDivElement | null) => {
      listRef.current = node;
      drop.ref(node);
    },
    [drop.ref], // eslint-disable-line react-hooks/exhaustive-deps
  );
  const [viewport, setViewport] = useState({ top: 0, height: 800 });

  const { entries, height, topOf } = useMemo(() => {
    const out: Entry[] = [];
    const topOf = new Map<string, number>();
    let y = 0;
    for (const group of groups) {
      if (group.label || group.sublabel) {
        out.push({ kind: "heading", group, top: y });
        y += HEADING_HEIGHT;
      }
      for (const item of group.rows) {
        out.push({ kind: "row", item, group: group.label ? group : null, top: y });
        if (!topOf.has(item.id)) topOf.set(item.id, y);
        y += ROW_HEIGHT;
      }
      if (drag && group.dropDay) {
        out.push({ kind: "footer", group, top: y });
        y += FOOTER_HEIGHT;
      }
    }
    return { entries: out, height: y, topOf };
  }, [groups, drag]);

  useLayoutEffect(() => {
    if (!scroller) return;
    const update = () => {
      const list = listRef.current;
      if (!list) return;
      const offset = list.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop;
      const top = Math.floor((scroller.scrollTop - offset) / STEP) * STEP;
      const h = scroller.clientHeight;
      setViewport((v) => (v.top === top && v.height === h ? v : { top, height: h }));
    };
    update();
    scroller.addEventListener("scroll", update, { passive: true });
    const observer = new ResizeObserver(update);
    observer.observe(scroller);
    return () => {
      scroller.removeEventListener("scroll", update);
      observer.disconnect();
    };
  }, [scroller]);

  useEffect(() => {
    if (!focusId || !scroller || !listRef.current) return;
    const y = topOf.get(focusId);
    if (y === undefined) return;
    const offset = listRef.current.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop;
    const rowTop = offset + y;
    const margin = 44;
    if (rowTop - margin < scroller.scrollTop) scroller.scrollTop = Math.max(0, rowTop - margin);
    else if (rowTop + ROW_HEIGHT + 8 > scroller.scrollTop + scroller.clientHeight) scroller.scrollTop = rowTop + ROW_HEIGHT + 8 - scroller.clientHeight;
  }, [focusId, topOf, scroller]);

  // A row chosen with the arrow keys takes the focus once it is drawn, so Space can pick it up.
  const focused = useRef<string | null>(null);
  useEffect(() => {
    const list = listRef.current;
    if (!focusId) focused.current = null;
    if (!focusId || !list || focused.current === focusId) return;
    const active = document.activeElement;
    if (active && active !== document.body && !list.contains(active)) return;
    const el = list.querySelector<HTMLElement>(`[role=option][data-id="${CSS.escape(focusId)}"]`);
    if (!el) return;
    el.focus({ preventScroll: true });
    focused.current = focusId;
  });

  // Elements already made are handed back as they were, so React passes over
  // the rows that stay while the window moves and renders only those it adds.
  const made = useMemo(() => new Map<string, ReactNode>(), [entries, row, heading, drag]);
  const element = (e: Entry): ReactNode => {
    const key = entryKey(e);
    let el = made.get(key);
    if (el === undefined) {
      el = renderEntry(e, key);
      made.set(key, el);
    }
    return el;
  };
  const renderEntry = (e: Entry, key: string): ReactNode => {
    if (e.kind === "footer") {
      return <DayDrop key={key} day={e.group.dropDay as string} place="footer" style={{ top: e.top, height: FOOTER_HEIGHT }} />;
    }
    if (e.kind === "heading") {
      const content = heading ? heading(e.group) : <GroupHeading group={e.group} />;
      return drag && e.group.dropDay ? (
        <DayDrop key={key} day={e.group.dropDay} place="header" style={{ top: e.top, height: HEADING_HEIGHT }}>
          {content}
        </DayDrop>
      ) : (
        <div key={key} className="list-abs" style={{ top: e.top, height: HEADING_HEIGHT }} role="presentation">
          {content}
        </div>
      );
    }
    return drag ? (
      <DragRow key={key} dndId={key} item={e.item} rows={drag.rows} style={{ top: e.top, height: ROW_HEIGHT }}>
        {row(e.item, e.group)}
      </DragRow>
    ) : (
      <div key={key} className="list-abs" style={{ top: e.top, height: ROW_HEIGHT }} role="presentation">
        {row(e.item, e.group)}
      </div>
    );
  };

  const from = viewport.top - OVERSCAN;
  const to = viewport.top + viewport.height + STEP + OVERSCAN;
  // Entries are sorted by top: find the first visible one by bisection.
  let lo = 0;
  let hi = entries.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (entries[mid].top + ROW_HEIGHT < from) lo = mid + 1;
    else hi = mid;
  }
  const shown: Entry[] = [];
  for (let i = lo; i < entries.length && entries[i].top < to; i++) shown.push(entries[i]);

  return (
    <div ref={setListRef} className="list" role="listbox" aria-label={label} aria-multiselectable={multiselectable} style={{ height }} {...drop.attributes}>
      {shown.map(element)}
    </div>
  );
}

function entryKey(e: Entry): string {
  if (e.kind === "footer") return "f:" + e.group.key;
  if (e.kind === "heading") return "h:" + e.group.key;
  return (e.group?.key ?? "") + ":" + e.item.id;
}

export function GroupHeading({ group }: { group: Group }) {
  return (
    <div className={"group-heading" + (group.dateBadge ? " badge" : "") + (group.dropDay && !group.dateBadge ? " day" : "")}>
      {group.project ? (
        <button type="button" className="group-label group-open" onClick={() => nav().openItem(group.project!.id)} title="Open project">
          {group.label}
        </button>
      ) : (
        <span className="group-label">{group.label}</span>
      )}
      {group.sublabel && <span className="group-sublabel">{group.sublabel}</span>}
      {group.progress && (
        <span className="group-progress" title={`${group.progress.done} of ${group.progress.total} done`}>
          {group.progress.done}/{group.progress.total}
        </span>
      )}
    </div>
  );
}
