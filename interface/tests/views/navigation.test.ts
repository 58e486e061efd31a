import { describe, expect, it } from "vitest";
import {
  HISTORY_LIMIT,
  goBackIn,
  goForwardIn,
  initialNavState,
  navigateTo,
  openItemIn,
  selectItemIn,
  selectRangeIn,
  stepSelection,
  type NavState,
  type PageKey,
} from "../../src/views/frame/navigation";

type Step = ["navigate", PageKey] | ["open", string] | ["back"] | ["forward"] | ["tag", string] | ["select", string];

function run(steps: Step[], from: NavState = initialNavState()): NavState {
  return steps.reduce((s, step) => {
    switch (step[0]) {
      case "navigate":
        return navigateTo(s, step[1]);
      case "open":
        return openItemIn(s, step[1]);
      case "back":
        return goBackIn(s);
      case "forward":
        return goForwardIn(s);
      case "tag":
        return navigateTo(s, "tag-filter", step[1]);
      case "select":
        return selectItemIn(s, step[1]);
    }
  }, from);
}

const where = (s: NavState) => [s.currentPage, s.selectedItemId, s.selectedTagId, s.navHistory.length, s.navHistoryCursor];

describe("navigation history", () => {
  const cases: { name: string; steps: Step[]; expected: unknown[] }[] = [
    { name: "starts on Today with one entry", steps: [], expected: ["today", null, null, 1, 0] },
    { name: "navigating to the page shown adds nothing", steps: [["navigate", "today"]], expected: ["today", null, null, 1, 0] },
    { name: "a new page appends an entry", steps: [["navigate", "inbox"]], expected: ["inbox", null, null, 2, 1] },
    { name: "opening an item appends one", steps: [["navigate", "inbox"], ["open", "a"]], expected: ["inbox", "a", null, 3, 2] },
    { name: "opening the item of the current entry adds none", steps: [["open", "a"], ["open", "a"]], expected: ["today", "a", null, 2, 1] },
    { name: "the same page with an item open is a new entry", steps: [["open", "a"], ["navigate", "today"]], expected: ["today", null, null, 3, 2] },
    { name: "back shows the previous entry", steps: [["navigate", "inbox"], ["open", "a"], ["back"]], expected: ["inbox", null, null, 3, 1] },
    { name: "back twice and forward", steps: [["navigate", "inbox"], ["open", "a"], ["back"], ["back"], ["forward"]], expected: ["inbox", null, null, 3, 1] },
    { name: "back stops at the first entry", steps: [["back"], ["back"]], expected: ["today", null, null, 1, 0] },
    { name: "forward stops at the end", steps: [["navigate", "inbox"], ["forward"]], expected: ["inbox", null, null, 2, 1] },
    { name: "going somewhere new after back drops the forward entries", steps: [["navigate", "inbox"], ["navigate", "goals"], ["back"], ["navigate", "archive"]], expected: ["archive", null, null, 3, 2] },
    { name: "a tag page keeps its tag", steps: [["tag", "t1"]], expected: ["tag-filter", null, "t1", 2, 1] },
    { name: "the same tag again adds nothing", steps: [["tag", "t1"], ["tag", "t1"]], expected: ["tag-filter", null, "t1", 2, 1] },
    { name: "another tag is another entry", steps: [["tag", "t1"], ["tag", "t2"]], expected: ["tag-filter", null, "t2", 3, 2] },
    { name: "an item opened on a tag page remembers the tag", steps: [["tag", "t1"], ["open", "x"], ["navigate", "inbox"], ["back"]], expected: ["tag-filter", "x", "t1", 4, 2] },
  ];
  it.each(cases)("$name", ({ steps, expected }) => {
    expect(where(run(steps))).toEqual(expected);
  });

  it("keeps the fifty newest entries; back stops at the fiftieth from the end", () => {
    const pages: PageKey[] = ["inbox", "upcoming"];
    let s = initialNavState();
    for (let i = 0; i < 51; i++) s = navigateTo(s, pages[i % 2]);
    expect(s.navHistory).toHaveLength(HISTORY_LIMIT);
    expect(s.navHistoryCursor).toBe(HISTORY_LIMIT - 1);
    for (let i = 0; i < 60; i++) s = goBackIn(s);
    expect(s.navHistoryCursor).toBe(0);
    // The first Today entry and the first Inbox one fell out.
    expect(s.currentPage).toBe("upcoming");
  });

  it("back and forward select the entry's item alone, or nothing", () => {
    let s = run([["navigate", "inbox"], ["open", "a"], ["navigate", "goals"]]);
    s = selectRangeIn(s, ["p", "q"]);
    s = goBackIn(s);
    expect([...s.selectedIds]).toEqual(["a"]);
    s = goBackIn(s);
    expect(s.selectedIds.size).toBe(0);
  });

  it("navigating clears the selection and closes the item", () => {
    const s = run([["open", "a"], ["navigate", "inbox"]]);
    expect(s.selectedIds.size).toBe(0);
    expect(s.selectedItemId).toBeNull();
  });
});

describe("selection", () => {
  it("selecting the only selected row clears it; another row replaces it", () => {
    let s = selectItemIn(initialNavState(), "a");
    expect([...s.selectedIds, s.lastSelectedId]).toEqual(["a", "a"]);
    s = selectItemIn(selectRangeIn(s, ["a", "b"]), "a");
    expect([...s.selectedIds]).toEqual(["a"]);
    s = selectItemIn(s, "a");
    expect([s.selectedIds.size, s.lastSelectedId]).toEqual([0, null]);
  });

  it("a range makes its last id the anchor", () => {
    const s = selectRangeIn(initialNavState(), ["a", "b", "c"]);
    expect(s.lastSelectedId).toBe("c");
  });

  const ids = ["a", "b", "c", "d"];
  it.each([
    { selected: [], dir: "down", expected: "a" },
    { selected: [], dir: "up", expected: "d" },
    { selected: ["b"], dir: "down", expected: "c" },
    { selected: ["b"], dir: "up", expected: "a" },
    { selected: ["d"], dir: "down", expected: "d" },
    { selected: ["a"], dir: "up", expected: "a" },
    { selected: ["b", "c"], dir: "down", expected: "d" },
    { selected: ["b", "c"], dir: "up", expected: "a" },
    { selected: ["gone"], dir: "down", expected: "a" },
  ] as const)("$dir from $selected lands on $expected", ({ selected, dir, expected }) => {
    expect(stepSelection(ids, new Set(selected), dir)).toBe(expected);
  });

  it("an empty list lands nowhere", () => {
    expect(stepSelection([], new Set(), "down")).toBeNull();
  });
});

describe("published rows", () => {
  it("a new page starts without the old page's rows; the same page keeps them", () => {
    const s = { ...initialNavState(), visibleIds: ["a", "b"] };
    expect(navigateTo(s, "inbox").visibleIds).toEqual([]);
    expect(navigateTo({ ...s, selectedItemId: "a" }, "today").visibleIds).toEqual(["a", "b"]);
  });
});

