// The drag layer of the planner: rows are picked up with the pointer (after
// 8 pixels) or the keyboard (Space on a focused row, then the arrow keys),
// shown as a preview card under the pointer, and dropped onto rows, day
// headings and footers, or sidebar entries. drops.ts does what a drop means.

import { useCallback, useEffect, useId, useMemo, useRef, useState } from "react";
import type { CSSProperties, ReactNode } from "react";
import { createPortal } from "react-dom";
import {
  DndContext,
  DragOverlay,
  KeyboardSensor,
  MeasuringStrategy,
  PointerSensor,
  useDraggable,
  useDroppable,
  useSensor,
  useSensors,
  type Announcements,
  type ClientRect,
  type CollisionDetection,
  type DragEndEvent,
  type DragMoveEvent,
  type DragPendingEvent,
  type DragStartEvent,
  type KeyboardCoordinateGetter,
  type Modifier,
  type UniqueIdentifier,
  getClientRect,
} from "@dnd-kit/core";
import { toast } from "../../store/errors";
import { commandClient, runBatch, undoStore } from "../../store/instance";
import { today } from "../../store/model";
import type { Day, Item } from "../../store/types";
import { nav, useNavigationStore } from "../frame/navigation";
import { setFrame } from "../frame/frameStore";
import { draggedSet, dropsAfter, sidebarAccepts, type SidebarDrop } from "./dragDrop";
import { dropOnDay, dropOnRow, dropOnSidebar, type DropDeps } from "./drops";
import { setDropLine, useDragUi } from "./dragState";

/**
 * What a row offers to be dragged, and what each drop target carries. A list
 * is one target: the row under the pointer is found when it is needed, so
 * rows coming and going while the list scrolls change no targets.
 */
type RowData = { kind: "row"; itemId: string; rows: () => readonly Item[] };
type ListData = { kind: "list"; rows: () => readonly Item[] };
type DropData = ListData | { kind: "day"; day: Day; place: "header" | "footer" } | { kind: "sidebar"; target: SidebarDrop };

/**
 * The element under a point. A hit test lays the page out, so one answer
 * serves every question about the same point until the page scrolls or a
 * frame has passed.
 */
let lastHit: { x: number; y: number; at: number; el: Element | null } | null = null;
function hitAt(point: { x: number; y: number }): Element | null {
  const now = performance.now();
  if (lastHit && lastHit.x === point.x && lastHit.y === point.y && now - lastHit.at < 16) return lastHit.el;
  const el = document.elementFromPoint(point.x, point.y);
  lastHit = { x: point.x, y: point.y, at: now, el };
  return el;
}
if (typeof window !== "undefined") window.addEventListener("scroll", () => (lastHit = null), { capture: true, passive: true });

/** The row element under a point, with its item id and rectangle. */
function rowAt(point: { x: number; y: number }): { id: string; rect: DOMRect } | null {
  const el = hitAt(point)?.closest<HTMLElement>("[data-drag-row]");
  const id = el?.dataset.dragRow;
  return el && id ? { id, rect: el.getBoundingClientRect() } : null;
}

/**
 * The picked-up row is measured once per drag. The preview follows the
 * pointer, not the row, so the row's later place is of no use, and measuring
 * it again each time rows come and go lays the page out and renders every
 * row again while a long list scrolls under the drag.
 */
let heldRow: { node: HTMLElement; rect: ClientRect } | null = null;
const measureHeld = (node: HTMLElement): ClientRect => {
  if (heldRow?.node === node) return heldRow.rect;
  const rect = getClientRect(node);
  if (current) heldRow = { node, rect };
  return rect;
};
const MEASURING = { droppable: { strategy: MeasuringStrategy.WhileDragging }, draggable: { measure: measureHeld } };

interface Session {
  ids: string[];
  types: string[];
  title: string;
  rows: () => readonly Item[];
}

export const dropDeps: DropDeps = {
  store: commandClient,
  runBatch,
  pushUndo: (action) => undoStore.push(action),
  notice: toast,
  dispatch: (name, detail) => window.dispatchEvent(detail === undefined ? new Event(name) : new CustomEvent(name, { detail })),
  today,
  clearSelection: () => nav().clearSelection(),
  openReschedule: (ids) => setFrame({ rescheduleIds: ids }),
};

/** The rows a pick-up on this row takes, with their types and the first one's title. */
function sessionFor(data: RowData): Session {
  const s = nav();
  const ids = draggedSet(data.itemId, s.selectedIds, s.visibleIds);
  const byId = new Map(data.rows().map((r) => [r.id, r]));
  const first = byId.get(ids[0]);
  return {
    ids,
    types: ids.map((id) => byId.get(id)?.type ?? "todo"),
    title: first?.title?.trim() ? first.title : "Untitled",
    rows: data.rows,
  };
}

const KEYS = { start: ["Space"], cancel: ["Escape"], end: ["Space", "Enter"] };

const center = (r: ClientRect) => ({ x: r.left + r.width / 2, y: r.top + r.height / 2 });

/** Where the drag points: the pointer, or for the keyboard the preview's centre. */
const pointOf = (pointer: { x: number; y: number } | null, rect: ClientRect | null) => pointer ?? (rect ? center(rect) : null);

/**
 * The target under the pointer (for the keyboard, under the preview's centre),
 * found by the page's own hit test: the rows of a windowed list come and go
 * while it scrolls, and the hit test needs no stored rectangles.
 */
const underPoint: CollisionDetection = ({ droppableContainers, pointerCoordinates, collisionRect }) => {
  const point = pointOf(pointerCoordinates, collisionRect);
  if (!point) return [];
  const el = hitAt(point)?.closest<HTMLElement>("[data-drop-id]");
  const id = el?.dataset.dropId;
  if (!id) return [];
  const container = droppableContainers.find((c) => c.id === id);
  return container ? [{ id, data: { droppableContainer: container, value: 0 } }] : [];
};

/** The last target the keyboard stepped to: the element and where on it, read afresh each step. */
let keyTarget: { el: HTMLElement; fy: number } | null = null;

const pointOn = (el: HTMLElement, fy: number) => {
  const r = el.getBoundingClientRect();
  return { x: r.left + r.width / 2, y: r.top + r.height * fy };
};

/**
 * Arrow keys move the preview to the next drop target in that direction: down
 * over a row means after it, up means before it; left and right cross between
 * the sidebar and the list. Steps start from the last target chosen, not from
 * the measured preview: keys can arrive faster than the preview is measured
 * again, and each must still take one step.
 */
const stepToTarget: KeyboardCoordinateGetter = (event, { currentCoordinates, context }) => {
  const direction = { ArrowDown: "down", ArrowUp: "up", ArrowLeft: "left", ArrowRight: "right" }[event.code];
  const rect = context.collisionRect;
  if (!direction || !rect) return undefined;
  event.preventDefault();
  const measured = center(rect);
  const from = keyTarget?.el.isConnected ? pointOn(keyTarget.el, keyTarget.fy) : measured;
  let best: { el: HTMLElement; fy: number; at: { x: number; y: number } } | null = null;
  let bestDistance = Infinity;
  for (const el of document.querySelectorAll<HTMLElement>("[data-drag-row], [data-drop-id]:not([data-drop-list])")) {
    const r = el.getBoundingClientRect();
    const fy = el.dataset.dragRow !== undefined ? (direction === "up" ? 0.25 : 0.75) : 0.5;
    const to = { x: r.left + r.width / 2, y: r.top + r.height * fy };
    const vertical = direction === "up" || direction === "down";
    if (vertical && (from.x < r.left || from.x > r.right)) continue;
    const ahead = direction === "down" ? to.y - from.y : direction === "up" ? from.y - to.y : direction === "right" ? to.x - from.x : from.x - to.x;
    if (ahead <= 2) continue;
    const distance = vertical ? ahead : Math.hypot(to.x - from.x, to.y - from.y);
    if (distance < bestDistance) {
      bestDistance = distance;
      best = { el, fy, at: to };
    }
  }
  if (!best) return currentCoordinates;
  keyTarget = { el: best.el, fy: best.fy };
  // The sensor's coordinates and the measured rect are equally stale, so their difference is exact.
  return { x: currentCoordinates.x + best.at.x - measured.x, y: currentCoordinates.y + best.at.y - measured.y };
};

/** The preview hangs below and right of the pointer, wherever the row was grabbed, leaving the target in view. */
const underPointer: Modifier = ({ activatorEvent, activeNodeRect, transform }) => {
  if (!activatorEvent || !activeNodeRect || !("clientX" in activatorEvent)) return transform;
  const e = activatorEvent as PointerEvent;
  return { ...transform, x: transform.x + e.clientX - activeNodeRect.left + 14, y: transform.y + e.clientY - activeNodeRect.top + 14 };
};

const announcements: Announcements = {
  onDragStart: () => `Picked up ${describe(current)}.`,
  onDragOver: ({ over }) => (over ? `Over ${describeTarget(over.data.current as DropData | undefined)}.` : "Not over a drop target."),
  onDragEnd: ({ over }) => (over ? `Dropped on ${describeTarget(over.data.current as DropData | undefined)}.` : "Dropped where nothing changes."),
  onDragCancel: () => "Drag cancelled.",
};

let current: Session | null = null;

function describe(session: Session | null): string {
  if (!session) return "a row";
  return session.ids.length > 1 ? `${session.ids.length} rows` : `"${session.title}"`;
}

function describeTarget(data: DropData | undefined): string {
  if (!data) return "a target";
  if (data.kind === "sidebar") return data.target;
  if (data.kind === "day") return `${data.day} (${data.place === "header" ? "top" : "end"})`;
  return "the list";
}

export function DragDropProvider({ children }: { children: ReactNode }) {
  const sensors = useSensors(
    useSensor(PointerSensor, { activationConstraint: { distance: 8 } }),
    useSensor(KeyboardSensor, { keyboardCodes: KEYS, coordinateGetter: stepToTarget }),
  );
  const [preview, setPreview] = useState<Session | null>(null);
  const pointer = useRef<{ x: number; y: number } | null>(null);
  const pending = useRef<UniqueIdentifier | null>(null);
  const clearTimer = useRef<number | undefined>(undefined);
  const blockClick = useRef(0);

  const publish = (ids: string[]) => {
    window.clearTimeout(clearTimer.current);
    nav().setDraggedIds(ids);
  };

  // A pick-up publishes the dragged rows; one that never became a drag drops them half a second later.
  const onDragPending = useCallback((event: DragPendingEvent) => {
    if (pending.current === event.id) return;
    pending.current = event.id;
    const data = rowData.get(event.id);
    if (data) publish(sessionFor(data).ids);
  }, []);
  const onDragAbort = useCallback(() => {
    pending.current = null;
    window.clearTimeout(clearTimer.current);
    clearTimer.current = window.setTimeout(() => nav().setDraggedIds([]), 500);
  }, []);

  const onDragStart = useCallback((event: DragStartEvent) => {
    pending.current = null;
    keyTarget = null;
    const data = (event.active.data.current as RowData | undefined) ?? rowData.get(event.active.id);
    if (!data) return;
    const session = sessionFor(data);
    current = session;
    heldRow = null;
    publish(session.ids);
    useDragUi.setState({ active: true, line: null });
    setPreview(session);
    const e = event.activatorEvent;
    pointer.current = e && "clientX" in e ? { x: (e as PointerEvent).clientX, y: (e as PointerEvent).clientY } : null;
  }, []);

  // The pointer's own position decides before or after a row; the keyboard's is the preview's centre.
  useEffect(() => {
    if (!preview) return;
    const move = (e: PointerEvent) => {
      if (pointer.current) pointer.current = { x: e.clientX, y: e.clientY };
    };
    window.addEventListener("pointermove", move, { passive: true });
    return () => window.removeEventListener("pointermove", move);
  }, [preview]);

  // While dragging, the wheel scrolls the main area wherever the pointer is.
  useEffect(() => {
    if (!preview) return;
    const wheel = (e: WheelEvent) => {
      const main = document.querySelector<HTMLElement>("main.page-scroll");
      if (!main || (e.target instanceof Node && main.contains(e.target))) return;
      e.preventDefault();
      main.scrollBy(0, e.deltaY);
    };
    window.addEventListener("wheel", wheel, { passive: false, capture: true });
    return () => window.removeEventListener("wheel", wheel, { capture: true });
  }, [preview]);

  const pointNow = (event: DragMoveEvent | DragEndEvent) => pointOf(pointer.current, event.active.rect.current.translated);

  const onDragMove = useCallback((event: DragMoveEvent) => {
    const data = event.over?.data.current as DropData | undefined;
    const point = pointNow(event);
    const row = data?.kind === "list" && point ? rowAt(point) : null;
    if (!row || !point) return setDropLine(null);
    const after = dropsAfter(point.y, row.rect.top, row.rect.height);
    setDropLine({ top: Math.round(after ? row.rect.bottom : row.rect.top) - 1, left: row.rect.left, width: row.rect.width });
  }, []);

  const finish = () => {
    current = null;
    keyTarget = null;
    heldRow = null;
    setPreview(null);
    useDragUi.setState({ active: false, line: null });
    nav().setDraggedIds([]);
    blockClick.current = performance.now() + 100;
  };

  const onDragEnd = useCallback((event: DragEndEvent) => {
    const session = current;
    const point = pointNow(event);
    lastHit = null;
    finish();
    const over = event.over;
    const data = over?.data.current as DropData | undefined;
    if (!session || !over || !data || session.ids.length === 0) return;
    const failed = (error: unknown) => console.error("[norla] drop failed:", error);
    if (data.kind === "list") {
      const row = point ? rowAt(point) : null;
      if (!row || !point) return;
      const after = dropsAfter(point.y, row.rect.top, row.rect.height);
      void dropOnRow(dropDeps, data.rows(), session.ids, row.id, after).catch(failed);
    } else if (data.kind === "day") {
      void dropOnDay(dropDeps, data.day, session.ids, data.place).catch(failed);
    } else if (sidebarAccepts(data.target, session.types)) {
      void dropOnSidebar(dropDeps, data.target, session.ids).catch(failed);
    }
  }, []);

  // The click that ends a pointer drag on the row it started from selects nothing.
  useEffect(() => {
    const onClick = (e: MouseEvent) => {
      if (performance.now() < blockClick.current) {
        e.stopPropagation();
        e.preventDefault();
      }
    };
    window.addEventListener("click", onClick, true);
    return () => window.removeEventListener("click", onClick, true);
  }, []);

  const accessibility = useMemo(
    () => ({
      announcements,
      screenReaderInstructions: { draggable: "To pick up a row, press Space. Move it with the arrow keys, drop it with Space or Enter, or cancel with Escape." },
    }),
    [],
  );

  return (
    <DndContext
      sensors={sensors}
      collisionDetection={underPoint}
      measuring={MEASURING}
      autoScroll={{ threshold: { x: 0, y: 0.15 }, interval: 16, acceleration: 25 }}
      accessibility={accessibility}
      onDragPending={onDragPending}
      onDragAbort={onDragAbort}
      onDragStart={onDragStart}
      onDragMove={onDragMove}
      onDragEnd={onDragEnd}
      onDragCancel={finish}
    >
      {children}
      <DragOverlay dropAnimation={null} modifiers={[underPointer]} style={{ width: 300, pointerEvents: "none" }}>
        {preview ? <DragPreview title={preview.title} count={preview.ids.length} /> : null}
      </DragOverlay>
      <DropLineView />
    </DndContext>
  );
}

/** The card under the pointer: the first row's title, cards behind it for more, and the count. */
export function DragPreview({ title, count }: { title: string; count: number }) {
  const behind = count >= 3 ? 2 : count === 2 ? 1 : 0;
  return (
    <div className="drag-preview" data-testid="drag-preview">
      {behind >= 2 && <div className="drag-card behind second" aria-hidden />}
      {behind >= 1 && <div className="drag-card behind first" aria-hidden />}
      <div className="drag-card front">
        <span className="drag-title">{title}</span>
      </div>
      {count > 1 && (
        <span className="drag-count" aria-label={`${count} rows`}>
          {count}
        </span>
      )}
    </div>
  );
}

function DropLineView() {
  const line = useDragUi((s) => s.line);
  if (!line) return null;
  return createPortal(<div className="drop-line" style={{ top: line.top, left: line.left, width: line.width }} aria-hidden />, document.body);
}

// Rows register what a pick-up takes, so a pending pick-up can publish it before the drag starts.
const rowData = new Map<UniqueIdentifier, RowData>();

/** One list row as a drag source; drops on it go to its list. */
export function DragRow({ dndId, item, rows, style, children }: { dndId: string; item: Item; rows: () => readonly Item[]; style: CSSProperties; children: ReactNode }) {
  const data = useMemo<RowData>(() => ({ kind: "row", itemId: item.id, rows }), [item.id, rows]);
  const drag = useDraggable({ id: dndId, data });
  useEffect(() => {
    rowData.set(dndId, data);
    return () => {
      if (rowData.get(dndId) === data) rowData.delete(dndId);
    };
  }, [dndId, data]);
  const dragged = useNavigationStore((s) => s.draggedIds.includes(item.id));
  // Only the dragged rows follow the drag's start and end; the others stay as they are.
  const faded = useDragUi((s) => dragged && s.active);
  return (
    <div
      ref={drag.setNodeRef}
      className={"list-abs drag-row" + (faded ? " dragged" : "")}
      style={style}
      role="presentation"
      data-drag-row={item.id}
      {...drag.listeners}
    >
      {children}
    </div>
  );
}

/** A whole list as one drop target: the ref and attributes for its root element. */
export function useListDrop(rows: (() => readonly Item[]) | undefined) {
  const id = useId();
  const data = useMemo<ListData>(() => ({ kind: "list", rows: rows ?? (() => []) }), [rows]);
  const { setNodeRef } = useDroppable({ id: "list:" + id, data, disabled: !rows });
  return { ref: setNodeRef, attributes: rows ? { "data-drop-id": "list:" + id, "data-drop-list": "" } : {} };
}

/** A day's heading or the end of its rows in a dated list. */
export function DayDrop({ day, place, style, children }: { day: Day; place: "header" | "footer"; style: CSSProperties; children?: ReactNode }) {
  const data = useMemo<DropData>(() => ({ kind: "day", day, place }), [day, place]);
  const { setNodeRef, isOver } = useDroppable({ id: `day:${place}:${day}`, data });
  return (
    <div ref={setNodeRef} className={`list-abs day-drop ${place}` + (isOver ? " over" : "")} style={style} role="presentation" data-drop-id={`day:${place}:${day}`}>
      {children}
    </div>
  );
}

/** A sidebar entry as a drop target; it lights up only for types it takes. */
export function SidebarDropEntry({ target, children }: { target: SidebarDrop; children: ReactNode }) {
  const data = useMemo<DropData>(() => ({ kind: "sidebar", target }), [target]);
  const { setNodeRef, isOver } = useDroppable({ id: `sidebar:${target}`, data });
  const taken = isOver && current !== null && sidebarAccepts(target, current.types);
  return (
    <li ref={setNodeRef} className={"side-drop" + (taken ? " over" : "")} data-drop-id={`sidebar:${target}`}>
      {children}
    </li>
  );
}
