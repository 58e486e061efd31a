import { memo } from "react";
import type { MouseEvent } from "react";
import { Check, Flag, Folder, Repeat, Target, X } from "lucide-react";
import { readProperties } from "../../store/model";
import type { Item, Tag } from "../../store/types";
import { blockTime, dayHint, itemDay, STATUS_LABELS } from "./labels";
import { nav } from "../frame/navigation";
import type { Progress } from "./pageRows";
import { toggleCompletion } from "../frame/actions";
import { openRowMenu } from "../dialogs/ItemMenu";
import { withKeys } from "../frame/shortcuts";

export interface RowMeta {
  parentTitle?: string | null;
  tags?: readonly Tag[];
  progress?: Progress;
  /** Show the schedule day (pages not grouped by day). */
  showDay?: boolean;
}

interface RowProps {
  item: Item;
  selected: boolean;
  open: boolean;
  today: string;
  meta: RowMeta;
}

/** Click selects; a click on the only selected row or a double click opens. */
export function rowClick(event: MouseEvent, id: string): void {
  const s = nav();
  if (event.shiftKey && s.lastSelectedId) {
    const ids = s.visibleIds;
    const a = ids.indexOf(s.lastSelectedId);
    const b = ids.indexOf(id);
    if (a >= 0 && b >= 0) {
      const range = a <= b ? ids.slice(a, b + 1) : ids.slice(b, a + 1).reverse();
      s.selectRange(range);
      return;
    }
  }
  if (event.ctrlKey || event.metaKey) {
    const next = new Set(s.selectedIds);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    s.selectRange([...next].filter((x) => x !== id).concat(next.has(id) ? [id] : []));
    return;
  }
  if (s.selectedIds.size === 1 && s.selectedIds.has(id) && s.selectedItemId !== id) {
    s.openItem(id);
    return;
  }
  s.selectRange([id]);
}

function PriorityMark({ priority }: { priority: unknown }) {
  if (priority !== "urgent" && priority !== "high") return null;
  return <Flag className={"prio prio-" + priority} size={13} strokeWidth={2} aria-label={priority === "urgent" ? "Urgent" : "High priority"} />;
}

export const Row = memo(function Row({ item, selected, open, today, meta }: RowProps) {
  const props = readProperties(item);
  const status = typeof props.status === "string" ? props.status : undefined;
  const title = item.title?.trim() ? item.title : null;
  const done = status === "done" || status === "achieved";
  const cancelled = status === "cancelled" || status === "abandoned";
  const day = item.type === "todo" ? itemDay(item) : undefined;
  const time = item.type === "todo" ? blockTime(item) : null;
  const due = typeof props.due_date === "string" && props.due_date ? props.due_date : null;
  const overdue = due !== null && due <= today && !done && !cancelled;

  return (
    <div
      className={"row" + (selected ? " selected" : "") + (open ? " open" : "") + (done ? " done" : "") + (cancelled ? " cancelled" : "")}
      role="option"
      tabIndex={-1}
      aria-selected={selected}
      aria-label={title ?? "Untitled"}
      data-id={item.id}
      onClick={(e) => rowClick(e, item.id)}
      onDoubleClick={() => nav().openItem(item.id)}
      onContextMenu={(e) => {
        e.preventDefault();
        openRowMenu(item.id, e.clientX, e.clientY);
      }}
    >
      {item.type === "todo" ? (
        <button
          type="button"
          className={"check" + (done ? " checked" : "") + (cancelled ? " crossed" : "")}
          role="checkbox"
          aria-checked={done}
          aria-label={done || cancelled ? "Reopen" : "Complete"}
          title={withKeys(done || cancelled ? "Reopen" : "Complete", "complete")}
          tabIndex={-1}
          onClick={(e) => {
            e.stopPropagation();
            void toggleCompletion([item.id], e.altKey);
          }}
          onDoubleClick={(e) => e.stopPropagation()}
        >
          {done && <Check size={11} strokeWidth={3} aria-hidden />}
          {cancelled && <X size={11} strokeWidth={3} aria-hidden />}
        </button>
      ) : (
        <span className={"row-icon type-" + item.type} aria-hidden>
          {item.type === "project" ? (
            meta.progress && meta.progress.total > 0 ? (
              <ProgressRing progress={meta.progress} />
            ) : (
              <Folder size={15} strokeWidth={1.75} />
            )
          ) : item.type === "goal" ? (
            <Target size={15} strokeWidth={1.75} />
          ) : item.type === "routine" ? (
            <Repeat size={15} strokeWidth={1.75} />
          ) : null}
        </span>
      )}
      <span className={"row-title" + (title ? "" : " untitled")}>{title ?? "Untitled"}</span>
      <PriorityMark priority={props.priority} />
      <span className="row-meta">
        {meta.tags?.slice(0, 3).map((t) => (
          <span key={t.id} className="chip tag-chip">
            {t.name}
          </span>
        ))}
        {meta.tags && meta.tags.length > 3 && <span className="chip tag-chip">+{meta.tags.length - 3}</span>}
        {meta.parentTitle && <span className="row-parent">{meta.parentTitle}</span>}
        {item.type !== "todo" && status && status !== "not_started" && (
          <span className="row-status">{STATUS_LABELS[status] ?? status}</span>
        )}
        {item.type === "routine" && typeof props.description === "string" && props.description && (
          <span className="row-parent">{props.description}</span>
        )}
        {time && <span className="row-time">{time}</span>}
        {meta.showDay && day && <span className={"row-day" + (day < today && !done && !cancelled ? " late" : "")}>{dayHint(day, today)}</span>}
        {due && (
          <span className={"row-due" + (overdue ? " late" : "")} title="Deadline">
            <Flag size={11} strokeWidth={2} aria-hidden />
            {dayHint(due, today)}
          </span>
        )}
      </span>
    </div>
  );
});

function ProgressRing({ progress }: { progress: Progress }) {
  const r = 6;
  const c = 2 * Math.PI * r;
  const part = progress.total > 0 ? progress.done / progress.total : 0;
  return (
    <svg width="15" height="15" viewBox="0 0 16 16" aria-hidden>
      <circle cx="8" cy="8" r={r} fill="none" stroke="currentColor" strokeOpacity="0.35" strokeWidth="1.75" />
      {part > 0 && <circle cx="8" cy="8" r={r} fill="none" stroke="currentColor" strokeWidth="1.75" strokeDasharray={`${c * part} ${c}`} transform="rotate(-90 8 8)" strokeLinecap="round" />}
    </svg>
  );
}
