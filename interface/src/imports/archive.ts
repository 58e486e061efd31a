// The workspace as a zip of six CSV files and a manifest, and back.

import type { ExportPayload } from "../store/snapshot";
import { localDay } from "../store/model";
import { runCommand } from "../store/instance";
import { crc32 } from "./crc32";
import { CsvWriter, writeHeader } from "./csv";
import { archiveDeflater } from "./deflate";
import type { Deflater } from "./deflate";
import { layoutsInOrder } from "./tables";
import type { AnyLayout } from "./tables";
import { writeZip } from "./zipWriter";
import type { ZipFileInput } from "./zipWriter";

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

/** One table as CSV bytes, in pieces. */
export function tableCsv(layout: AnyLayout, rows: readonly Parameters<AnyLayout["write"]>[0][]): Uint8Array[] {
  const chunks: Uint8Array[] = [];
  const writer = new CsvWriter((chunk) => chunks.push(chunk));
  writeHeader(writer, layout.columns);
  const columns = layout.columns;
  for (const row of rows) {
    const cells = layout.write(row);
    for (let k = 0; k < columns.length; k++) writer.field(cells[columns[k]]);
    writer.endRecord();
  }
  writer.flush();
  return chunks;
}

async function entry(name: string, chunks: Uint8Array[], deflate: Deflater): Promise<ZipFileInput> {
  let crc = 0;
  let size = 0;
  for (const chunk of chunks) {
    crc = crc32(chunk, crc);
    size += chunk.length;
  }
  return { name, size, crc, body: await deflate(chunks) };
}

/** Packs a payload; every entry deflated at level 6 and stamped with the building moment. */
export async function packArchive(payload: ExportPayload, at: Date = new Date(), deflate: Deflater = archiveDeflater): Promise<Uint8Array> {
  const entries: Promise<ZipFileInput>[] = [];
  // Each table's deflating starts as soon as its text is written.
  for (const layout of layoutsInOrder()) {
    entries.push(entry(layout.file, tableCsv(layout, payload[layout.table]), deflate));
  }
  entries.push(entry("manifest.json", [new TextEncoder().encode(manifestText(payload, at))], deflate));
  return writeZip(await Promise.all(entries), at);
}

export type RunCommand = <T = unknown>(name: string, args?: Record<string, unknown> | null) => Promise<T>;

/** Reads the whole store and packs it as an in-memory archive file. */
export async function buildExportArchive(run: RunCommand = runCommand): Promise<Blob> {
  const payload = await run<ExportPayload>("export_data");
  const bytes = await packArchive(payload);
  return new Blob([bytes as Uint8Array<ArrayBuffer>], { type: ARCHIVE_TYPE });
}

export function exportFileName(date: Date = new Date()): string {
  return `norla-export-${localDay(date)}.zip`;
}
