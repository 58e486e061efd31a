// What a drag carries and where a drop puts things: the dragged set, the
// evenly spaced positions and the new order of a list after a drop on one of
// its rows. Pure, so the rules are tested as tables; drops.ts writes them.

import { moveSchedule, parseProperties, scheduleDay } from "../../store/model";
import type { Day, Item, ItemType } from "../../store/types";

/**
 * The rows a drag takes: the whole selection when the picked row is part of a
 * selection of several, else that row alone; in the page's display order.
 */
export function draggedSet(picked: string, selected: ReadonlySet<string>, visible: readonly string[]): string[] {
  if (selected.size <= 1 || !selected.has(picked)) return [picked];
  const shown = visible.filter((id) => selected.has(id));
  // Selected rows the page does not show (none, normally) follow the shown ones.
  const rest = [...selected].filter((id) => !shown.includes(id));
  return [...shown, ...rest];
}

/**
 * n positions spread evenly between a lower bound (0 when none) and an upper
 * bound (when none, far enough above the lower one for n rows 1000 apart).
 */
export function evenlySpaced(n: number, lower: number | null, upper: number | null): number[] {
  const a = lower ?? 0;
  const b = upper ?? a + (n + 1) * 1000;
  const out: number[] = [];
  for (let k = 1; k <= n; k++) out.push(a + (k * (b - a)) / (n + 1));
  return out;
}

/** Above every row placed by hand: all at 0. */
export const headerPositions = (n: number) => evenlySpaced(n, 0, 0);
/** Below every row: 10,000,999, 10,001,999, … */
export const footerPositions = (n: number) => evenlySpaced(n, 9_999_999, null);

export interface RowDropPlan {
  /** The list in its new order, each row with its new position (and moved schedule). */
  rows: Item[];
  /** Every row's new position, in the new order. */
  positions: [string, number][];
  /** Dragged to-dos that take the target row's day: their new properties. */
  moved: { id: string; properties: string }[];
}

/**
 * A drop of the dragged rows before or after a row of the list. Null when the
 * drop changes nothing: no dragged row in the list, or no row left to drop by.
 */
export function planRowDrop(list: readonly Item[], dragged: readonly string[], targetId: string, after: boolean): RowDropPlan | null {
  const draggedIds = new Set(dragged);
  const inOrder = list.filter((r) => draggedIds.has(r.id));
  if (inOrder.length === 0) return null;

  let targetIndex = list.findIndex((r) => r.id === targetId);
  if (targetIndex < 0) return null;
  if (draggedIds.has(targetId)) {
    let found = -1;
    for (let i = targetIndex + 1; i < list.length && found < 0; i++) if (!draggedIds.has(list[i].id)) found = i;
    for (let i = targetIndex - 1; i >= 0 && found < 0; i--) if (!draggedIds.has(list[i].id)) found = i;
    if (found < 0) return null;
    targetIndex = found;
  }
  const target = list[targetIndex];

  const rest = list.filter((r) => !draggedIds.has(r.id));
  const at = rest.indexOf(target);
  if (rest.length === 0 || at < 0) return null;
  const order = [...rest.slice(0, at + (after ? 1 : 0)), ...inOrder, ...rest.slice(at + (after ? 1 : 0))];

  const day = scheduleDay(parseProperties(target).schedule);
  const moved: RowDropPlan["moved"] = [];
  const rows = order.map((row, i) => {
    const position = (i + 1) * 1000;
    let next: Item = row.sort_order === position ? row : { ...row, sort_order: position };
    if (day !== undefined && draggedIds.has(row.id) && row.type === "todo") {
      const props = parseProperties(row);
      if (scheduleDay(props.schedule) !== day) {
        const properties = JSON.stringify({ ...props, schedule: moveSchedule(props.schedule, day) });
        moved.push({ id: row.id, properties });
        next = { ...next, properties };
      }
    }
    return next;
  });
  return { rows, positions: rows.map((r) => [r.id, r.sort_order as number]), moved };
}

/** Whether a pointer at `y` drops after a row spanning top…top+height. */
export function dropsAfter(y: number, top: number, height: number): boolean {
  return y >= top + height / 2;
}

// ---- Sidebar entries --------------------------------------------------------

export type SidebarDrop = "inbox" | "today" | "upcoming" | "anytime" | "projects" | "goals" | "completed" | "archive";

const ALL_TYPES: readonly ItemType[] = ["goal", "project", "todo", "routine"];

/** The item types each sidebar entry takes; Chat, Routines and Settings take none. */
export const SIDEBAR_ACCEPTS: Readonly<Record<SidebarDrop, readonly ItemType[]>> = {
  inbox: ["todo"],
  today: ["todo"],
  upcoming: ["todo"],
  anytime: ["todo"],
  projects: ["project"],
  goals: ["goal"],
  completed: ALL_TYPES,
  archive: ALL_TYPES,
};

export function isSidebarDrop(page: string): page is SidebarDrop {
  return Object.prototype.hasOwnProperty.call(SIDEBAR_ACCEPTS, page);
}

/** An entry lights up and takes the drop only when it accepts one of the dragged types. */
export function sidebarAccepts(target: SidebarDrop, types: readonly string[]): boolean {
  const accepted = SIDEBAR_ACCEPTS[target] as readonly string[];
  return types.some((t) => accepted.includes(t));
}

/**
 * A to-do's properties after a drop on Inbox, Today or Anytime; null for the
 * entries that change no to-do property.
 */
export function sidebarTodoProperties(target: SidebarDrop, props: Record<string, unknown>, today: Day): Record<string, unknown> | null {
  const next = { ...props };
  switch (target) {
    case "inbox":
      delete next.schedule;
      delete next.due_date;
      delete next.bucket;
      return next;
    case "today":
      delete next.bucket;
      next.schedule = moveSchedule(props.schedule, today);
      return next;
    case "anytime":
      delete next.schedule;
      delete next.due_date;
      next.bucket = "anytime";
      return next;
    default:
      return null;
  }
}

/** The list name in the notice and in the log line of a failed write. */
export const SIDEBAR_LABEL: Readonly<Record<SidebarDrop, string>> = {
  inbox: "Inbox",
  today: "Today",
  upcoming: "Upcoming",
  anytime: "Anytime",
  projects: "Projects",
  goals: "Goals",
  completed: "Completed",
  archive: "Archive",
};
