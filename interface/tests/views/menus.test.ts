import { describe, expect, it } from "vitest";
import { keysText, SHORTCUTS } from "../../src/views/frame/shortcuts";
import { menuEntries } from "../../src/views/dialogs/ItemMenu";
import { itemRow } from "../store/helpers";

describe("keys as people read them", () => {
  it.each([
    ["complete", "Ctrl+.", "\u2318."],
    ["cancel", "Ctrl+Alt+.", "\u2325\u2318."],
    ["moveTo", "Ctrl+Shift+M", "\u21e7\u2318M"],
    ["archive", "Del", "\u232b"],
    ["open", "Enter", "\u21a9"],
    ["undo", "Ctrl+Z", "\u2318Z"],
  ] as const)("%s: %s away from a Mac, %s on one", (name, linux, mac) => {
    expect(keysText(SHORTCUTS[name], false)).toBe(linux);
    expect(keysText(SHORTCUTS[name], true)).toBe(mac);
  });
});

describe("the item menu", () => {
  const todo = (id: string, status = "todo", deleted = false) =>
    itemRow(id, "todo", { status }, { deleted });
  const labels = (...args: Parameters<typeof menuEntries>) => menuEntries(...args).map((e) => [e.label, e.keys ?? null]);

  it("offers each action of an open to-do with its key", () => {
    expect(labels([todo("a")], false)).toEqual([
      ["Open", "open"],
      ["Complete", "complete"],
      ["Cancel", "cancel"],
      ["Move to Today", "toToday"],
      ["Reschedule…", "reschedule"],
      ["Move to…", "moveTo"],
      ["Duplicate", "duplicate"],
      ["Archive", "archive"],
    ]);
  });

  it("acts on a selection without Open, and reopens what is finished", () => {
    const got = labels([todo("a", "done"), todo("b", "cancelled")], false);
    expect(got.map(([l]) => l)).toEqual(["Reopen", "Move to Today", "Reschedule…", "Move to…", "Duplicate", "Archive"]);
  });

  it("moves nothing of a mixed selection, and puts back or deletes on the Archive page", () => {
    const project = itemRow("p", "project", {}, { deleted: true });
    const got = labels([project], true).map(([l]) => l);
    expect(got).toEqual(["Open", "Duplicate", "Put Back", "Delete Permanently…"]);
    expect(labels([todo("a"), itemRow("g", "goal", {})], false).map(([l]) => l)).not.toContain("Move to…");
  });
});
