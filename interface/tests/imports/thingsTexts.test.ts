import { describe, expect, it } from "vitest";
import { canImport, progressLine, progressPercent, readingHint, thingsOffered, thingsReport } from "../../src/imports/thingsTexts";
import type { ImportReport } from "../../src/store/snapshot";

const MAC_UA = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15";
const LINUX_UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15";

describe("where the Things import is offered", () => {
  it.each([
    ["the shell on a Mac", { inShell: true, inPhoneShell: false, platform: "MacIntel", userAgent: MAC_UA }, true],
    ["the shell on a Mac with no platform text", { inShell: true, inPhoneShell: false, platform: "", userAgent: MAC_UA }, true],
    ["a browser on a Mac", { inShell: false, inPhoneShell: false, platform: "MacIntel", userAgent: MAC_UA }, false],
    ["the shell on Linux", { inShell: true, inPhoneShell: false, platform: "Linux x86_64", userAgent: LINUX_UA }, false],
    ["an iPad that calls itself a Mac", { inShell: true, inPhoneShell: false, platform: "MacIntel", userAgent: MAC_UA + " iPad" }, false],
    ["a phone shell", { inShell: true, inPhoneShell: true, platform: "MacIntel", userAgent: MAC_UA }, false],
  ])("%s: %s", (_name, env, offered) => {
    expect(thingsOffered(env)).toBe(offered);
  });
});

describe("the section's texts", () => {
  it.each([
    [null, false, "Reading Things 3…", 0],
    [{ phase: "todos", done: 5, total: 20 }, false, "Reading to-dos… 5 of 20", 25],
    [{ phase: "completed", done: 1234, total: 5000 }, false, "Reading completed items… 1,234 of 5,000", 25],
    [{ phase: "areas", done: 0, total: 0 }, false, "Reading areas…", 0],
    [{ phase: "projects", done: 7, total: 3 }, false, "Reading projects… 7 of 3", 100],
    [{ phase: "tags", done: 1, total: 3 }, false, "Reading tags… 1 of 3", 33],
    [{ phase: "tags", done: 1, total: 3 }, true, "Saving into Norla…", 100],
  ] as const)("shows %j (saving %s) as %j at %d %%", (progress, saving, line, percent) => {
    expect(progressLine(progress, saving)).toBe(line);
    expect(progressPercent(progress, saving)).toBe(percent);
  });

  it("hints at the Logbook's slowness only when it is read", () => {
    expect(readingHint(true)).toBe("Completed items take the longest. Things may come to the front.");
    expect(readingHint(false)).toBe("Things may come to the front.");
  });

  it("enables Import for open rows, or for a ticked non-empty Logbook", () => {
    const none = { areas: 0, tags: 0, projects: 0, todos: 0, completed: 0 };
    expect(canImport(none, true)).toBe(false);
    expect(canImport({ ...none, completed: 4 }, false)).toBe(false);
    expect(canImport({ ...none, completed: 4 }, true)).toBe(true);
    expect(canImport({ ...none, tags: 1 }, false)).toBe(true);
  });

  it("reports added and, when any, updated items", () => {
    const report = (created: number, updated: number): ImportReport => ({
      mode: "upsert",
      created: { items: created, tags: 0, relations: 0, item_tags: 0, chats: 0, chat_messages: 0 },
      updated: { items: updated, tags: 0, chats: 0 },
      skipped: 0,
      errors: [],
    });
    expect(thingsReport(report(1200, 0))).toBe("Added 1,200 items. Your other Norla items were left as they were.");
    expect(thingsReport(report(0, 3))).toBe("Added 0 items and updated 3 that had been imported before. Your other Norla items were left as they were.");
  });
});
