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
// First characters that may need a guard; most fields start with none of them.
const GUARD_STARTS = new Set([APOSTROPHE, 61, 43, 45, 64, 9, 13]);

function field(value: CsvValue): string {
  if (value === null || value === undefined) return '""';
  let text = typeof value === "string" ? value : String(value);
  if (GUARD_STARTS.has(text.charCodeAt(0))) text = guardFormula(text);
  if (text.includes('"')) text = text.replaceAll('"', '""');
  return '"' + text + '"';
}

/** The header and one record per row, each value found under its column's name. */
export function toCsv(columns: readonly string[], rows: readonly Readonly<Record<string, CsvValue>>[]): string {
  const lines: string[] = [columns.map((c) => '"' + c.replaceAll('"', '""') + '"').join(",")];
  for (const row of rows) lines.push(columns.map((c) => field(row[c])).join(","));
  return lines.join("\n") + "\n";
}

const QUOTE = 34;
const COMMA = 44;
const CR = 13;
const LF = 10;

/** Parses every record; the first is the header, the rest become rows keyed by it. */
export function parseCsv(text: string): ParsedCsv {
  const records = parseRecords(text);
  while (records.length > 0) {
    const last = records[records.length - 1];
    if (last.length !== 1 || last[0] !== "") break;
    records.pop();
  }
  if (records.length === 0) return { header: [], rows: [] };
  const header = records[0];
  const rows = new Array<Record<string, string>>(records.length - 1);
  for (let r = 1; r < records.length; r++) {
    const record = records[r];
    const row: Record<string, string> = {};
    for (let c = 0; c < header.length; c++) row[header[c]] = c < record.length ? unguardFormula(record[c]) : "";
    rows[r - 1] = row;
  }
  return { header, rows };
}

// One pass; runs of ordinary characters are taken as slices rather than one by one.
function parseRecords(text: string): string[][] {
  const records: string[][] = [];
  let record: string[] = [];
  let value = "";
  let start = 0;
  let i = 0;
  const n = text.length;
  while (i < n) {
    const c = text.charCodeAt(i);
    if (c === QUOTE) {
      value += text.slice(start, i);
      // Inside quotes: everything up to the closing quote, "" standing for one.
      let j = i + 1;
      for (;;) {
        const q = text.indexOf('"', j);
        if (q < 0) throw new Error("CSV parse error: unterminated quoted field");
        value += text.slice(j, q);
        if (text.charCodeAt(q + 1) === QUOTE) {
          value += '"';
          j = q + 2;
          continue;
        }
        i = q + 1;
        break;
      }
      start = i;
      continue;
    }
    if (c === COMMA) {
      record.push(value + text.slice(start, i));
      value = "";
    } else if (c === LF) {
      record.push(value + text.slice(start, i));
      records.push(record);
      record = [];
      value = "";
    } else if (c === CR) {
      value += text.slice(start, i);
    } else {
      i++;
      continue;
    }
    i++;
    start = i;
  }
  value += text.slice(start, n);
  record.push(value);
  records.push(record);
  return records;
}
