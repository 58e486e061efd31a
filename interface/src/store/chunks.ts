// How rows and their pending outbox entries sit in IndexedDB: each table's
// object store holds a fixed number of chunk records, chosen by a hash of
// the row's key. A record keeps its rows by column (one array per field of
// the table's usual row shape), so the database clones a few arrays of plain
// values instead of thousands of small objects, and rows are rebuilt at
// load by one object literal each. A row's pending outbox entry sits beside
// it in the same record: a never-synced planner stores each key once, and a
// one-row write rewrites one record.
//
// A record is { n, o, c, x, u, m }:
//   n  rows kept by column; o[i] is row i's position, c[f][i] its field f
//   x  rows of any other shape, as [o, row, o, row, ...]; they count as rows n, n+1, ...
//   u  pending upserts of the usual kind (made when the row was, pushing the
//      table's row), three values each: the row's number, the change's place
//      in the outbox and its id
//   m  other pending changes, six values each: the row's number in this record (or
//      the key, when the row is not held), the change's place in the outbox,
//      its id, 1 for "upsert" or 0 for "purge", its moment (0 when it equals
//      the row's `updated_at`), and the row an upsert pushes when that differs
//      from the table's own (0 when it does not).

import type { Chat, ChatMessage, Item, ItemTag, Relation, TableName, TableRows, Tag } from "./types";
import type { Mutation } from "./snapshot";
import { storableKey } from "./snapshot";

export const CHUNKS = 1024;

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
  mutations: Mutation[];
  mo: number[];
  /** Entries that could not be read and were left out. */
  bad: number;
}

export function emptyDecoded(): Decoded {
  return { rows: [], o: [], mutations: [], mo: [], bad: 0 };
}

export function chunkOf(key: string): number {
  // FNV-1a: cheap and spreads similar keys.
  let h = 0x811c9dc5;
  for (let i = 0; i < key.length; i++) {
    h ^= key.charCodeAt(i);
    h = Math.imul(h, 0x01000193);
  }
  return (h >>> 0) % CHUNKS;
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

const UPSERT = 1;
const PURGE = 0;

interface Record6 {
  n: number;
  o: number[];
  c: Columns;
  x: unknown[];
  u?: unknown[];
  m: unknown[];
}

function isRecord(value: unknown, width: number): value is Record6 {
  if (typeof value !== "object" || value === null) return false;
  const r = value as Partial<Record6>;
  return (
    typeof r.n === "number" &&
    Array.isArray(r.o) &&
    r.o.length === r.n &&
    Array.isArray(r.c) &&
    r.c.length === width &&
    r.c.every((col) => Array.isArray(col) && col.length === r.n) &&
    Array.isArray(r.x) &&
    (r.u === undefined || Array.isArray(r.u)) &&
    Array.isArray(r.m)
  );
}

/** Appends what a chunk record holds. A record of no known form counts as one bad entry. */
export function decodeChunk(table: TableName, record: unknown, into: Decoded): void {
  if (record === undefined) return;
  const fields = FIELDS[table];
  if (!isRecord(record, fields.length)) {
    into.bad += 1;
    return;
  }
  const { n, o, c, x, u = [], m } = record;
  // This record's rows by number (undefined where one could not be read).
  const local: (Row | undefined)[] = new Array(n + x.length / 2);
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
  }
  for (let j = 0; j + 2 < u.length; j += 3) {
    const row = typeof u[j] === "number" ? local[u[j] as number] : undefined;
    const key = row !== undefined ? storableKey(table, row) : null;
    const at = (row as { updated_at?: unknown } | undefined)?.updated_at;
    const mo = u[j + 1];
    const id = u[j + 2];
    if (key === null || typeof mo !== "number" || typeof id !== "string" || typeof at !== "string") {
      into.bad += 1;
      continue;
    }
    into.mutations.push({ id, table, op: "upsert", key, at });
    into.mo.push(mo);
  }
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

/** A chunk record as entries by key, for changing it. */
export function readChunk(table: TableName, record: unknown): { entries: Map<string, ChunkEntry>; bad: number } {
  const d = emptyDecoded();
  decodeChunk(table, record, d);
  const entries = new Map<string, ChunkEntry>();
  d.rows.forEach((row, i) => entries.set(storableKey(table, row) as string, { o: d.o[i], row, mo: -1 }));
  d.mutations.forEach((m, i) => {
    const e = entries.get(m.key);
    if (e) {
      e.m = m;
      e.mo = d.mo[i];
    } else {
      entries.set(m.key, { o: -1, m, mo: d.mo[i] });
    }
  });
  return { entries, bad: d.bad };
}

/** The record for these entries, or null when they hold nothing. */
export function encodeChunk(table: TableName, entries: ReadonlyMap<string, ChunkEntry>): Record6 | null {
  const fields = FIELDS[table] as readonly string[];
  const c: Columns = fields.map(() => []);
  const o: number[] = [];
  const x: unknown[] = [];
  const u: unknown[] = [];
  const m: unknown[] = [];
  const odd: ChunkEntry[] = [];
  const change = (ref: number | string, e: ChunkEntry) => {
    const { m: mutation, mo } = e;
    if (!mutation) return;
    const same = e.row !== undefined && (e.row as { updated_at?: unknown }).updated_at === mutation.at;
    const upsert = mutation.op === "upsert";
    if (upsert && same && mutation.row === undefined && typeof ref === "number") u.push(ref, mo, mutation.id);
    else m.push(ref, mo, mutation.id, upsert ? UPSERT : PURGE, same ? 0 : mutation.at, upsert && mutation.row !== undefined ? mutation.row : 0);
  };
  for (const [key, e] of entries) {
    const row = e.row;
    if (row === undefined) {
      change(key, e);
    } else if (fits(fields, row)) {
      const values = row as unknown as Record<string, unknown>;
      for (let f = 0; f < fields.length; f++) c[f].push(values[fields[f]]);
      change(o.length, e);
      o.push(e.o);
    } else {
      odd.push(e);
    }
  }
  const n = o.length;
  odd.forEach((e, k) => {
    x.push(e.o, e.row);
    change(n + k, e);
  });
  if (n === 0 && x.length === 0 && u.length === 0 && m.length === 0) return null;
  return { n, o, c, x, u, m };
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
  let packable = n < PACK;
  for (let i = 0; i < n; i++) {
    const p = positions[i];
    if (!(p >= 0 && p < 2 ** 31 && Number.isInteger(p))) {
      packable = false;
      if (!Number.isFinite(p)) positions[i] = Number.MAX_SAFE_INTEGER;
    }
    if (i > 0 && !(positions[i] > positions[i - 1])) ascending = false;
  }
  let outP = positions;
  let outV = values;
  if (!ascending) {
    outP = new Array<number>(n);
    outV = new Array<T>(n);
    if (packable) {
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

const PACK = 2 ** 21;
