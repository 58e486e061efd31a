import { describe, expect, it } from "vitest";
import { resolveKey, type KeyContext, type KeyInput } from "../../src/views/frame/keyboard";
import { isUntouched } from "../../src/views/frame/untouched";
import { toggledStatus } from "../../src/views/frame/actions";
import { itemRow } from "../store/helpers";

const base: KeyContext = { inTextField: false, inDialogField: false, onSpaceControl: false, page: "inbox", itemOpen: false };

/** "Mod+Shift+k" style keys. */
function press(spec: string): KeyInput {
  const parts = spec.split("+");
  const key = parts.pop() as string;
  return { key: key === "Plus" ? "+" : key, mod: parts.includes("Mod"), shift: parts.includes("Shift"), alt: parts.includes("Alt") };
}

const cases: { key: string; ctx?: Partial<KeyContext>; expected: unknown }[] = [
  // In a text field only the sidebar toggle and Escape act.
  { key: "Mod+/", ctx: { inTextField: true }, expected: { kind: "toggle-sidebar" } },
  { key: "Escape", ctx: { inTextField: true }, expected: { kind: "leave-field" } },
  { key: "Escape", ctx: { inTextField: true, inDialogField: true }, expected: null },
  { key: "Mod+k", ctx: { inTextField: true }, expected: null },
  { key: "Mod+.", ctx: { inTextField: true }, expected: null },
  { key: "ArrowDown", ctx: { inTextField: true }, expected: null },
  { key: "Backspace", ctx: { inTextField: true }, expected: null },
  // Space scrolls nothing unless a control uses it.
  { key: " ", expected: { kind: "swallow" } },
  { key: " ", ctx: { onSpaceControl: true }, expected: null },
  { key: "Escape", expected: { kind: "escape" } },
  { key: "ArrowUp", expected: { kind: "step", direction: "up" } },
  { key: "ArrowDown", expected: { kind: "step", direction: "down" } },
  { key: "Shift+ArrowDown", expected: null },
  { key: "Enter", expected: { kind: "enter" } },
  { key: "Backspace", expected: { kind: "delete" } },
  { key: "Delete", expected: { kind: "delete" } },
  // The menu key and Shift+F10 open the item menu of the selection.
  { key: "ContextMenu", expected: { kind: "menu" } },
  { key: "Shift+F10", expected: { kind: "menu" } },
  { key: "F10", expected: null },
  // Left and Right switch Today's modes only with no item open.
  { key: "ArrowLeft", ctx: { page: "today" }, expected: { kind: "mode", direction: "left" } },
  { key: "ArrowRight", ctx: { page: "today" }, expected: { kind: "mode", direction: "right" } },
  { key: "ArrowRight", ctx: { page: "today", itemOpen: true }, expected: null },
  { key: "ArrowRight", ctx: { page: "inbox" }, expected: null },
  { key: "Mod+k", expected: { kind: "search" } },
  { key: "Mod+z", expected: { kind: "undo" } },
  { key: "Mod+Shift+Z", expected: { kind: "redo" } },
  { key: "Mod+a", expected: { kind: "select-all" } },
  { key: "Mod+,", expected: { kind: "page", page: "settings" } },
  { key: "Mod+Shift+L", expected: { kind: "typography" } },
  { key: "Mod+.", expected: { kind: "complete", cancel: false } },
  { key: "Mod+Alt+.", expected: { kind: "complete", cancel: true } },
  { key: "Mod+/", expected: { kind: "toggle-sidebar" } },
  { key: "Mod+[", expected: { kind: "back" } },
  { key: "Mod+]", expected: { kind: "forward" } },
  { key: "Mod+0", expected: { kind: "page", page: "chat" } },
  { key: "Mod+1", expected: { kind: "page", page: "inbox" } },
  { key: "Mod+2", expected: { kind: "page", page: "today" } },
  { key: "Mod+5", expected: { kind: "page", page: "projects" } },
  { key: "Mod+9", expected: { kind: "page", page: "archive" } },
  // Control-N: a new chat on the chat page, a new item on list pages, nothing elsewhere.
  { key: "Mod+n", ctx: { page: "chat" }, expected: { kind: "new-chat" } },
  ...(["today", "upcoming", "anytime", "inbox", "projects", "goals", "routines"] as const).map((page) => ({ key: "Mod+n", ctx: { page }, expected: { kind: "new-item" } })),
  { key: "Mod+n", ctx: { page: "completed" }, expected: null },
  { key: "Mod+n", ctx: { page: "archive" }, expected: null },
  { key: "Mod+n", ctx: { page: "settings" }, expected: null },
  { key: "Mod+Shift+N", expected: null },
  { key: "Mod+Alt+n", expected: null },
  { key: "Mod+Shift+M", expected: { kind: "move-to" } },
  { key: "Mod+o", expected: { kind: "open" } },
  { key: "Mod+t", expected: { kind: "to-today" } },
  { key: "Mod+s", expected: { kind: "reschedule" } },
  { key: "Mod+e", expected: { kind: "unschedule" } },
  { key: "Mod+d", expected: { kind: "duplicate" } },
  { key: "Mod+g", expected: { kind: "group" } },
  { key: "Mod+Shift+G", expected: { kind: "ungroup" } },
  { key: "Mod+q", expected: null },
  { key: "a", expected: null },
];

describe("the key table", () => {
  it.each(cases)("$key in $ctx → $expected", ({ key, ctx, expected }) => {
    expect(resolveKey(press(key), { ...base, ...ctx })).toEqual(expected);
  });
});

describe("completion toggle", () => {
  it.each([
    { current: "todo", cancel: false, expected: "done" },
    { current: undefined, cancel: false, expected: "done" },
    { current: "todo", cancel: true, expected: "cancelled" },
    { current: "done", cancel: false, expected: "todo" },
    { current: "done", cancel: true, expected: "todo" },
    { current: "cancelled", cancel: false, expected: "todo" },
  ])("$current with cancel $cancel becomes $expected", ({ current, cancel, expected }) => {
    expect(toggledStatus(current, cancel)).toBe(expected);
  });
});

describe("untouched new items", () => {
  const todo = (props: Record<string, unknown>, extra = {}) => itemRow("x", "todo", { status: "todo", priority: "none", ...props }, { title: "New to-do", ...extra });
  it.each([
    { name: "a fresh to-do", item: todo({}), tags: 0, expected: true },
    { name: "a dated schedule is still untouched", item: todo({ schedule: { kind: "dated", date: "2024-03-28" } }), tags: 0, expected: true },
    { name: "a blank description is still untouched", item: todo({ description: "  " }), tags: 0, expected: true },
    { name: "a fresh project", item: itemRow("p", "project", { status: "not_started" }, { title: "New project" }), tags: 0, expected: true },
    { name: "a fresh goal without status", item: itemRow("g", "goal", {}, { title: "New goal" }), tags: 0, expected: true },
    { name: "a fresh routine", item: itemRow("r", "routine", { trigger: { type: "schedule_based" } }, { title: "New Routine" }), tags: 0, expected: true },
    { name: "a renamed to-do", item: todo({}, { title: "Milk" }), tags: 0, expected: false },
    { name: "a template title does not count", item: itemRow("r", "routine", {}, { title: "New Template" }), tags: 0, expected: false },
    { name: "a time block", item: todo({ schedule: { kind: "scheduled", start: "2024-03-28T09:00:00", end: "2024-03-28T10:00:00" } }), tags: 0, expected: false },
    { name: "a description", item: todo({ description: "call first" }), tags: 0, expected: false },
    { name: "a due date", item: todo({ due_date: "2024-04-01" }), tags: 0, expected: false },
    { name: "a priority", item: todo({ priority: "high" }), tags: 0, expected: false },
    { name: "a status other than the default", item: todo({ status: "done" }), tags: 0, expected: false },
    { name: "a project in progress", item: itemRow("p", "project", { status: "in_progress" }, { title: "New project" }), tags: 0, expected: false },
    { name: "a tag", item: todo({}), tags: 1, expected: false },
    { name: "an archived one", item: todo({}, { deleted: true }), tags: 0, expected: false },
  ])("$name → $expected", ({ item, tags, expected }) => {
    expect(isUntouched(item, tags)).toBe(expected);
  });
});
