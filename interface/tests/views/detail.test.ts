import { afterEach, describe, expect, it, vi } from "vitest";
import {
  BLOCK_MINUTES,
  parseTypedDay,
  parseTypedTime,
  roundedStart,
  splitDuration,
  timeOff,
  timeOn,
  withDuration,
  withEnd,
  withStart,
  DAY_HINT,
  TIME_HINT,
} from "../../src/views/detail/schedule";
import { shouldWriteTitle, titleEditor, TITLE_DEBOUNCE_MS } from "../../src/views/detail/title";
import { goalProgress, percent, publicText, visibilityValue } from "../../src/views/detail/plan";
import { withKey } from "../../src/views/detail/edit";
import { itemRow } from "../store/helpers";
import type { Item } from "../../src/store/types";

const at = (h: number, m: number, s = 0) => new Date(2024, 4, 6, h, m, s);

describe("the Time switch", () => {
  it.each([
    [9, 58, "10:00"],
    [9, 56, "10:00"],
    [10, 0, "10:00"],
    [10, 1, "10:05"],
    [13, 55, "13:55"],
    [23, 57, "23:55"],
  ])("turned on at %i:%i starts at %s and lasts 30 minutes", (h, m, start) => {
    const schedule = timeOn(undefined, at(h, m)) as { start: string; end: string };
    expect(schedule.start).toBe(`2024-05-06T${start}:00`);
    const [sh, sm] = start.split(":").map(Number);
    const end = new Date(2024, 4, 6, sh, sm + BLOCK_MINUTES);
    expect(schedule.end.slice(11, 16)).toBe(`${String(end.getHours()).padStart(2, "0")}:${String(end.getMinutes()).padStart(2, "0")}`);
  });

  it("uses the dated day, else the block's day, else today", () => {
    expect(timeOn({ kind: "dated", date: "2024-06-01" }, at(9, 58))).toEqual({ kind: "scheduled", start: "2024-06-01T10:00:00", end: "2024-06-01T10:30:00" });
    expect(timeOn({ kind: "floating" }, at(9, 58))).toMatchObject({ start: "2024-05-06T10:00:00" });
    expect(roundedStart(at(9, 56, 59))).toBe(600);
  });

  it("turned off keeps the start day without a time", () => {
    expect(timeOff({ kind: "scheduled", start: "2024-06-01T22:00:00", end: "2024-06-02T01:00:00" })).toEqual({ kind: "dated", date: "2024-06-01" });
  });
});

describe("the block's start, end and duration", () => {
  const block = { kind: "scheduled", start: "2024-06-01T22:00:00", end: "2024-06-02T01:00:00" };
  it("a new start keeps the length", () => {
    expect(withStart(block, { day: "2024-06-03", minutes: 9 * 60 })).toEqual({ kind: "scheduled", start: "2024-06-03T09:00:00", end: "2024-06-03T12:00:00" });
    expect(withStart({ kind: "scheduled", start: "2024-06-01T08:00:00" }, { day: "2024-06-01", minutes: 600 })).toMatchObject({ end: "2024-06-01T10:30:00" });
  });
  it("an end before the start is refused; a far end is held to 99 days", () => {
    expect(withEnd(block, { day: "2024-06-01", minutes: 21 * 60 })).toBeNull();
    expect(withEnd(block, { day: "2024-12-31", minutes: 0 })).toMatchObject({ end: "2024-09-08T22:00:00" });
  });
  it.each([
    [100 * 24 * 60, "2024-09-08T22:00:00"],
    [99 * 24 * 60, "2024-09-08T22:00:00"],
    [90, "2024-06-01T23:30:00"],
    [0, "2024-06-01T22:00:00"],
  ])("a duration of %i minutes ends at %s", (minutes, end) => {
    expect(withDuration(block, minutes)).toMatchObject({ start: block.start, end });
  });
  it("splits a duration into days, hours and minutes", () => {
    expect(splitDuration(3 * 60)).toEqual({ days: 0, hours: 3, minutes: 0 });
    expect(splitDuration(26 * 60 + 5)).toEqual({ days: 1, hours: 2, minutes: 5 });
  });
});

describe("typed days and times", () => {
  it.each([
    ["2024-05-31", "2024-05-31"],
    [" 2024-5-3 ", "2024-05-03"],
    ["today", "2024-05-06"],
    ["Tomorrow", "2024-05-07"],
    ["+3", "2024-05-09"],
    ["-1", "2024-05-05"],
    ["", null],
  ])("%j reads as %j", (text, day) => {
    expect(parseTypedDay(text, "2024-05-06")).toEqual({ ok: true, value: day });
  });
  it.each(["2024-02-30", "2024-13-01", "31/05/2024", "soon", "2024-05"])("%j is refused with a hint", (text) => {
    expect(parseTypedDay(text, "2024-05-06")).toEqual({ ok: false, hint: DAY_HINT });
  });
  it.each([
    ["9", 540],
    ["09:30", 570],
    ["930", 570],
    ["9.30", 570],
    ["9:30 pm", 1290],
    ["12am", 0],
    ["12 PM", 720],
    ["23:59", 1439],
  ])("%j reads as %i minutes", (text, minutes) => {
    expect(parseTypedTime(text)).toEqual({ ok: true, value: minutes });
  });
  it.each(["24:00", "9:60", "13pm", "noon", "", "1:2"])("%j is refused", (text) => {
    expect(parseTypedTime(text)).toEqual({ ok: false, hint: TIME_HINT });
  });
});

describe("the title field", () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    ["same text", "Milk", "Milk", false],
    ["emptied default title", "", "New to-do", false],
    ["emptied routine default", "", "New Routine", false],
    ["emptied real title", "", "Milk", true],
    ["renamed default", "Milk", "New to-do", true],
  ])("%s: write is %s", (_, text, written, expected) => {
    expect(shouldWriteTitle(text, written)).toBe(expected);
  });

  it("writes 400 ms after the last keystroke, at once on leaving, and what was typed when closed", () => {
    vi.useFakeTimers();
    const writes: [string, string][] = [];
    const editor = titleEditor("New to-do", (t, p) => writes.push([t, p]));
    editor.type("M");
    vi.advanceTimersByTime(TITLE_DEBOUNCE_MS - 1);
    editor.type("Mi");
    vi.advanceTimersByTime(TITLE_DEBOUNCE_MS - 1);
    expect(writes).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(writes).toEqual([["Mi", "New to-do"]]);
    editor.type("Milk");
    editor.commit();
    editor.commit();
    expect(writes).toEqual([
      ["Mi", "New to-do"],
      ["Milk", "Mi"],
    ]);
    editor.type("Milk!");
    editor.dispose();
    expect(writes.at(-1)).toEqual(["Milk!", "Milk"]);
    vi.advanceTimersByTime(TITLE_DEBOUNCE_MS);
    expect(writes).toHaveLength(3);
  });

  it("a title written elsewhere becomes the base of the next write", () => {
    const writes: string[] = [];
    const editor = titleEditor("A", (t) => writes.push(t));
    editor.reset("B");
    editor.type("B");
    editor.commit();
    expect(writes).toEqual([]);
  });
});

describe("goal and project figures", () => {
  let n = 0;
  const todo = (status: string) => itemRow("t" + n++, "todo", { status });
  it("a goal with one project of four to-dos (three done) and one loose done to-do shows 80 %", () => {
    const project = itemRow("p", "project", { status: "in_progress" });
    const children: Record<string, Item[]> = { p: [todo("done"), todo("done"), todo("cancelled"), todo("todo")] };
    const progress = goalProgress([project, todo("done")], (id) => children[id] ?? []);
    expect(progress).toEqual({ total: 5, done: 4 });
    expect(percent(progress)).toBe(80);
  });
  it("a project without to-dos counts once; archived children do not count", () => {
    const empty = itemRow("e", "project", { status: "done" });
    const gone = itemRow("g", "project", { status: "not_started" }, { deleted: true });
    expect(goalProgress([empty, gone, todo("todo")], () => [])).toEqual({ total: 2, done: 1 });
    expect(percent({ total: 0, done: 0 })).toBe(0);
    expect(percent({ total: 3, done: 2 })).toBe(67);
  });
  it("public writes the key, private removes it", () => {
    const props = withKey({ status: "done" }, "visibility", visibilityValue("public"));
    expect(props).toEqual({ status: "done", visibility: "public" });
    expect(withKey(props, "visibility", visibilityValue("private"))).toEqual({ status: "done" });
    expect(publicText("goal")).toBe("Shown read-only on your website together with its public projects. Tasks are never published.");
    expect(publicText("project")).toBe("Shown read-only on your website. Tasks are never published.");
  });
});
