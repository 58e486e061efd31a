import { describe, expect, it } from "vitest";
import { IMPORT_MODES, previewCounts, replaceWarning, reportSummary } from "../../src/imports/dataTexts";
import { emptyPayload } from "../../src/imports/tables";
import type { ExportPayload, ImportReport } from "../../src/store/snapshot";

function payloadOf(counts: Partial<Record<keyof ExportPayload, number>>): ExportPayload {
  const payload = emptyPayload() as unknown as Record<string, unknown[]>;
  for (const [table, n] of Object.entries(counts)) payload[table] = new Array(n).fill({});
  return payload as unknown as ExportPayload;
}

describe("the Data row's texts", () => {
  it("lists the three modes in order, replace marked dangerous", () => {
    expect(IMPORT_MODES.map((m) => [m.mode, m.label, m.dangerous])).toEqual([
      ["merge", "Merge", false],
      ["upsert", "Upsert by ID", false],
      ["replace", "Replace", true],
    ]);
  });

  it("counts the preview's six tables under their labels", () => {
    expect(previewCounts(payloadOf({ items: 3, tags: 2, item_tags: 7, relations: 1, chats: 4, chat_messages: 9 }))).toEqual([
      ["Items", 3],
      ["Tags", 2],
      ["Item tags", 7],
      ["Relations", 1],
      ["Chats", 4],
      ["Messages", 9],
    ]);
  });

  it.each([
    ["en-US", "1,234"],
    ["de-DE", "1.234"],
  ])("counts items, tags, relations and chats in the replace warning (%s)", (locale, shown) => {
    // Tag links and messages are not counted.
    const payload = payloadOf({ items: 1000, tags: 200, relations: 30, chats: 4, item_tags: 500, chat_messages: 50 });
    expect(replaceWarning(payload, locale)).toBe(
      `Every item, tag, relation, chat, and message in your database will be permanently deleted and replaced with the ${shown} rows from this archive. This cannot be undone.`,
    );
  });

  it("sums the report and shows the first five errors with the rest counted", () => {
    const report: ImportReport = {
      mode: "upsert",
      created: { items: 2, tags: 1, relations: 0, item_tags: 3, chats: 0, chat_messages: 1 },
      updated: { items: 4, tags: 0, chats: 1 },
      skipped: 6,
      errors: ["e1", "e2", "e3", "e4", "e5", "e6", "e7"],
    };
    expect(reportSummary(report)).toEqual({
      title: "Import complete (upsert)",
      figures: [
        ["Created", 7],
        ["Updated", 5],
        ["Skipped", 6],
        ["Errors", 7],
      ],
      errors: ["e1", "e2", "e3", "e4", "e5"],
      more: "+ 2 more",
    });
    expect(reportSummary({ ...report, errors: ["only"] }).more).toBeNull();
  });
});
