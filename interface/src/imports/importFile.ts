// Reads an export archive, or one table's CSV file, into an import preview.
// Every fault ends in one message and nothing is handed on.

import type { ExportPayload } from "../store/snapshot";
import { eachRecord, parseCsv, rowOf } from "./csv";
import { emptyPayload, headerMatches, layoutsInOrder } from "./tables";
import type { AnyLayout } from "./tables";
import { readZip } from "./zipReader";
import type { Inflater, ZipLimits } from "./zipReader";

export interface ImportPreview {
  payload: ExportPayload;
  warnings: string[];
}

/** What `parseImportFile` needs of a picked file. */
export interface ImportSource {
  name: string;
  size: number;
  text(): Promise<string>;
  arrayBuffer(): Promise<ArrayBuffer>;
}

export const MAX_ARCHIVE_BYTES = 64 * 1024 * 1024;
export const MAX_ENTRY_BYTES = 256 * 1024 * 1024;
export const MAX_TOTAL_BYTES = 512 * 1024 * 1024;
export const MAX_IMPORT_ROWS = 500_000;

export const FILE_ACCEPT = ".zip,.csv,application/zip,text/csv";

const megabytes = (bytes: number) => Math.round(bytes / 1_000_000);
const baseName = (name: string) => name.slice(name.lastIndexOf("/") + 1);

const ARCHIVE_LIMITS: ZipLimits = {
  entryLimit: MAX_ENTRY_BYTES,
  totalLimit: MAX_TOTAL_BYTES,
  entryTooLarge: (entry, size) => `Archive entry ${baseName(entry.name)} too large (${megabytes(size)} MB).`,
  totalTooLarge: () => "Archive decompresses to more data than the import limit allows.",
};

export async function parseImportFile(file: ImportSource): Promise<ImportPreview> {
  const name = file.name.toLowerCase();
  if (name.endsWith(".csv")) return checkRows({ payload: readSingleCsv(await file.text()), warnings: [] });
  if (!name.endsWith(".zip")) throw new Error("Unsupported file type. Pick a .zip archive or a single .csv file.");
  if (file.size > MAX_ARCHIVE_BYTES) {
    throw new Error(`Archive too large (${megabytes(file.size)} MB; limit is ${MAX_ARCHIVE_BYTES / 1_000_000} MB).`);
  }
  return readArchive(new Uint8Array(await file.arrayBuffer()));
}

/** The preview of an archive already in memory. */
export async function readArchive(bytes: Uint8Array, inflater?: Inflater): Promise<ImportPreview> {
  const files = new Map<string, Uint8Array>();
  try {
    const entries = await readZip(bytes, { accept: (e) => baseName(e.name).endsWith(".csv"), limits: ARCHIVE_LIMITS, inflater });
    for (const entry of entries) files.set(baseName(entry.name), entry.data);
  } catch (error) {
    throw new Error("Failed to read zip archive: " + (error instanceof Error ? error.message : String(error)));
  }

  const payload = emptyPayload();
  const warnings: string[] = [];
  const decoder = new TextDecoder();
  for (const layout of layoutsInOrder()) {
    const data = files.get(layout.file);
    if (data === undefined) {
      warnings.push(layout.file + " not found in archive");
      continue;
    }
    files.delete(layout.file);
    setRows(payload, layout, readTable(layout, decoder.decode(data)));
  }
  if (rowCount(payload) === 0) throw new Error("Archive contains no recognized Norla data.");
  return checkRows({ payload, warnings });
}

function readSingleCsv(text: string): ExportPayload {
  const parsed = parseCsv(text);
  const layout = layoutsInOrder().find((l) => headerMatches(l, parsed.header));
  if (!layout) throw new Error("CSV header doesn't match any known schema. Export a fresh archive to see the expected columns.");
  const payload = emptyPayload();
  setRows(payload, layout, parsed.rows.map((row) => layout.read(row)));
  return payload;
}

// Rows go from fields to records one at a time, with no table of texts between.
function readTable(layout: AnyLayout, text: string) {
  let header: string[] | null = null;
  let matches = false;
  const rows: ReturnType<AnyLayout["read"]>[] = [];
  eachRecord(text, (fields) => {
    if (header === null) {
      header = fields.slice();
      matches = headerMatches(layout, header);
    } else if (matches) {
      rows.push(layout.read(rowOf(header, fields)));
    }
  });
  // A parse error anywhere in the file comes first.
  if (!matches) throw new Error(`${layout.file} header mismatch. Expected: ${layout.columns.join(",")}`);
  return rows;
}

function setRows(payload: ExportPayload, layout: AnyLayout, rows: unknown[]) {
  (payload as unknown as Record<string, unknown[]>)[layout.table] = rows;
}

function rowCount(payload: ExportPayload): number {
  return Object.values(payload).reduce((n: number, rows: unknown[]) => n + rows.length, 0);
}

function checkRows(preview: ImportPreview): ImportPreview {
  const count = rowCount(preview.payload);
  if (count > MAX_IMPORT_ROWS) {
    throw new Error(`Import contains ${count.toLocaleString()} rows; limit is ${MAX_IMPORT_ROWS.toLocaleString()}.`);
  }
  return preview;
}
