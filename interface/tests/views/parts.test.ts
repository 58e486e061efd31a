import { describe, expect, it } from "vitest";
import { commandMatches, resultHint, takeAllWord } from "../../src/views/dialogs/search";
import { MIXED_MOVE, moveSource, moveTargetType } from "../../src/views/dialogs/moveTo";
import { copyPositions, copyTitle, orderSources } from "../../src/views/frame/duplicate";
import { readTodayMode, readTodaySort, stepMode } from "../../src/views/lists/TodayPage";
import { monthGrid } from "../../src/views/dialogs/Pickers";
import { layoutClass } from "../../src/views/frame/layout";
import { dayHint } from "../../src/views/lists/labels";
import { applyOptimisticRows, type PageModel } from "../../src/views/lists/ListPage";
import { itemRow } from "../store/helpers";

describe("the :all word", () => {
  it.each([
    { text: "milk", expected: { query: "milk", all: false } },
    { text: ":all", expected: { query: ":all", all: false } },
    { text: ":all ", expected: { query: "", all: true } },
    { text: ":all milk", expected: { query: "milk", all: true } },
    { text: "milk :all ", expected: { query: "milk ", all: true } },
    { text: "oat :all milk", expected: { query: "oat milk", all: true } },
    { text: ":allergy ", expected: { query: ":allergy ", all: false } },
    { text: "x:all ", expected: { query: "x:all ", all: false } },
  ])("$text", ({ text, expected }) => {
    expect(takeAllWord(text)).toEqual(expected);
  });
});

describe("command matching", () => {
  it.each([
    { title: "Enter Demo Mode", query: "demo", expected: true },
    { title: "Enter Demo Mode", query: "ent de", expected: true },
    { title: "Enter Demo Mode", query: "DEMO mo", expected: true },
    { title: "Enter Demo Mode", query: "emo", expected: false },
    { title: "Exit Demo Mode", query: "demo x", expected: false },
    { title: "Exit Demo Mode", query: "  ", expected: false },
  ])("$query in $title → $expected", ({ title, query, expected }) => {
    expect(commandMatches(title, query)).toBe(expected);
  });
});

describe("result hints", () => {
  const today = "2024-03-28";
  it.each([
    { item: itemRow("a", "todo", { schedule: { kind: "dated", date: "2024-03-28" } }), expected: "Today" },
    { item: itemRow("a", "todo", { schedule: { kind: "scheduled", start: "2024-03-29T09:00:00", end: "2024-03-29T10:00:00" } }), expected: "Tomorrow" },
    { item: itemRow("a", "todo", { schedule: { kind: "dated", date: "2024-03-27" } }), expected: "Yesterday" },
    { item: itemRow("a", "todo", { schedule: { kind: "dated", date: "2024-04-02" } }), expected: "Tue, 2 Apr" },
    { item: itemRow("a", "todo", { schedule: { kind: "dated", date: "2025-01-06" } }), expected: "Mon, 6 Jan 2025" },
    { item: itemRow("a", "todo", {}), expected: null },
    { item: itemRow("p", "project", { status: "in_progress" }), expected: "In progress" },
    { item: itemRow("p", "project", { status: "not_started" }), expected: "Not started" },
    { item: itemRow("p", "project", { status: "done" }), expected: null },
    { item: itemRow("r", "routine", { description: "Water the ferns" }), expected: "Water the ferns" },
    { item: itemRow("g", "goal", { status: "active" }), expected: null },
  ])("$item.type $item.properties → $expected", ({ item, expected }) => {
    expect(resultHint(item, today)).toBe(expected);
  });

  it("day hints say the year only when it is not this one", () => {
    expect(dayHint("2023-12-31", "2024-01-02")).toBe("Sun, 31 Dec 2023");
  });
});

describe("move-to", () => {
  const t = { type: "todo" };
  const p = { type: "project" };
  const g = { type: "goal" };
  it.each([
    { items: [t, t], expected: "project" },
    { items: [p], expected: "goal" },
    { items: [t, p], expected: null },
    { items: [g], expected: null },
    { items: [], expected: null },
  ])("$items → $expected", ({ items, expected }) => {
    expect(moveTargetType(items)).toBe(expected);
  });

  it("names one source by its title and several by their count", () => {
    expect(moveSource([{ title: "Milk" }])).toBe("Milk");
    expect(moveSource([{ title: "" }])).toBe("Untitled");
    expect(moveSource([{ title: "a" }, { title: "b" }])).toBe("2 items");
    expect(MIXED_MOVE).toBe("Move supports todos (→ project) or projects (→ goal)");
  });
});

describe("duplicate", () => {
  it("titles copies", () => {
    expect(copyTitle("Milk")).toBe("Milk (copy)");
    expect(copyTitle("")).toBe("Untitled (copy)");
    expect(copyTitle(null)).toBe("Untitled (copy)");
  });

  it("orders sources by position with none as 0 and places copies 0.001 apart after the last", () => {
    const sources = orderSources([
      itemRow("c", "todo", {}, { sort_order: 3000 }),
      itemRow("none", "todo", {}, { sort_order: null }),
      itemRow("a", "todo", {}, { sort_order: -500 }),
    ]);
    expect(sources.map((s) => s.id)).toEqual(["a", "none", "c"]);
    expect(copyPositions(sources, 3)).toEqual([3000.001, 3000.002, 3000.003]);
    expect(copyPositions([itemRow("x", "todo", {}, { sort_order: null })], 1)).toEqual([0.001]);
  });
});

describe("Today modes", () => {
  it.each([
    { stored: "project", expected: "project" },
    { stored: "status", expected: "status" },
    { stored: "calendar", expected: "status" },
    { stored: null, expected: "status" },
  ])("stored $stored reads as $expected", ({ stored, expected }) => {
    expect(readTodaySort(stored)).toBe(expected);
  });

  it.each([
    { view: "calendar", sort: "project", expected: "calendar" },
    { view: "list", sort: "project", expected: "project" },
    { view: "Calendar", sort: null, expected: "status" },
    { view: "grid", sort: "project", expected: "project" },
    { view: null, sort: null, expected: "status" },
  ])("view $view and sort $sort open $expected", ({ view, sort, expected }) => {
    expect(readTodayMode(view, sort)).toBe(expected);
  });

  it("steps through the modes and stays at the ends", () => {
    expect(stepMode("status", "right")).toBe("project");
    expect(stepMode("project", "right")).toBe("calendar");
    expect(stepMode("calendar", "right")).toBe("calendar");
    expect(stepMode("calendar", "left")).toBe("project");
    expect(stepMode("project", "left")).toBe("status");
    expect(stepMode("status", "left")).toBe("status");
  });
});

describe("frame helpers", () => {
  it.each([
    [400, "narrow"],
    [767, "narrow"],
    [768, "tablet"],
    [1023, "tablet"],
    [1024, "desktop"],
    [1920, "desktop"],
  ] as const)("%i px is %s", (width, expected) => {
    expect(layoutClass(width)).toBe(expected);
  });

  it("lays a month out from Monday", () => {
    const march = monthGrid(2024, 2);
    expect(march.slice(0, 5)).toEqual([null, null, null, null, "2024-03-01"]);
    expect(march.filter(Boolean)).toHaveLength(31);
    expect(monthGrid(2024, 1).filter(Boolean)).toHaveLength(29);
  });
});

describe("optimistic reorder", () => {
  const model = (rows: ReturnType<typeof itemRow>[]): PageModel => ({
    groups: [{ key: "all", label: "", dateBadge: false, rows }],
    rows,
    tags: { tags: [], byItem: new Map(), byTag: new Map() },
    parentTitle: new Map(),
    progress: new Map(),
    today: "2024-03-28",
  });
  it("takes the event's rows unless the page's row is strictly newer", () => {
    const older = itemRow("a", "todo", {}, { sort_order: 1, updated_at: "2024-03-28T10:00:00.000Z" });
    const newer = itemRow("b", "todo", {}, { sort_order: 2, updated_at: "2024-03-28T12:00:00.000Z" });
    const next = applyOptimisticRows(model([older, newer]), [
      { ...older, sort_order: 5, updated_at: "2024-03-28T11:00:00.000Z" },
      { ...newer, sort_order: 9, updated_at: "2024-03-28T11:00:00.000Z" },
    ]);
    expect(next.rows.map((r) => [r.id, r.sort_order])).toEqual([
      ["a", 5],
      ["b", 2],
    ]);
  });
});

describe("optimistic reorder of a group", () => {
  it("shows the event's order at once", () => {
    const rows = ["a", "b", "c"].map((id, i) => itemRow(id, "todo", {}, { sort_order: i }));
    const page: PageModel = {
      groups: [{ key: "all", label: "", dateBadge: false, rows }],
      rows,
      tags: { tags: [], byItem: new Map(), byTag: new Map() },
      parentTitle: new Map(),
      progress: new Map(),
      today: "2024-03-28",
    };
    const [a, b, c] = rows;
    const next = applyOptimisticRows(page, [
      { ...c, sort_order: 1000 },
      { ...a, sort_order: 2000 },
      { ...b, sort_order: 3000 },
    ]);
    expect(next.rows.map((r) => [r.id, r.sort_order])).toEqual([
      ["c", 1000],
      ["a", 2000],
      ["b", 3000],
    ]);
  });
});
