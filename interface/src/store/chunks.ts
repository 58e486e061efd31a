// How rows and their pending outbox entries sit in IndexedDB: each table's
// object store holds a fixed number of chunk records, chosen by a hash of
// the row's key. A record keeps its rows by column (one column per field of
// the table's usual row shape), so the database clones a few values instead
// of thousands of small objects, and rows are rebuilt at load by one object
// literal each. A column of texts is kept as one text, its values joined by
// a separator none of them holds: the page then copies one value out of the
// database, not one per row. A row's pending outbox entry sits beside it in
// the same record: a never-synced planner stores each key once, and a
// one-row write rewrites one record.
//
// A record is { n, o, c, x, u, m }:
//   n  rows kept by column; o[i] is row i's position, c[f] the values of
//      field f: an array, (n > 0) the values joined by SEP when all are
//      texts, or a dictionary { v, i } of the distinct values and a text
//      whose character codes pick each row's (see `packColumn`)
//   x  rows of any other shape, as [o, row, o, row, ...]; they count as rows n, n+1, ...
//   u  pending upserts of the usual kind (made when the row was, pushing the
//      table's row): { r, o, i } with each one's row number (or k for rows
//      0 to k-1), place in the outbox (or the places' decimals joined by
//      ",") and id (the ids joined by SEP, or an array). So a record all of
//      whose rows are pending costs the load three values, whatever its
//      size. Records written before layout 7 hold flat triples
//      [row number, place, id, ...]
//   s  pending upserts of the usual kind whose ids are of one series (see
//      `seriesId`), as an import makes them: { k, d, p, b, a } says that rows
//      0 to k-1 each have one, at place o[i] + d with id seriesId(p, b,
//      place), made at moment a (absent: at the row's `updated_at`). A few
//      values for any number of rows: a never-synced planner loads its outbox
//      almost for free. (Rows of the series come first in a record.)
//   m  other pending changes, six values each: the row's number in this record (or
//      the key, when the row is not held), the change's place in the outbox,
//      its id, 1 for "upsert" or 0 for "purge", its moment (0 when it equals
//      the row's `updated_at`), and the row an upsert pushes when that differs
//      from the table's own (0 when it does not).

import type { Chat, ChatMessage, Item, ItemTag, Relation, TableName, TableRows, Tag } from "./types";
import type { Mutation } from "./snapshot";
import { storableKey } from "./snapshot";

/**
 * Records per table. Fewer, larger records load faster (each costs the
 * database and the page a fixed amount on top of its values); a one-row
 * write rewrites one record, about 200 rows of a 50,000-row table.
 */
export const CHUNKS = 256;
/** Records per table before layout 10: the upgrade moves rows out of them. */
export const OLD_CHUNKS = 1024;

type Row = TableRows[TableName];

/** What one key holds in a chunk. */
export interface ChunkEntry {
  o: number;
  row?: Row;
  /** The pending outbox entry, and `mo` its place in the outbox. */
  m?: Mutation;
  mo: number;
}

/** Rows and pending changes decoded from chunk records, appended in record order. */
export interface Decoded {
  rows: Row[];
  o: number[];
  /** Pending changes other than the usual upserts, and `mo` their places in the outbox. */
  mutations: Mutation[];
  mo: number[];
  /** The usual upserts, made into outbox entries only when the outbox is used. */
  upserts: PendingUpserts[];
  /** Items that may need upgrading (see `upgradeItem`); the others surely do not. */
  maybeOld: Row[];
  /** Entries that could not be read and were left out. */
  bad: number;
}

/** Upserts of one record that push the table's own row, listed or as a series. */
export type PendingUpserts = ListedUpserts | SeriesUpserts;

/** Each one's row, place in the outbox and id (the ids joined by SEP, or a list). */
export interface ListedUpserts {
  table: TableName;
  rows: Row[];
  /** Places, or their decimals joined by ",". */
  mo: number[] | string;
  ids: string | string[];
}

/** Row i's place is o[i] + d, its id seriesId(p, b, place), its moment a (or the row's `updated_at`). */
export interface SeriesUpserts {
  table: TableName;
  rows: Row[];
  o: number[];
  d: number;
  p: string;
  b: number;
  a?: string;
}

/** Ids of a series step by one with the place; the series starts from a random id. */
const SPAN = 2 ** 48;

/**
 * The id at `place` of the series that begins with the 24 characters `p`
 * (a random id's first four groups) and counts its last group from `b`.
 */
export function seriesId(p: string, b: number, place: number): string {
  return p + ((b + place) % SPAN).toString(16).padStart(12, "0");
}

/** A new series: its prefix and start, from a random id. */
export function newSeries(random: string): { p: string; b: number } {
  return { p: random.slice(0, 24), b: parseInt(random.slice(24), 16) % SPAN || 0 };
}

/** The series `id` belongs to when it sits at `place`, or null when no series gives it. */
function seriesOf(id: string, place: number): { p: string; b: number } | null {
  if (id.length !== 36 || !Number.isInteger(place) || place < 0 || place >= SPAN) return null;
  const low = parseInt(id.slice(24), 16);
  if (!Number.isFinite(low)) return null;
  const p = id.slice(0, 24);
  const b = (((low - place) % SPAN) + SPAN) % SPAN;
  return seriesId(p, b, place) === id ? { p, b } : null;
}

export function emptyDecoded(): Decoded {
  return { rows: [], o: [], mutations: [], mo: [], upserts: [], maybeOld: [], bad: 0 };
}

/** Joins the values of a text column. Stored texts may hold it: such a column stays a list. */
const SEP = "\u001f";

export function chunkOf(key: string, chunks = CHUNKS): number {
  // FNV-1a: cheap and spreads similar keys.
  let h = 0x811c9dc5;
  for (let i = 0; i < key.length; i++) {
    h ^= key.charCodeAt(i);
    h = Math.imul(h, 0x01000193);
  }
  return (h >>> 0) % chunks;
}

/** Each table's usual row shape, fields in the order the store writes them. */
const FIELDS: { [T in TableName]: readonly (keyof TableRows[T])[] } = {
  items: ["id", "type", "title", "properties", "deleted", "deleted_at", "created_by", "created_at", "updated_at", "sort_order"],
  relations: ["id", "from_id", "to_id", "rel_type", "created_at", "updated_at"],
  tags: ["id", "name", "color", "created_at", "updated_at"],
  item_tags: ["item_id", "tag_id"],
  chats: ["id", "title", "created_at", "updated_at"],
  chat_messages: ["id", "chat_id", "role", "content", "metadata", "created_at"],
};

type Columns = unknown[][];

// One literal per table: the engine gives every rebuilt row the same shape at once.
const BUILD: { [T in TableName]: (c: Columns, i: number) => TableRows[T] } = {
  items: (c, i) =>
    ({
      id: c[0][i],
      type: c[1][i],
      title: c[2][i],
      properties: c[3][i],
      deleted: c[4][i],
      deleted_at: c[5][i],
      created_by: c[6][i],
      created_at: c[7][i],
      updated_at: c[8][i],
      sort_order: c[9][i],
    }) as Item,
  relations: (c, i) => ({ id: c[0][i], from_id: c[1][i], to_id: c[2][i], rel_type: c[3][i], created_at: c[4][i], updated_at: c[5][i] }) as Relation,
  tags: (c, i) => ({ id: c[0][i], name: c[1][i], color: c[2][i], created_at: c[3][i], updated_at: c[4][i] }) as Tag,
  item_tags: (c, i) => ({ item_id: c[0][i], tag_id: c[1][i] }) as ItemTag,
  chats: (c, i) => ({ id: c[0][i], title: c[1][i], created_at: c[2][i], updated_at: c[3][i] }) as Chat,
  chat_messages: (c, i) => ({ id: c[0][i], chat_id: c[1][i], role: c[2][i], content: c[3][i], metadata: c[4][i], created_at: c[5][i] }) as ChatMessage,
};

/** The row has exactly the table's usual fields, in the usual order. */
function fits(fields: readonly PropertyKey[], row: object): boolean {
  let j = 0;
  for (const k in row) {
    if (k !== fields[j]) return false;
    j++;
  }
  return j === fields.length;
}

/**
 * A column as stored. Mostly distinct texts without SEP are joined into one
 * text. Values that repeat become a dictionary: the distinct values once,
 * and each row's one as a character code in a text (two values for the
 * database to copy, not one per row). Anything else (objects, -0, too many
 * distinct values) stays the list.
 */
function packColumn(values: unknown[]): StoredColumn {
  const n = values.length;
  if (n === 0) return values;
  const codes = new Map<unknown, number>();
  let texts = true;
  let plain = true;
  for (let j = 0; j < n; j++) {
    const v = values[j];
    if (typeof v !== "string" || v.includes(SEP)) texts = false;
    if ((typeof v === "object" && v !== null) || typeof v === "function" || Object.is(v, -0)) plain = false;
    if (!codes.has(v)) codes.set(v, codes.size);
  }
  // Mostly distinct texts are cheaper joined than listed once each.
  if (texts && codes.size * 2 > n) return values.join(SEP);
  if (plain && codes.size < n && codes.size <= MAX_CODES) {
    let i = "";
    for (let j = 0; j < n; j++) i += String.fromCharCode(codes.get(values[j]) as number);
    return { v: [...codes.keys()], i };
  }
  return texts ? values.join(SEP) : values;
}

/** Distinct values a dictionary column may hold: their codes stay one byte each. */
const MAX_CODES = 255;

type StoredColumn = unknown[] | string | { v: unknown[]; i: string };

/** A stored column's n values, or null when it holds some other number or form. */
function unpackColumn(column: unknown, n: number): unknown[] | null {
  if (Array.isArray(column)) return column.length === n ? column : null;
  if (typeof column === "string") {
    if (n === 0) return null;
    const values = column.split(SEP);
    return values.length === n ? values : null;
  }
  if (typeof column !== "object" || column === null) return null;
  const { v, i } = column as { v?: unknown; i?: unknown };
  if (!Array.isArray(v) || typeof i !== "string" || i.length !== n) return null;
  const values = new Array<unknown>(n);
  for (let j = 0; j < n; j++) {
    const code = i.charCodeAt(j);
    if (code >= v.length) return null;
    values[j] = v[code];
  }
  return values;
}

/** Whether a stored column may hold a value containing `text`. */
function mayHold(column: unknown, text: string): boolean {
  if (typeof column === "string") return column.includes(text);
  const values = Array.isArray(column) ? column : typeof column === "object" && column !== null ? (column as { v?: unknown }).v : null;
  return Array.isArray(values) && values.some((v) => typeof v === "string" && v.includes(text));
}

const UPSERT = 1;
const PURGE = 0;

/**
 * The usual upserts of a record: row numbers (or k for rows 0 to k-1),
 * places in the outbox (or their decimals joined by ","), ids.
 */
interface StoredUpserts {
  r: number[] | number;
  o: number[] | string;
  i: string | string[];
}

/** Rows 0 to k-1 each have an upsert of one series (see the head of this file). */
interface StoredSeries {
  k: number;
  d: number;
  p: string;
  b: number;
  a?: string;
}

interface ChunkRecord {
  n: number;
  o: number[];
  c: StoredColumn[];
  x: unknown[];
  s?: StoredSeries;
  u?: StoredUpserts | unknown[];
  m: unknown[];
}

function isRecord(value: unknown, width: number): value is ChunkRecord {
  if (typeof value !== "object" || value === null) return false;
  const r = value as Partial<ChunkRecord>;
  return (
    typeof r.n === "number" &&
    Array.isArray(r.o) &&
    r.o.length === r.n &&
    Array.isArray(r.c) &&
    r.c.length === width &&
    Array.isArray(r.x) &&
    (r.u === undefined || typeof r.u === "object") &&
    (r.s === undefined || typeof r.s === "object") &&
    Array.isArray(r.m)
  );
}

/**
 * Appends what a chunk record holds. Whatever cannot be read is counted in
 * `bad` by the entries it holds: a record of no known form, or with a column
 * that cannot be read, by all its rows and changes.
 */
export function decodeChunk(table: TableName, record: unknown, into: Decoded): void {
  if (record === undefined) return;
  const fields = FIELDS[table];
  if (!isRecord(record, fields.length)) {
    into.bad += entriesIn(record);
    return;
  }
  const { n, o, x, m } = record;
  const c: Columns = [];
  for (const column of record.c) {
    const values = unpackColumn(column, n);
    if (values === null) {
      into.bad += entriesIn(record);
      return;
    }
    c.push(values);
  }
  // A trailing part of a pair or group is an entry that cannot be read too.
  if (x.length % 2 !== 0) into.bad += 1;
  if (m.length % 6 !== 0) into.bad += 1;
  // Only a type or properties text naming a template can make an item need upgrading.
  const maybeOld = table === "items" && (mayHold(record.c[1], "template") || mayHold(record.c[3], "template_id"));
  // This record's rows by number (undefined where one could not be read).
  const local: (Row | undefined)[] = new Array(n + Math.floor(x.length / 2));
  const build = BUILD[table] as (c: Columns, i: number) => Row;
  for (let i = 0; i < n; i++) {
    const row = build(c, i);
    if (typeof o[i] !== "number" || storableKey(table, row) === null) {
      into.bad += 1;
      continue;
    }
    local[i] = row;
    into.rows.push(row);
    into.o.push(o[i]);
    if (maybeOld) into.maybeOld.push(row);
  }
  for (let j = 0; j + 1 < x.length; j += 2) {
    const row = x[j + 1];
    if (typeof x[j] !== "number" || storableKey(table, row) === null) {
      into.bad += 1;
      continue;
    }
    local[n + j / 2] = row as Row;
    into.rows.push(row as Row);
    into.o.push(x[j] as number);
    if (table === "items") into.maybeOld.push(row as Row);
  }
  if (record.s !== undefined) decodeSeries(table, record.s, local, o, into);
  if (record.u !== undefined) decodeUpserts(table, record.u, local, into);
  for (let j = 0; j + 5 < m.length; j += 6) {
    const ref = m[j];
    const row = typeof ref === "number" ? local[ref] : undefined;
    const key = typeof ref === "string" && ref !== "" ? ref : row !== undefined ? storableKey(table, row) : null;
    const mo = m[j + 1];
    const id = m[j + 2];
    const op = m[j + 3];
    const at = m[j + 4] === 0 ? (row as { updated_at?: unknown } | undefined)?.updated_at : m[j + 4];
    const own = m[j + 5];
    if (key === null || typeof mo !== "number" || typeof id !== "string" || (op !== UPSERT && op !== PURGE) || typeof at !== "string") {
      into.bad += 1;
      continue;
    }
    const mutation: Mutation = { id, table, op: op === UPSERT ? "upsert" : "purge", key, at };
    if (op === UPSERT && typeof own === "object" && own !== null) mutation.row = own as Row;
    into.mutations.push(mutation);
    into.mo.push(mo);
  }
}

/**
 * How many rows and changes a record that cannot be read holds, as far as
 * its shape tells (at least one).
 */
export function entriesIn(record: unknown): number {
  if (typeof record !== "object" || record === null) return 1;
  const r = record as { n?: unknown; o?: unknown; x?: unknown; m?: unknown };
  const listed = Array.isArray(r.o) ? r.o.length : 0;
  const n = typeof r.n === "number" && Number.isInteger(r.n) && r.n >= 0 ? Math.min(r.n, listed || r.n) : listed;
  const odd = Array.isArray(r.x) ? Math.floor(r.x.length / 2) : 0;
  // Changes of rows the record does not hold name the row by its key.
  let loose = 0;
  if (Array.isArray(r.m)) for (let j = 0; j < r.m.length; j += 6) if (typeof r.m[j] === "string") loose += 1;
  return Math.max(1, n + odd + loose);
}

/** Keeps a record's series of upserts as it is, for the rows that could be read. */
function decodeSeries(table: TableName, stored: StoredSeries, local: readonly (Row | undefined)[], o: readonly unknown[], into: Decoded): void {
  const s = stored as Partial<StoredSeries> | null;
  const { k, d, p, b, a } = s ?? {};
  if (
    (a !== undefined && typeof a !== "string") ||
    typeof k !== "number" ||
    !Number.isInteger(k) ||
    k < 0 ||
    k > o.length ||
    typeof d !== "number" ||
    !Number.isInteger(d) ||
    typeof p !== "string" ||
    p.length !== 24 ||
    typeof b !== "number" ||
    !Number.isInteger(b) ||
    b < 0 ||
    b >= SPAN
  ) {
    into.bad += 1;
    return;
  }
  const block: SeriesUpserts = { table, rows: [], o: [], d, p, b };
  if (a !== undefined) block.a = a;
  for (let i = 0; i < k; i++) {
    const row = local[i];
    // A row that could not be read is counted already; its upsert goes with it.
    if (row === undefined) continue;
    block.rows.push(row);
    block.o.push(o[i] as number);
  }
  if (block.rows.length > 0) into.upserts.push(block);
}

/**
 * Checks a record's usual upserts against its rows and keeps them as they
 * are: their outbox entries are made when the outbox is first used.
 */
function decodeUpserts(table: TableName, stored: StoredUpserts | unknown[], local: readonly (Row | undefined)[], into: Decoded): void {
  if (!Array.isArray(stored)) {
    const s = stored as Partial<StoredUpserts> | null;
    // The usual case, every row of the record with its upsert: nothing to look at until the outbox is used.
    if (s && typeof s.r === "number" && typeof s.o === "string" && typeof s.i === "string" && s.r <= local.length) {
      const rows = local.slice(0, s.r);
      if (rows.every((row) => row !== undefined)) {
        if (rows.length > 0) into.upserts.push({ table, rows: rows as Row[], mo: s.o, ids: s.i });
        return;
      }
    }
  }
  let refs: unknown[];
  let places: unknown[];
  let ids: string | unknown[];
  if (Array.isArray(stored)) {
    // Flat triples, as written before layout 7.
    refs = [];
    places = [];
    ids = [];
    if (stored.length % 3 !== 0) into.bad += 1;
    for (let j = 0; j + 2 < stored.length; j += 3) {
      refs.push(stored[j]);
      places.push(stored[j + 1]);
      ids.push(stored[j + 2]);
    }
  } else {
    const s = stored as Partial<StoredUpserts> | null;
    const r = typeof s?.r === "number" ? Array.from({ length: Math.min(s.r, local.length) }, (_, k) => k) : s?.r;
    const o = typeof s?.o === "string" ? s.o.split(",").map((v) => (/^\d+$/.test(v) ? Number(v) : null)) : s?.o;
    if (!s || !Array.isArray(r) || !Array.isArray(o) || o.length !== r.length || (typeof s.i !== "string" && !Array.isArray(s.i))) {
      into.bad += 1;
      return;
    }
    refs = r;
    places = o;
    ids = s.i;
  }
  const list = typeof ids === "string" ? ids.split(SEP) : ids;
  const kept: PendingUpserts = { table, rows: [], mo: [], ids: [] };
  for (let k = 0; k < refs.length; k++) {
    const ref = refs[k];
    const row = typeof ref === "number" ? local[ref] : undefined;
    const id = list.length === refs.length ? list[k] : undefined;
    if (row === undefined || typeof places[k] !== "number" || typeof id !== "string") {
      into.bad += 1;
      continue;
    }
    kept.rows.push(row);
    (kept.mo as number[]).push(places[k] as number);
    (kept.ids as string[]).push(id);
  }
  if (kept.rows.length > 0) into.upserts.push(kept);
}

/**
 * The outbox entries of pending upserts with their places, and how many
 * could not be read (ids or places not one per row, a row without a moment).
 */
export function upsertsOf(block: PendingUpserts): { mutations: Mutation[]; mo: number[]; bad: number } {
  if ("d" in block) return seriesUpserts(block);
  const { table, rows } = block;
  const ids = typeof block.ids === "string" ? block.ids.split(SEP) : block.ids;
  const places = typeof block.mo === "string" ? block.mo.split(",") : block.mo;
  if (ids.length !== rows.length || places.length !== rows.length) return { mutations: [], mo: [], bad: rows.length };
  const mutations: Mutation[] = [];
  const mo: number[] = [];
  let bad = 0;
  for (let k = 0; k < rows.length; k++) {
    const row = rows[k];
    const at = (row as { updated_at?: unknown }).updated_at;
    const place = typeof places[k] === "string" ? (/^\d+$/.test(places[k] as string) ? Number(places[k]) : NaN) : places[k];
    if (typeof at !== "string" || typeof place !== "number" || Number.isNaN(place)) {
      bad += 1;
      continue;
    }
    mutations.push({ id: ids[k], table, op: "upsert", key: storableKey(table, row) as string, at });
    mo.push(place as number);
  }
  return { mutations, mo, bad };
}

function seriesUpserts(block: SeriesUpserts): { mutations: Mutation[]; mo: number[]; bad: number } {
  const { table, rows, o, d, p, b, a } = block;
  const mutations: Mutation[] = [];
  const mo: number[] = [];
  let bad = 0;
  for (let k = 0; k < rows.length; k++) {
    const row = rows[k];
    const at = a ?? (row as { updated_at?: unknown }).updated_at;
    const place = o[k] + d;
    if (typeof at !== "string" || !Number.isInteger(place) || place < 0) {
      bad += 1;
      continue;
    }
    mutations.push({ id: seriesId(p, b, place), table, op: "upsert", key: storableKey(table, row) as string, at });
    mo.push(place);
  }
  return { mutations, mo, bad };
}

/** A chunk record as entries by key, for changing it. */
export function readChunk(table: TableName, record: unknown): { entries: Map<string, ChunkEntry>; bad: number } {
  const d = emptyDecoded();
  decodeChunk(table, record, d);
  const entries = new Map<string, ChunkEntry>();
  d.rows.forEach((row, i) => entries.set(storableKey(table, row) as string, { o: d.o[i], row, mo: -1 }));
  const { mutations, mo, bad } = allMutations(d);
  mutations.forEach((m, i) => {
    const e = entries.get(m.key);
    if (e) {
      e.m = m;
      e.mo = mo[i];
    } else {
      entries.set(m.key, { o: -1, m, mo: mo[i] });
    }
  });
  return { entries, bad: d.bad + bad };
}

/** Every pending change decoded, the usual upserts made into entries too (in record order, not outbox order). */
export function allMutations(d: Decoded): { mutations: Mutation[]; mo: number[]; bad: number } {
  const mutations: Mutation[] = [];
  const mo: number[] = [];
  let bad = 0;
  for (const block of d.upserts) {
    const made = upsertsOf(block);
    bad += made.bad;
    for (let k = 0; k < made.mutations.length; k++) {
      mutations.push(made.mutations[k]);
      mo.push(made.mo[k]);
    }
  }
  for (let k = 0; k < d.mutations.length; k++) {
    mutations.push(d.mutations[k]);
    mo.push(d.mo[k]);
  }
  return { mutations, mo, bad };
}

/** The record for these entries, or null when they hold nothing. */
export function encodeChunk(table: TableName, entries: ReadonlyMap<string, ChunkEntry>): ChunkRecord | null {
  const fields = FIELDS[table] as readonly string[];
  const c: Columns = fields.map(() => []);
  const o: number[] = [];
  const x: unknown[] = [];
  const refs: number[] = [];
  const places: number[] = [];
  const ids: string[] = [];
  const m: unknown[] = [];
  const odd: ChunkEntry[] = [];
  const series = commonSeries(fields, entries);
  const change = (ref: number | string, e: ChunkEntry) => {
    const { m: mutation, mo } = e;
    if (!mutation || series?.members.has(e)) return;
    const same = e.row !== undefined && (e.row as { updated_at?: unknown }).updated_at === mutation.at;
    const upsert = mutation.op === "upsert";
    if (upsert && same && mutation.row === undefined && typeof ref === "number") {
      refs.push(ref);
      places.push(mo);
      ids.push(mutation.id);
    } else {
      m.push(ref, mo, mutation.id, upsert ? UPSERT : PURGE, same ? 0 : mutation.at, upsert && mutation.row !== undefined ? mutation.row : 0);
    }
  };
  const column = (e: ChunkEntry) => {
    const values = e.row as unknown as Record<string, unknown>;
    for (let f = 0; f < fields.length; f++) c[f].push(values[fields[f]]);
    change(o.length, e);
    o.push(e.o);
  };
  // The series' rows first: they are then rows 0 to k-1.
  if (series) for (const e of series.members) column(e);
  for (const [key, e] of entries) {
    const row = e.row;
    if (row === undefined) {
      change(key, e);
    } else if (series?.members.has(e)) {
      continue;
    } else if (fits(fields, row)) {
      column(e);
    } else {
      odd.push(e);
    }
  }
  const n = o.length;
  odd.forEach((e, k) => {
    x.push(e.o, e.row);
    change(n + k, e);
  });
  if (n === 0 && x.length === 0 && ids.length === 0 && m.length === 0) return null;
  const record: ChunkRecord = { n, o, c: c.map(packColumn), x, m };
  if (series) {
    record.s = { k: series.members.size, d: series.d, p: series.p, b: series.b };
    if (series.a !== undefined) record.s.a = series.a;
  }
  if (ids.length > 0) {
    // Rows 0 to k-1 (the usual case) are written as k; places as one text.
    const all = refs.every((r, k) => r === k);
    const whole = places.every((p) => Number.isInteger(p) && p >= 0);
    record.u = { r: all ? refs.length : refs, o: whole ? places.join(",") : places, i: ids.some((id) => id.includes(SEP)) ? ids : ids.join(SEP) };
  }
  return record;
}

interface Series {
  members: Set<ChunkEntry>;
  d: number;
  p: string;
  b: number;
  a?: string;
}

/**
 * The largest group (of two or more) among the usual upserts of rows of the
 * usual shape that share one series, one distance between place and
 * position, and one moment (or each its row's `updated_at`), or null.
 */
function commonSeries(fields: readonly PropertyKey[], entries: ReadonlyMap<string, ChunkEntry>): Series | null {
  const groups = new Map<string, Series>();
  let best: Series | null = null;
  for (const e of entries.values()) {
    const { m: mutation, row } = e;
    if (!mutation || row === undefined || mutation.op !== "upsert" || mutation.row !== undefined) continue;
    if (typeof mutation.at !== "string") continue;
    const own = (row as { updated_at?: unknown }).updated_at === mutation.at;
    const d = e.mo - e.o;
    if (!Number.isInteger(d) || !Number.isInteger(e.o) || e.o < 0) continue;
    const series = seriesOf(mutation.id, e.mo);
    if (series === null || !fits(fields, row)) continue;
    const key = `${series.p}|${series.b}|${d}|${own ? "" : "=" + mutation.at}`;
    let group = groups.get(key);
    if (!group) {
      group = { members: new Set(), d, ...series };
      if (!own) group.a = mutation.at;
      groups.set(key, group);
    }
    group.members.add(e);
    if (!best || group.members.size > best.members.size) best = group;
  }
  return best && best.members.size >= 2 ? best : null;
}

/**
 * Puts values in ascending order of their positions. Returns them with the
 * positions, and whether two values shared a position (a store that started
 * after a failed load numbers from 0 again) or a position was not a number:
 * those are numbered afresh, in the order found.
 */
export function byPosition<T>(positions: number[], values: T[]): { positions: number[]; values: T[]; renumbered: boolean } {
  const n = positions.length;
  let ascending = true;
  let small = true;
  let max = -1;
  for (let i = 0; i < n; i++) {
    const p = positions[i];
    if (!(p >= 0 && p < 2 ** 31 && Number.isInteger(p))) {
      small = false;
      if (!Number.isFinite(p)) positions[i] = Number.MAX_SAFE_INTEGER;
    } else if (p > max) {
      max = p;
    }
    if (i > 0 && !(positions[i] > positions[i - 1])) ascending = false;
  }
  let outP = positions;
  let outV = values;
  if (!ascending && small && max < SCATTER_SPREAD * n + 1024) {
    // Positions are mostly dense: each value goes to its slot, no sort at all.
    const slot = new Int32Array(max + 1);
    let shared = false;
    for (let i = 0; i < n; i++) {
      if (slot[positions[i]] !== 0) shared = true;
      slot[positions[i]] = i + 1;
    }
    if (!shared) {
      outP = new Array<number>(n);
      outV = new Array<T>(n);
      let k = 0;
      for (let p = 0; p <= max; p++) {
        const at = slot[p];
        if (at === 0) continue;
        outP[k] = p;
        outV[k] = values[at - 1];
        k++;
      }
      return { positions: outP, values: outV, renumbered: false };
    }
  }
  if (!ascending) {
    outP = new Array<number>(n);
    outV = new Array<T>(n);
    if (small && n < PACK) {
      // Position and index packed in one double: a native numeric sort, no comparator calls.
      const keys = new Float64Array(n);
      for (let i = 0; i < n; i++) keys[i] = positions[i] * PACK + i;
      keys.sort();
      for (let i = 0; i < n; i++) {
        const k = keys[i];
        const at = k % PACK;
        outP[i] = (k - at) / PACK;
        outV[i] = values[at];
      }
    } else {
      const idx = Array.from({ length: n }, (_, i) => i).sort((a, b) => positions[a] - positions[b] || a - b);
      for (let i = 0; i < n; i++) {
        outP[i] = positions[idx[i]];
        outV[i] = values[idx[i]];
      }
    }
  }
  let renumbered = n > 0 && outP[0] === Number.MAX_SAFE_INTEGER;
  for (let i = 1; i < n && !renumbered; i++) {
    if (!(outP[i] > outP[i - 1]) || outP[i] === Number.MAX_SAFE_INTEGER) renumbered = true;
  }
  if (renumbered) outP = outV.map((_, i) => i);
  return { positions: outP, values: outV, renumbered };
}

/** Positions up to this many times the count of values are put in order by slots rather than sorted. */
const SCATTER_SPREAD = 8;
const PACK = 2 ** 21;
