// Today as a day calendar: the to-dos with a time block today drawn on a
// single-day time grid, where a range is selected to create a block and
// blocks are moved and resized with the pointer.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { MouseEvent as ReactMouseEvent, ReactNode } from "react";
import FullCalendar from "@fullcalendar/react";
import timeGridPlugin from "@fullcalendar/timegrid";
import interactionPlugin from "@fullcalendar/interaction";
import type { DateClickArg, EventResizeDoneArg } from "@fullcalendar/interaction";
import type { CalendarApi, DateSelectArg, EventClickArg, EventContentArg, EventDropArg, EventInput, EventMountArg, SlotLabelContentArg } from "@fullcalendar/core";
import { Plus } from "lucide-react";
import { createItemAtTop, createItemNormalized } from "../../store/itemOps";
import { commandClient, runBatch, undoStore } from "../../store/instance";
import { today as todayOf } from "../../store/model";
import { notifyError, toast } from "../../store/errors";
import type { Item } from "../../store/types";
import { nav, useNavigationStore } from "../frame/navigation";
import { publishVisibleIds, usePageLoader, usePageRows } from "../lists/pageCache";
import { todayRows } from "../lists/pageRows";
import { loadPlan } from "../lists/planData";
import { TitleActions } from "../lists/ListPage";
import { MOD_LABEL } from "../frame/layout";
import { openRowMenu } from "../dialogs/ItemMenu";
import { blockTimeText, calendarEvents, diffEvents, hourLabel, moveBlock, newBlockProperties, type CalendarEvent } from "./calendarModel";

const PAGE_KEY = "today:calendar";
/** After a move or resize ends, a click on the grid is part of it for this long. */
const CLICK_GRACE_MS = 250;

const toInput = (e: CalendarEvent): EventInput => ({
  id: e.id,
  title: e.title,
  start: e.start,
  end: e.end,
  extendedProps: { sortOrder: e.sortOrder, color: e.color ?? null },
});

export function DayCalendar({ actions }: { actions?: ReactNode }) {
  const [state, setRows] = usePageRows<Item[]>(PAGE_KEY);
  const rows = state.value;
  const rowsRef = useRef(rows);
  rowsRef.current = rows;
  const [day, setDay] = useState(todayOf);
  const reload = usePageLoader(PAGE_KEY, async (isStale) => {
    const now = todayOf();
    const data = await loadPlan();
    if (isStale()) return;
    setDay(now);
    setRows(todayRows(data, now));
  });

  // The arrow keys walk the Today list's rows in their status order.
  const page = useNavigationStore((s) => s.currentPage);
  useEffect(() => {
    if (page === "today" && rows) publishVisibleIds(rows.map((r) => r.id));
  }, [rows, page]);

  const calendar = useRef<FullCalendar>(null);
  const box = useRef<HTMLDivElement>(null);
  const api = (): CalendarApi | null => calendar.current?.getApi() ?? null;
  const shown = useRef<CalendarEvent[]>([]);
  const gesture = useRef<string | null>(null);
  const gestureEnd = useRef(0);
  const sizeWaiting = useRef(false);
  const [settled, setSettled] = useState(0);

  // The grid follows the page's to-dos, but never in the middle of a move or resize.
  const events = useMemo(() => (rows ? calendarEvents(rows, day) : []), [rows, day]);
  useEffect(() => {
    const cal = api();
    if (!cal || gesture.current) return;
    if (cal.getDate().getTime() !== new Date(`${day}T00:00:00`).getTime()) cal.gotoDate(day);
    const diff = diffEvents(shown.current, events);
    if (diff.removed.length + diff.added.length + diff.moved.length + diff.changed.length === 0) return;
    cal.batchRendering(() => {
      for (const id of diff.removed) cal.getEventById(id)?.remove();
      for (const e of diff.added) cal.addEvent(toInput(e));
      for (const e of diff.moved) cal.getEventById(e.id)?.setDates(e.start, e.end ?? null);
      for (const e of diff.changed) {
        const event = cal.getEventById(e.id);
        if (!event) continue;
        if (event.title !== e.title) event.setProp("title", e.title);
        event.setExtendedProp("sortOrder", e.sortOrder);
        event.setExtendedProp("color", e.color ?? null);
      }
    });
    shown.current = events;
  }, [events, day, settled]);

  // Selected rows show as selected blocks; one being moved counts as selected.
  const selected = useNavigationStore((s) => s.selectedIds);
  const paintSelection = useCallback(() => {
    const ids = nav().selectedIds;
    for (const el of box.current?.querySelectorAll<HTMLElement>(".fc-event[data-event-id]") ?? []) {
      const id = el.dataset.eventId as string;
      el.classList.toggle("is-selected", ids.has(id) || gesture.current === id);
    }
  }, []);
  useEffect(paintSelection, [selected, paintSelection]);

  // Size changes re-lay the grid, after any gesture in progress.
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const observer = new ResizeObserver(() => {
      if (gesture.current) sizeWaiting.current = true;
      else api()?.updateSize();
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  // Shown with the calendar, the page scrolls the now line to its middle.
  useEffect(() => {
    let frame = 0;
    let tries = 0;
    const scroll = () => {
      const line = box.current?.querySelector<HTMLElement>(".fc-timegrid-now-indicator-line");
      if (!line) {
        if (tries++ < 60) frame = requestAnimationFrame(scroll);
        return;
      }
      const scroller = scrollParent(line);
      if (!scroller) return;
      const lineTop = line.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop;
      const max = scroller.scrollHeight - scroller.clientHeight;
      scroller.scrollTop = Math.max(0, Math.min(max, lineTop - scroller.clientHeight / 2));
    };
    frame = requestAnimationFrame(scroll);
    return () => cancelAnimationFrame(frame);
  }, []);

  const startGesture = useCallback(
    (id: string) => {
      gesture.current = id;
      paintSelection();
    },
    [paintSelection],
  );
  const onGestureStart = useCallback((info: { event: { id: string } }) => startGesture(info.event.id), [startGesture]);
  const endGesture = useCallback(() => {
    gesture.current = null;
    gestureEnd.current = performance.now();
    if (sizeWaiting.current) {
      sizeWaiting.current = false;
      api()?.updateSize();
    }
    setSettled((n) => n + 1);
  }, []);

  /** A block dropped at a new time or resized: shown at once, then written; put back when the write fails. */
  const onMoved = useCallback(
    async (info: EventDropArg | EventResizeDoneArg) => {
      const id = info.event.id;
      const row = rowsRef.current?.find((r) => r.id === id);
      const start = info.event.start;
      if (!row || !start) return;
      const show = (next: Item) => setRows((prev) => (prev ?? []).map((r) => (r.id === id ? next : r)));
      await moveBlock(
        {
          store: commandClient,
          runBatch,
          pushUndo: (action) => undoStore.push(action),
          show,
          revert: () => info.revert(),
          reload: () => void reload(),
          report: (error) => notifyError("Could not move the block", error),
        },
        row,
        start,
        info.event.end,
      );
    },
    [setRows, reload],
  );

  const onSelect = useCallback(
    async (info: DateSelectArg) => {
      info.view.calendar.unselect();
      try {
        const item = await createItemNormalized(commandClient, "todo", "New to-do", JSON.stringify(newBlockProperties(info.start, info.end)));
        await reload();
        nav().openItem(item.id);
      } catch (error) {
        notifyError("Could not create the to-do", error);
      }
    },
    [reload],
  );

  const onEventClick = useCallback((info: EventClickArg) => {
    const id = info.event.id;
    const s = nav();
    if (s.selectedIds.size === 1 && s.selectedIds.has(id)) s.openItem(id);
    else s.selectRange([id]);
  }, []);

  const onDateClick = useCallback((_info: DateClickArg) => {
    if (performance.now() - gestureEnd.current > CLICK_GRACE_MS) nav().clearSelection();
  }, []);

  const onContextMenu = useCallback((e: ReactMouseEvent) => {
    const el = (e.target as Element).closest<HTMLElement>(".fc-event[data-event-id]");
    if (!el) return;
    e.preventDefault();
    openRowMenu(el.dataset.eventId as string, e.clientX, e.clientY);
  }, []);

  const onMount = useCallback((info: EventMountArg) => {
    info.el.dataset.eventId = info.event.id;
    info.el.classList.toggle("is-selected", nav().selectedIds.has(info.event.id) || gesture.current === info.event.id);
  }, []);

  // The same add button and Control-N as the list: a to-do for today, opened.
  const add = useCallback(async () => {
    try {
      const item = await createItemAtTop(commandClient, "todo", "New to-do", rowsRef.current ?? [], JSON.stringify({ status: "todo", priority: "none", schedule: { kind: "dated", date: todayOf() } }));
      await reload();
      nav().openItem(item.id);
    } catch (error) {
      console.error("[norla] create failed:", error);
      toast("Could not create the item");
    }
  }, [reload]);
  useEffect(() => {
    const onNew = () => void add();
    window.addEventListener("norla:new-item", onNew);
    return () => window.removeEventListener("norla:new-item", onNew);
  }, [add]);

  // The grid's options stay the same objects, so a render never resets a gesture.
  const options = useMemo(
    () => ({
      plugins: [timeGridPlugin, interactionPlugin],
      initialView: "timeGridDay",
      initialDate: day,
      timeZone: "local",
      headerToolbar: false as const,
      dayHeaders: false,
      allDaySlot: false,
      slotMinTime: "00:00:00",
      slotMaxTime: "24:30:00",
      slotDuration: "00:30:00",
      slotLabelInterval: "01:00",
      snapDuration: "00:15:00",
      height: "auto",
      expandRows: false,
      handleWindowResize: false,
      editable: true,
      eventResizableFromStart: true,
      selectable: true,
      selectMirror: true,
      selectMinDistance: 5,
      unselectAuto: true,
      nowIndicator: true,
      slotEventOverlap: false,
      eventOrder: ["start", "-duration", "allDay", "sortOrder", "title", "id"],
      eventOrderStrict: true,
      slotLabelContent: (arg: SlotLabelContentArg) => {
        const { hour, half } = hourLabel(arg.date);
        return (
          <span className="cal-hour">
            <span className="cal-hour-num">{hour}</span>
            <span className="cal-hour-half">{half}</span>
          </span>
        );
      },
      eventContent: (arg: EventContentArg) => <BlockContent arg={arg} />,
    }),
    [], // eslint-disable-line react-hooks/exhaustive-deps
  );

  return (
    <div className="day-calendar" ref={box} onContextMenu={onContextMenu} data-testid="day-calendar">
      <TitleActions>
        {actions}
        <button type="button" className="icon-button" onClick={() => void add()} title={`New To-Do (${MOD_LABEL}N)`} aria-label="New To-Do">
          <Plus size={17} strokeWidth={1.75} aria-hidden />
        </button>
      </TitleActions>
      <FullCalendar
        ref={calendar}
        {...options}
        select={onSelect}
        eventClick={onEventClick}
        dateClick={onDateClick}
        eventDrop={onMoved}
        eventResize={onMoved}
        eventDragStart={onGestureStart}
        eventResizeStart={onGestureStart}
        eventDragStop={endGesture}
        eventResizeStop={endGesture}
        eventDidMount={onMount}
      />
    </div>
  );
}

function BlockContent({ arg }: { arg: EventContentArg }) {
  const color = arg.event.extendedProps.color as string | null;
  const start = arg.event.start;
  return (
    <div className="cal-block">
      {color && <span className="cal-prio" style={{ background: color }} aria-hidden />}
      <div className="cal-title">{arg.event.title}</div>
      {start && <div className="cal-time">{blockTimeText(start, arg.event.end)}</div>}
    </div>
  );
}

function scrollParent(el: HTMLElement): HTMLElement | null {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const overflow = getComputedStyle(p).overflowY;
    if ((overflow === "auto" || overflow === "scroll") && p.scrollHeight > p.clientHeight) return p;
  }
  return null;
}
