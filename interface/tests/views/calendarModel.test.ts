import { describe, expect, it } from "vitest";
import {
  blockSchedule,
  blockTimeText,
  calendarEvents,
  diffEvents,
  durationLabel,
  hourLabel,
  newBlockProperties,
  parseLocal,
  shiftBlock,
} from "../../src/views/calendar/calendarModel";
import { itemRow, makeStore } from "../store/helpers";
import { moveBlock, type BlockMoveSteps } from "../../src/views/calendar/calendarModel";
import type { Item } from "../../src/store/types";
import type { UndoAction } from "../../src/store/undo";

const TODAY = "2024-03-28";
const block = (start: string, end: string) => ({ kind: "scheduled", start, end });

describe("calendar events", () => {
  it("maps today's blocks and leaves out dated to-dos and blocks of other days", () => {
    const rows = [
      itemRow("a", "todo", { status: "todo", priority: "urgent", schedule: block(`${TODAY}T09:00:00`, `${TODAY}T10:15:00`) }, { title: "Standup", sort_order: 3000 }),
      itemRow("b", "todo", { status: "todo", priority: "none", schedule: block(`${TODAY}T11:00:00`, `${TODAY}T11:30:00`) }, { title: "  " }),
      itemRow("c", "todo", { status: "todo", schedule: { kind: "dated", date: TODAY } }),
      itemRow("d", "todo", { status: "todo", schedule: block("2024-03-27T09:00:00", "2024-03-27T10:00:00") }),
      itemRow("e", "project", { status: "not_started", schedule: block(`${TODAY}T09:00:00`, `${TODAY}T10:00:00`) }),
      itemRow("f", "todo", { priority: "low", schedule: block(`${TODAY}T13:00:00`, `${TODAY}T14:00:00`) }),
    ];
    expect(calendarEvents(rows, TODAY)).toEqual([
      { id: "a", title: "Standup", start: `${TODAY}T09:00:00`, end: `${TODAY}T10:15:00`, sortOrder: 3000, color: "#ef4444" },
      { id: "b", title: "Untitled", start: `${TODAY}T11:00:00`, end: `${TODAY}T11:30:00`, sortOrder: 0 },
      { id: "f", title: "f", start: `${TODAY}T13:00:00`, end: `${TODAY}T14:00:00`, sortOrder: 0, color: "#22c55e" },
    ]);
  });

  it.each([
    ["high", "#f59e0b"],
    ["medium", "#eab308"],
  ])("colours a %s priority %s", (priority, color) => {
    const row = itemRow("a", "todo", { priority, schedule: block(`${TODAY}T09:00:00`, `${TODAY}T10:00:00`) });
    expect(calendarEvents([row], TODAY)[0].color).toBe(color);
  });
});

describe("time labels", () => {
  it.each([
    { start: "09:00", end: "10:15", expected: "9:00\u201310:15 · 1h 15m" },
    { start: "09:00", end: "10:30", expected: "9:00\u201310:30 · 1h 30m" },
    { start: "11:00", end: "13:00", expected: "11:00\u20131:00 · 2h" },
    { start: "12:05", end: "12:50", expected: "12:05\u201312:50 · 45m" },
    { start: "00:00", end: "00:15", expected: "12:00\u201312:15 · 15m" },
    { start: "23:30", end: "24:00", expected: "11:30\u201312:00 · 30m" },
  ])("$start–$end reads $expected", ({ start, end, expected }) => {
    const s = parseLocal(`${TODAY}T${start}:00`);
    const e = end === "24:00" ? parseLocal("2024-03-29T00:00:00") : parseLocal(`${TODAY}T${end}:00`);
    expect(blockTimeText(s, e)).toBe(expected);
  });

  it("reads half an hour for a block without an end", () => {
    expect(blockTimeText(parseLocal(`${TODAY}T08:45:00`), null)).toBe("8:45\u20139:15 · 30m");
  });

  it.each([
    [90, "1h 30m"],
    [120, "2h"],
    [45, "45m"],
    [0, "0m"],
    [1500, "25h"],
  ])("%i minutes → %s", (minutes, expected) => {
    expect(durationLabel(minutes)).toBe(expected);
  });

  it.each([
    [0, { hour: "12", half: "am" }],
    [9, { hour: "9", half: "am" }],
    [12, { hour: "12", half: "pm" }],
    [23, { hour: "11", half: "pm" }],
  ])("hour %i is labelled %o", (hour, expected) => {
    expect(hourLabel(new Date(2024, 2, 28, hour))).toEqual(expected);
  });
});

describe("block schedules", () => {
  it("writes a new block's range as local date-times with seconds", () => {
    expect(newBlockProperties(parseLocal(`${TODAY}T09:00:00`), parseLocal(`${TODAY}T10:15:00`))).toEqual({
      status: "todo",
      priority: "none",
      schedule: block(`${TODAY}T09:00:00`, `${TODAY}T10:15:00`),
    });
  });

  it("gives a dropped block without an end half an hour", () => {
    expect(blockSchedule(parseLocal(`${TODAY}T23:45:00`), null)).toEqual(block(`${TODAY}T23:45:00`, "2024-03-29T00:15:00"));
  });

  it.each([
    { from: ["09:15", "10:00"], minutes: 60, to: ["10:15", "11:00"] },
    { from: ["09:15", "10:00"], minutes: -45, to: ["08:30", "09:15"] },
    { from: ["09:00", "10:15"], minutes: 15, to: ["09:15", "10:30"] },
  ])("moving $from by $minutes minutes keeps its length and its quarter hours", ({ from, minutes, to }) => {
    const moved = shiftBlock(block(`${TODAY}T${from[0]}:00`, `${TODAY}T${from[1]}:00`) as never, minutes);
    expect(moved).toEqual(block(`${TODAY}T${to[0]}:00`, `${TODAY}T${to[1]}:00`));
  });

  it("moves an overnight block across midnight", () => {
    expect(shiftBlock(block(`${TODAY}T23:00:00`, "2024-03-29T00:30:00") as never, 30)).toEqual(block(`${TODAY}T23:30:00`, "2024-03-29T01:00:00"));
  });
});

describe("keeping the grid current", () => {
  const ev = (id: string, start: string, title = id) => ({ id, title, start: `${TODAY}T${start}:00`, end: `${TODAY}T23:00:00`, sortOrder: 0 });
  it("removes, adds and moves what differs", () => {
    const diff = diffEvents([ev("a", "09:00"), ev("b", "10:00"), ev("c", "11:00")], [ev("b", "10:30"), ev("c", "11:00", "Renamed"), ev("d", "12:00")]);
    expect(diff.removed).toEqual(["a"]);
    expect(diff.added.map((e) => e.id)).toEqual(["d"]);
    expect(diff.moved.map((e) => e.id)).toEqual(["b"]);
    expect(diff.changed.map((e) => e.id)).toEqual(["c"]);
  });
});

describe("moving a block", () => {
  async function steps() {
    const { store } = await makeStore();
    const log: string[] = [];
    const shown: Item[] = [];
    const undo: UndoAction[] = [];
    const s: BlockMoveSteps = {
      store,
      runBatch: (action) => action(),
      pushUndo: (a) => undo.push(a),
      show: (row) => shown.push(row),
      revert: () => log.push("revert"),
      reload: () => log.push("reload"),
      report: (error) => log.push("report: " + (error as Error).message),
    };
    return { store, s, log, shown, undo };
  }

  it("shows the new times at once, writes them and takes the stored row", async () => {
    const { store, s, log, shown, undo } = await steps();
    const row = store.createItem("todo", "Standup", JSON.stringify({ status: "todo", priority: "high", schedule: block(`${TODAY}T09:15:00`, `${TODAY}T10:00:00`) }));
    expect(await moveBlock(s, row, parseLocal(`${TODAY}T10:15:00`), parseLocal(`${TODAY}T11:00:00`))).toBe(true);
    expect(JSON.parse(shown[0].properties)).toEqual({ status: "todo", priority: "high", schedule: block(`${TODAY}T10:15:00`, `${TODAY}T11:00:00`) });
    expect(shown[0].updated_at > row.updated_at || shown[0].updated_at === row.updated_at).toBe(true);
    expect(shown[1]).toEqual(store.getItem(row.id));
    expect(JSON.parse(store.getItem(row.id).properties).schedule).toEqual(block(`${TODAY}T10:15:00`, `${TODAY}T11:00:00`));
    expect(undo).toEqual([{ type: "update", itemId: row.id, prevProperties: row.properties }]);
    expect(log).toEqual([]);
  });

  it("puts the block back, reloads and reports when the write fails", async () => {
    const { store, s, log, undo } = await steps();
    const row = store.createItem("todo", "Gone", JSON.stringify({ status: "todo", schedule: block(`${TODAY}T09:00:00`, `${TODAY}T10:00:00`) }));
    store.hardDeleteItem(row.id);
    expect(await moveBlock(s, row, parseLocal(`${TODAY}T11:00:00`), null)).toBe(false);
    expect(log).toEqual(["revert", "reload", "report: Item not found: " + row.id]);
    expect(undo).toEqual([]);
  });
});
