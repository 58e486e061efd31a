// The archive's CSV dialect: UTF-8, every field quoted, a line feed after
// every record. Texts that a spreadsheet would run as a formula get one more
// leading apostrophe on the way out and lose exactly one on the way back in.

export type CsvValue = string | number | boolean | null | undefined;

export interface ParsedCsv {
  header: string[];
  rows: Record<string, string>[];
}

const FORMULA = /^'*[=+\-@\t\r]/;
const GUARDED = /^'(?='*[=+\-@\t\r])/;

export function guardFormula(text: string): string {
  return FORMULA.test(text) ? "'" + text : text;
}

export function unguardFormula(text: string): string {
  return text.charCodeAt(0) === APOSTROPHE && GUARDED.test(text) ? text.slice(1) : text;
}

const APOSTROPHE = 39;
const QUOTE = 34;
const COMMA = 44;
const CR = 13;
const LF = 10;

function needsGuard(text: string): boolean {
  const c = text.charCodeAt(0);
  // Most fields start with none of these, so the pattern rarely runs.
  return (c === APOSTROPHE || c === 61 || c === 43 || c === 45 || c === 64 || c === 9 || c === CR) && FORMULA.test(text);
}

const CHUNK_BYTES = 1 << 20;

/**
 * Writes records straight into UTF-8 byte chunks, without building the text:
 * an export of a large workspace would otherwise hold every field as a string,
 * the whole file as one more, and its encoding besides.
 */
export class CsvWriter {
  private buf: Uint8Array;
  private at = 0;
  private fresh = true;
  private readonly utf8 = new TextEncoder();

  constructor(
    private readonly emit: (chunk: Uint8Array) => void,
    private readonly chunkBytes = CHUNK_BYTES,
  ) {
    this.buf = new Uint8Array(chunkBytes);
  }

  /** One field of the current record; header names are written unguarded. */
  field(value: CsvValue, guard = true): void {
    let text = value === null || value === undefined ? "" : typeof value === "string" ? value : String(value);
    if (guard && needsGuard(text)) text = "'" + text;
    // At most three bytes per UTF-16 unit (a doubled quote takes two), then
    // two quotes and a comma.
    this.reserve(text.length * 3 + 3);
    const buf = this.buf;
    let at = this.at;
    if (!this.fresh) buf[at++] = COMMA;
    this.fresh = false;
    buf[at++] = QUOTE;
    const n = text.length;
    let i = 0;
    for (; i < n; i++) {
      const c = text.charCodeAt(i);
      if (c >= 0x80 || c === QUOTE) break;
      buf[at++] = c;
    }
    if (i < n) {
      let rest = i === 0 ? text : text.slice(i);
      if (rest.includes('"')) rest = rest.replaceAll('"', '""');
      at += this.utf8.encodeInto(rest, buf.subarray(at)).written;
    }
    buf[at++] = QUOTE;
    this.at = at;
  }

  /** Ends the current record. */
  endRecord(): void {
    this.reserve(1);
    this.buf[this.at++] = LF;
    this.fresh = true;
  }

  /** Hands on whatever is buffered. */
  flush(): void {
    if (this.at === 0) return;
    this.emit(this.buf.subarray(0, this.at));
    this.buf = new Uint8Array(this.chunkBytes);
    this.at = 0;
  }

  private reserve(bytes: number): void {
    if (this.at + bytes <= this.buf.length) return;
    this.flush();
    if (bytes > this.buf.length) this.buf = new Uint8Array(bytes);
  }
}

/** The header and one record per row, each value found under its column's name. */
export function toCsv(columns: readonly string[], rows: readonly Readonly<Record<string, CsvValue>>[]): string {
  const chunks: Uint8Array[] = [];
  const writer = new CsvWriter((chunk) => chunks.push(chunk));
  writeTable(writer, columns, rows);
  writer.flush();
  const decoder = new TextDecoder();
  return chunks.map((c, i) => decoder.decode(c, { stream: i < chunks.length - 1 })).join("");
}

export function writeHeader(writer: CsvWriter, columns: readonly string[]): void {
  for (const c of columns) writer.field(c, false);
  writer.endRecord();
}

/** Writes the header and the rows. */
export function writeTable(writer: CsvWriter, columns: readonly string[], rows: readonly Readonly<Record<string, CsvValue>>[]): void {
  writeHeader(writer, columns);
  for (const row of rows) {
    for (let k = 0; k < columns.length; k++) writer.field(row[columns[k]]);
    writer.endRecord();
  }
}

/** Parses every record; the first is the header, the rest become rows keyed by it. */
export function parseCsv(text: string): ParsedCsv {
  let header: string[] | null = null;
  const rows: Record<string, string>[] = [];
  eachRecord(text, (fields) => {
    if (header === null) header = fields.slice();
    else rows.push(rowOf(header, fields));
  });
  return { header: header ?? [], rows };
}

/** A row keyed by the header's names, missing fields empty, extra ones left out. */
export function rowOf(header: readonly string[], fields: readonly string[]): Record<string, string> {
  const row: Record<string, string> = {};
  for (let c = 0; c < header.length; c++) row[header[c]] = c < fields.length ? unguardFormula(fields[c]) : "";
  return row;
}

/**
 * Hands on each record's fields as read (not unguarded) in one pass, the
 * same array refilled each time. Records of one empty field at the very end
 * are not handed on.
 */
export function eachRecord(text: string, onRecord: (fields: string[]) => void): void {
  const fields: string[] = [];
  // Records of one empty field seen but not yet handed on: they count only
  // when a fuller record follows.
  let blanks = 0;
  const n = text.length;
  let i = 0;
  for (;;) {
    // One field: runs of ordinary characters are taken as slices.
    let value = "";
    let start = i;
    let c = 0;
    while (i < n) {
      c = text.charCodeAt(i);
      if (c === QUOTE) {
        value += text.slice(start, i);
        // Inside quotes: everything up to the closing quote, "" standing for one.
        let j = i + 1;
        for (;;) {
          const q = text.indexOf('"', j);
          if (q < 0) throw new Error("CSV parse error: unterminated quoted field");
          if (text.charCodeAt(q + 1) === QUOTE) {
            value += text.slice(j, q + 1);
            j = q + 2;
            continue;
          }
          value += text.slice(j, q);
          i = q + 1;
          break;
        }
        start = i;
        continue;
      }
      if (c === COMMA || c === LF) break;
      if (c === CR) {
        value += text.slice(start, i);
        start = i + 1;
      }
      i++;
    }
    fields.push(value + text.slice(start, i));
    if (i < n && c === COMMA) {
      i++;
      continue;
    }
    if (fields.length === 1 && fields[0] === "") {
      blanks++;
    } else {
      for (; blanks > 0; blanks--) onRecord([""]);
      onRecord(fields);
    }
    fields.length = 0;
    if (i >= n) return;
    i++;
  }
}
