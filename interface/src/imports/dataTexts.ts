// Texts and figures of the settings page's "Data" row, kept apart from the
// component so they are checked without a browser.

import type { ExportPayload, ImportMode, ImportReport } from "../store/snapshot";

export const DATA_ROW_LABEL = "Data";
export const DATA_ROW_CAPTION = "Back up or restore your workspace as a .zip archive.";

/** What the Data row says when the last start could not read some stored entries. */
export function unreadNotice(count: number, locale?: string | string[]): string {
  const n = count.toLocaleString(locale);
  return count === 1
    ? "1 stored entry could not be read. It is kept unchanged on this device; nothing was deleted."
    : `${n} stored entries could not be read. They are kept unchanged on this device; nothing was deleted.`;
}

export interface ModeOption {
  mode: ImportMode;
  label: string;
  description: string;
  dangerous: boolean;
}

export const IMPORT_MODES: readonly ModeOption[] = [
  {
    mode: "merge",
    label: "Merge",
    description: "Add imported rows as new entries. Existing data is untouched. IDs are regenerated; tags match by name.",
    dangerous: false,
  },
  {
    mode: "upsert",
    label: "Upsert by ID",
    description: "Update rows whose ID already exists; insert the rest. Best for round-trip export → edit → re-import.",
    dangerous: false,
  },
  {
    mode: "replace",
    label: "Replace",
    description: "Permanently delete all current data, then import. Use to restore a full backup.",
    dangerous: true,
  },
];

/** The preview's counts, in the order the panel lists them. */
export function previewCounts(payload: ExportPayload): [string, number][] {
  return [
    ["Items", payload.items.length],
    ["Tags", payload.tags.length],
    ["Item tags", payload.item_tags.length],
    ["Relations", payload.relations.length],
    ["Chats", payload.chats.length],
    ["Messages", payload.chat_messages.length],
  ];
}

export function replaceWarning(payload: ExportPayload, locale?: string | string[]): string {
  const rows = payload.items.length + payload.tags.length + payload.relations.length + payload.chats.length;
  return (
    "Every item, tag, relation, chat, and message in your database will be permanently deleted and replaced with the " +
    rows.toLocaleString(locale) +
    " rows from this archive. This cannot be undone."
  );
}

export const SHOWN_ERRORS = 5;

export interface ReportSummary {
  title: string;
  figures: [string, number][];
  errors: string[];
  /** "+ N more" when more errors than shown, else null. */
  more: string | null;
}

export function reportSummary(report: ImportReport): ReportSummary {
  const sum = (counts: Record<string, number>) => Object.values(counts).reduce((a, b) => a + b, 0);
  const rest = report.errors.length - SHOWN_ERRORS;
  return {
    title: `Import complete (${report.mode})`,
    figures: [
      ["Created", sum(report.created)],
      ["Updated", sum(report.updated)],
      ["Skipped", report.skipped],
      ["Errors", report.errors.length],
    ],
    errors: report.errors.slice(0, SHOWN_ERRORS),
    more: rest > 0 ? `+ ${rest} more` : null,
  };
}
