import { describe, expect, it } from "vitest";
import { draggedSet, dropsAfter, evenlySpaced, footerPositions, headerPositions, planRowDrop, sidebarAccepts, sidebarTodoProperties } from "../../src/views/drag/dragDrop";
import { itemRow } from "../store/helpers";
import type { Item } from "../../src/store/types";

describe("the dragged set", () => {
  const visible = ["a", "b", "c", "d", "e"];
  it.each([
    { picked: "c", selected: [], expected: ["c"] },
    { picked: "c", selected: ["c"], expected: ["c"] },
    { picked: "c", selected: ["a", "b"], expected: ["c"] },
    // The selection in display order, whatever order it was made in.
    { picked: "b", selected: ["e", "b", "a"], expected: ["a", "b", "e"] },
    { picked: "e", selected: ["e", "x", "a"], expected: ["a", "e", "x"] },
  ])("$picked of $selected → $expected", ({ picked, selected, expected }) => {
    expect(draggedSet(picked, new Set(selected), visible)).toEqual(expected);
  });
});

describe("evenly spaced positions", () => {
  it.each([
    { n: 1, lower: null, upper: null, expected: [1000] },
    { n: 3, lower: null, upper: null, expected: [1000, 2000, 3000] },
    { n: 3, lower: 1000, upper: 2000, expected: [1250, 1500, 1750] },
    { n: 2, lower: 500, upper: null, expected: [1500, 2500] },
    { n: 0, lower: 1, upper: 2, expected: [] },
  ])("$n between $lower and $upper", ({ n, lower, upper, expected }) => {
    expect(evenlySpaced(n, lower, upper)).toEqual(expected);
  });

  it("puts header drops at 0 and footer drops below every row", () => {
    expect(headerPositions(3)).toEqual([0, 0, 0]);
    expect(footerPositions(2)).toEqual([10_000_999, 10_001_999]);
    expect(footerPositions(1)).toEqual([10_000_999]);
  });
});

const todo = (id: string, props: Record<string, unknown> = {}, sort: number | null = null): Item =>
  itemRow(id, "todo", { status: "todo", ...props }, { sort_order: sort });
const five = () => ["a", "b", "c", "d", "e"].map((id, i) => todo(id, {}, (i + 1) * 10));
const order = (plan: ReturnType<typeof planRowDrop>) => plan?.rows.map((r) => r.id) ?? null;

describe("a drop on a row", () => {
  it.each([
    // Three selected rows of five onto the first row's upper half go first, in list order.
    { dragged: ["d", "b", "e"], target: "a", after: false, expected: ["b", "d", "e", "a", "c"] },
    { dragged: ["b"], target: "d", after: true, expected: ["a", "c", "d", "b", "e"] },
    { dragged: ["b"], target: "d", after: false, expected: ["a", "c", "b", "d", "e"] },
    { dragged: ["e"], target: "a", after: false, expected: ["e", "a", "b", "c", "d"] },
    // Onto a dragged row: the first undragged row after it takes its place ...
    { dragged: ["a", "c", "e"], target: "a", after: false, expected: ["a", "c", "e", "b", "d"] },
    { dragged: ["b", "c"], target: "c", after: true, expected: ["a", "d", "b", "c", "e"] },
    // ... or, with none after it, the last one before it.
    { dragged: ["d", "e"], target: "e", after: true, expected: ["a", "b", "c", "d", "e"] },
    { dragged: ["d", "e"], target: "e", after: false, expected: ["a", "b", "d", "e", "c"] },
    // Nothing to drop by.
    { dragged: ["a", "b", "c", "d", "e"], target: "c", after: false, expected: null },
    { dragged: ["x"], target: "a", after: false, expected: null },
    { dragged: ["a"], target: "x", after: false, expected: null },
  ])("$dragged onto $target (after: $after)", ({ dragged, target, after, expected }) => {
    expect(order(planRowDrop(five(), dragged, target, after))).toEqual(expected);
  });

  it("renumbers the whole list from 1000 in steps of 1000", () => {
    const plan = planRowDrop(five(), ["d", "b", "e"], "a", false);
    expect(plan?.positions).toEqual([
      ["b", 1000],
      ["d", 2000],
      ["e", 3000],
      ["a", 4000],
      ["c", 5000],
    ]);
    expect(plan?.rows.map((r) => r.sort_order)).toEqual([1000, 2000, 3000, 4000, 5000]);
  });

  it("changes nothing when the only row is dropped onto itself", () => {
    expect(planRowDrop([todo("a")], ["a"], "a", false)).toBeNull();
    expect(planRowDrop([todo("a")], ["a"], "a", true)).toBeNull();
  });

  it("gives an unscheduled to-do dropped among a day's rows that day", () => {
    const day = "2024-03-29";
    const list = [
      todo("m1", { schedule: { kind: "dated", date: day } }),
      todo("m2", { schedule: { kind: "scheduled", start: `${day}T09:00:00`, end: `${day}T10:00:00` } }),
      todo("loose"),
      itemRow("p", "project", { status: "not_started" }),
    ];
    const plan = planRowDrop(list, ["loose", "p"], "m1", true);
    expect(order(plan)).toEqual(["m1", "loose", "p", "m2"]);
    expect(plan?.moved.map((m) => [m.id, JSON.parse(m.properties).schedule])).toEqual([["loose", { kind: "dated", date: day }]]);
    // The optimistic rows carry the new schedule too.
    expect(JSON.parse(plan!.rows[1].properties).schedule).toEqual({ kind: "dated", date: day });
  });

  it("keeps a block's times when it takes another day, and leaves same-day rows alone", () => {
    const list = [
      todo("a", { schedule: { kind: "dated", date: "2024-03-29" } }),
      todo("b", { schedule: { kind: "scheduled", start: "2024-03-30T09:15:00", end: "2024-03-30T10:00:00" } }),
      todo("c", { schedule: { kind: "dated", date: "2024-03-29" } }),
    ];
    const plan = planRowDrop(list, ["b", "c"], "a", false);
    expect(plan?.moved.map((m) => [m.id, JSON.parse(m.properties).schedule])).toEqual([
      ["b", { kind: "scheduled", start: "2024-03-29T09:15:00", end: "2024-03-29T10:00:00" }],
    ]);
  });

  it.each([
    { y: 100, expected: false },
    { y: 115.9, expected: false },
    { y: 116, expected: true },
    { y: 131, expected: true },
  ])("a pointer at $y over a row at 100 (32 high) drops after: $expected", ({ y, expected }) => {
    expect(dropsAfter(y, 100, 32)).toBe(expected);
  });
});

describe("sidebar entries", () => {
  it.each([
    { target: "inbox", types: ["todo"], expected: true },
    { target: "inbox", types: ["project"], expected: false },
    { target: "today", types: ["project", "todo"], expected: true },
    { target: "projects", types: ["todo"], expected: false },
    { target: "projects", types: ["project"], expected: true },
    { target: "goals", types: ["goal"], expected: true },
    { target: "completed", types: ["routine"], expected: true },
    { target: "archive", types: ["goal"], expected: true },
  ] as const)("$target takes $types: $expected", ({ target, types, expected }) => {
    expect(sidebarAccepts(target, types)).toBe(expected);
  });

  const props = { status: "todo", bucket: "anytime", due_date: "2024-04-01", schedule: { kind: "scheduled", start: "2024-03-20T09:00:00", end: "2024-03-20T09:30:00" } };
  it.each([
    { target: "inbox", expected: { status: "todo" } },
    { target: "today", expected: { status: "todo", due_date: "2024-04-01", schedule: { kind: "scheduled", start: "2024-03-28T09:00:00", end: "2024-03-28T09:30:00" } } },
    { target: "anytime", expected: { status: "todo", bucket: "anytime" } },
    { target: "upcoming", expected: null },
    { target: "projects", expected: null },
  ] as const)("a to-do dropped on $target", ({ target, expected }) => {
    expect(sidebarTodoProperties(target, props, "2024-03-28")).toEqual(expected);
  });
});
