// The workspace as a zip of six CSV files and a manifest, and back.

import { zipSync } from "fflate";
import type { Zippable } from "fflate";
import type { ExportPayload } from "../store/snapshot";
import { localDay } from "../store/model";
import { runCommand } from "../store/instance";
import { toCsv } from "./csv";
import { layoutsInOrder } from "./tables";

export const ARCHIVE_TYPE = "application/zip";
export const APP_NAME = "norla";
export const ARCHIVE_APP_VERSION = "0.1.0";
export const ARCHIVE_SCHEMA_VERSION = 1;

export type ExportCounts = { [T in keyof ExportPayload]: number };

export interface ExportManifest {
  app: string;
  app_version: string;
  schema_version: number;
  exported_at: string;
  counts: ExportCounts;
}

export function exportCounts(payload: ExportPayload): ExportCounts {
  return {
    items: payload.items.length,
    tags: payload.tags.length,
    item_tags: payload.item_tags.length,
    relations: payload.relations.length,
    chats: payload.chats.length,
    chat_messages: payload.chat_messages.length,
  };
}

export function manifestText(payload: ExportPayload, at: Date): string {
  const manifest: ExportManifest = {
    app: APP_NAME,
    app_version: ARCHIVE_APP_VERSION,
    schema_version: ARCHIVE_SCHEMA_VERSION,
    exported_at: at.toISOString(),
    counts: exportCounts(payload),
  };
  return JSON.stringify(manifest, null, 2);
}

/** The seven entries' texts, in archive order. */
export function archiveTexts(payload: ExportPayload, at: Date): [string, string][] {
  const texts: [string, string][] = layoutsInOrder().map((layout) => [
    layout.file,
    toCsv(layout.columns, (payload[layout.table] as Parameters<typeof layout.write>[0][]).map((row) => layout.write(row))),
  ]);
  texts.push(["manifest.json", manifestText(payload, at)]);
  return texts;
}

/** Packs a payload; every entry deflated at level 6 and stamped with the building moment. */
export function packArchive(payload: ExportPayload, at: Date = new Date()): Uint8Array {
  const entries: Zippable = {};
  const utf8 = new TextEncoder();
  for (const [name, text] of archiveTexts(payload, at)) entries[name] = [utf8.encode(text), { level: 6, mtime: at }];
  return zipSync(entries);
}

export type RunCommand = <T = unknown>(name: string, args?: Record<string, unknown> | null) => Promise<T>;

/** Reads the whole store and packs it as an in-memory archive file. */
export async function buildExportArchive(run: RunCommand = runCommand): Promise<Blob> {
  const payload = await run<ExportPayload>("export_data");
  const bytes = packArchive(payload);
  return new Blob([bytes as Uint8Array<ArrayBuffer>], { type: ARCHIVE_TYPE });
}

export function exportFileName(date: Date = new Date()): string {
  return `norla-export-${localDay(date)}.zip`;
}
