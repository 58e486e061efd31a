// Texts and figures of the "Import from Things 3" settings section.

import type { ImportReport } from "../store/snapshot";
import type { ThingsCounts, ThingsPhase, ThingsProgress } from "./thingsMapping";

export const THINGS_TITLE = "Import from Things 3";
export const THINGS_TEXT = "Copy areas, projects, and to-dos from Things 3 on this Mac. Things itself is not changed.";
export const THINGS_ELSEWHERE = "Things 3 has no export file. The Norla Mac app can read your library directly. This copy can't.";
export const THINGS_STEPS = ["Scan", "Confirm", "Import", "Done"] as const;

export const NOTHING_FOUND = "Things didn't have any areas, projects, or to-dos to copy.";
export const NOTHING_MAPPED = "Things didn't have anything to copy.";

/** Rows of the scan, in order, with their hints. */
export const SCAN_ROWS: readonly { phase: ThingsPhase; label: string; hint?: string }[] = [
  { phase: "areas", label: "Areas", hint: "become tags" },
  { phase: "projects", label: "Projects" },
  { phase: "todos", label: "Open to-dos" },
  { phase: "tags", label: "Tags" },
  { phase: "completed", label: "Completed", hint: "in the Logbook" },
];

/** The confirmation lists the same rows but the Logbook, which is a choice there. */
export const CONFIRM_ROWS = SCAN_ROWS.filter((r) => r.phase !== "completed");

const READING_LABEL: Record<ThingsPhase, string> = {
  areas: "areas",
  tags: "tags",
  projects: "projects",
  todos: "to-dos",
  completed: "completed items",
};

export interface ThingsEnvironment {
  inShell: boolean;
  inPhoneShell: boolean;
  platform: string;
  userAgent: string;
}

/** Things is read through the Mac's scripting bridge, so only the desktop shell on a Mac offers it. */
export function thingsOffered(env: ThingsEnvironment): boolean {
  if (!env.inShell || env.inPhoneShell || /iPhone|iPad|iPod|Android/i.test(env.userAgent)) return false;
  return /mac/i.test(env.platform || env.userAgent);
}

export function openCount(counts: ThingsCounts): number {
  return counts.areas + counts.projects + counts.todos + counts.tags;
}

export function canImport(counts: ThingsCounts, includeCompleted: boolean): boolean {
  return openCount(counts) > 0 || (includeCompleted && counts.completed > 0);
}

export function progressLine(progress: ThingsProgress | null, saving: boolean): string {
  if (saving) return "Saving into Norla…";
  if (!progress) return "Reading Things 3…";
  const label = READING_LABEL[progress.phase] ?? progress.phase;
  if (progress.total > 0) return `Reading ${label}… ${progress.done.toLocaleString()} of ${progress.total.toLocaleString()}`;
  return `Reading ${label}…`;
}

export function progressPercent(progress: ThingsProgress | null, saving: boolean): number {
  if (saving) return 100;
  if (!progress || !(progress.total > 0)) return 0;
  return Math.min(100, Math.round((progress.done / progress.total) * 100));
}

export function readingHint(includeCompleted: boolean): string {
  return includeCompleted ? "Completed items take the longest. Things may come to the front." : "Things may come to the front.";
}

export function thingsReport(report: ImportReport): string {
  const updated = report.updated.items;
  return (
    `Added ${report.created.items.toLocaleString()} items` +
    (updated > 0 ? ` and updated ${updated.toLocaleString()} that had been imported before` : "") +
    ". Your other Norla items were left as they were."
  );
}
