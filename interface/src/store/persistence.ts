// Storage back-ends of the local store: what a back-end loads and saves, the
// memory back-end, and the upgrades of older stored states. The IndexedDB
// back-end is in indexedDb.ts. Rows carry their position `o`, which keeps
// each table's order.

import type { Item, TableName, TableRows } from "./types";
import type { Mutation, StoreSnapshot, SyncState } from "./snapshot";
import type { PendingUpserts } from "./chunks";
import { TABLES, describeBadRow, emptySnapshot, isTableName, rowKey, storableKey, tableRows, SNAPSHOT_MEMBER } from "./snapshot";

export interface StoredRow<R = TableRows[TableName]> {
  /** Position in the table's order; increases with every appended row. */
  o: number;
  r: R;
}

export interface StoredMutation {
  o: number;
  m: Mutation;
}

export interface StoredMeta {
  version: 2;
  sync: SyncState;
}

/** What a load hands the store: the state plus each row's position. */
export interface LoadResult {
  snapshot: StoreSnapshot;
  /** Positions of each table's rows, ascending. */
  order: Record<TableName, number[]>;
  /** Places of the `snapshot.outbox` entries in the outbox; in any order when `lazyOutbox` is given. */
  outboxOrder: number[];
  /** Further outbox entries, upserts of the tables' own rows, still as read (see chunks.ts). */
  lazyOutbox?: PendingUpserts[];
  /** When given, only these items may need `upgradeItem`. */
  maybeOld?: ReadonlySet<Item>;
  /** Rows were found but no sync record: the store saves the one it makes. */
  metaMissing?: boolean;
  /** The rows come from the older local-storage copy and are not stored yet. */
  legacyCopy?: boolean;
  /**
   * Positions that were stored twice (or not as numbers) were numbered
   * afresh: the store writes these tables (and the outbox) again.
   */
  renumbered?: { tables: TableName[] };
  /** Stored entries that could not be read: they are kept as they are, and the store says how many. */
  unread?: number;
  /** Rows and changes (table and row key) read again from records set aside earlier: the store saves them again. */
  takenBack?: { rows: [TableName, string][]; changes: [TableName, string][] };
}

/**
 * The rows one commit (or several, merged) changed. A null value removes the
 * record; `meta` is null when the sync bookkeeping did not change.
 */
export interface SaveBatch {
  rows: Partial<Record<TableName, Map<string, StoredRow | null>>>;
  outbox: Map<string, StoredMutation | null>;
  /**
   * Tables written whole: every row (by key) and every outbox entry of the
   * table's rows (by outbox key); whatever else is stored for the table goes.
   * For large changes, where rewriting everything is cheaper than finding
   * each changed record. Changes of such a table are not also in `rows` or
   * `outbox`.
   */
  whole?: Partial<Record<TableName, WholeTable>>;
  meta: StoredMeta | null;
  /** Someone waits for this batch to be durable: ask the database to flush it to disk before it completes. */
  strict?: boolean;
  /**
   * The stored state is replaced by this one (another account's workspace),
   * every table in `whole`. Stored records that were never read are set
   * aside for good first: those that cannot be read, or all of them after a
   * load that read none.
   */
  reset?: "unreadable" | "all";
}

export interface WholeTable {
  rows: [string, StoredRow][];
  outbox: [string, StoredMutation][];
}

export interface Persistence {
  /** The stored state, or null when nothing is stored yet. */
  load(): Promise<LoadResult | null>;
  /** Resolves once the batch (and every batch before it) is durable. */
  save(batch: SaveBatch): Promise<void>;
  /** Loaded entries of these tables turned out unreadable when first used: their records must be kept. */
  unreadIn?(tables: ReadonlySet<TableName>): void;
}

/** Key of an outbox record: the table name never holds ":", so this is unambiguous. */
export function outboxKey(table: TableName, key: string): string {
  return table + ":" + key;
}

export function emptyBatch(): SaveBatch {
  return { rows: {}, outbox: new Map(), meta: null };
}

export function isEmptyBatch(batch: SaveBatch): boolean {
  return (
    batch.meta === null &&
    batch.outbox.size === 0 &&
    TABLES.every((t) => (batch.rows[t]?.size ?? 0) === 0 && batch.whole?.[t] === undefined)
  );
}

/** The table an outbox key belongs to. */
export function outboxTable(key: string): string {
  return key.slice(0, key.indexOf(":"));
}

/** Folds `later` into `earlier`; the later value of a record wins. */
export function mergeBatch(earlier: SaveBatch, later: SaveBatch): SaveBatch {
  for (const table of TABLES) {
    const whole = later.whole?.[table];
    if (whole) {
      // Everything of the table as it is later: earlier changes of it are void.
      (earlier.whole ??= {})[table] = whole;
      delete earlier.rows[table];
      for (const k of [...earlier.outbox.keys()]) if (outboxTable(k) === table) earlier.outbox.delete(k);
      continue;
    }
    const add = later.rows[table];
    if (!add) continue;
    const into = earlier.rows[table] ?? new Map<string, StoredRow | null>();
    for (const [k, v] of add) into.set(k, v);
    earlier.rows[table] = into;
  }
  for (const [k, v] of later.outbox) earlier.outbox.set(k, v);
  // Later changes of a table the earlier batch writes whole go into that whole.
  for (const table of TABLES) {
    const whole = earlier.whole?.[table];
    if (!whole || later.whole?.[table]) continue;
    const rows = new Map(whole.rows);
    for (const [k, v] of earlier.rows[table] ?? []) {
      if (v === null) rows.delete(k);
      else rows.set(k, v);
    }
    const outbox = new Map(whole.outbox);
    for (const [k, v] of [...earlier.outbox]) {
      if (outboxTable(k) !== table) continue;
      if (v === null) outbox.delete(k);
      else outbox.set(k, v);
      earlier.outbox.delete(k);
    }
    delete earlier.rows[table];
    earlier.whole![table] = { rows: [...rows], outbox: [...outbox] };
  }
  if (later.meta) earlier.meta = later.meta;
  if (later.strict) earlier.strict = true;
  if (later.reset && earlier.reset !== "all") earlier.reset = later.reset;
  return earlier;
}

// ---- Older layouts ---------------------------------------------------------

/**
 * Items of type "template" are routines, and their `template_id` became
 * `routine_id`. Returns the upgraded row, or null when nothing changes.
 */
export function upgradeItem(item: Item): Item | null {
  let next: Item | null = null;
  if (item.type === "template") next = { ...item, type: "routine" };
  // Cheap text test first: a full planner is mostly rows without the key.
  if (typeof item.properties === "string" && item.properties.includes("template_id")) {
    let props: unknown;
    try {
      props = JSON.parse(item.properties);
    } catch {
      props = undefined;
    }
    if (typeof props === "object" && props !== null && !Array.isArray(props) && "template_id" in props) {
      const p = { ...(props as Record<string, unknown>) };
      const templateId = p.template_id;
      delete p.template_id;
      if (p.routine_id === undefined) p.routine_id = templateId;
      next = { ...(next ?? item), properties: JSON.stringify(p) };
    }
  }
  return next;
}

/** A snapshot from a layout that knew no row positions: positions follow list order. */
export function withListOrder(snapshot: StoreSnapshot): LoadResult {
  const order = {} as Record<TableName, number[]>;
  for (const table of TABLES) order[table] = tableRows(snapshot, table).map((_, i) => i);
  return { snapshot, order, outboxOrder: snapshot.outbox.map((_, i) => i) };
}

/** Rows of the older local-storage copy ("norla_mock_db"), or null when absent or unreadable. */
export function readLegacyLocalCopy(): StoreSnapshot | null {
  try {
    if (typeof localStorage === "undefined") return null;
    const text = localStorage.getItem(LEGACY_LOCAL_KEY);
    if (text === null) return null;
    const copy: unknown = JSON.parse(text);
    if (typeof copy !== "object" || copy === null) return null;
    const c = copy as Record<string, unknown>;
    const list = <T,>(v: unknown) => (Array.isArray(v) ? (v as T[]) : []);
    return {
      ...emptySnapshot(),
      items: list(c.items),
      relations: list(c.relations),
      tags: list(c.tags),
      itemTags: list(c.itemTags),
      chats: list(c.chats),
      chatMessages: list(c.chatMessages),
    };
  } catch {
    return null;
  }
}

export const LEGACY_LOCAL_KEY = "norla_mock_db";

export function removeLegacyLocalCopy(): void {
  try {
    localStorage.removeItem(LEGACY_LOCAL_KEY);
  } catch {
    // storage went away; the copy is taken over again only while nothing is stored
  }
}

/**
 * Fills in what an older or partial snapshot lacks and upgrades its items.
 * Rows that cannot be stored (no usable key) and malformed outbox entries
 * are left out, each named in `skipped`.
 */
export function completeSnapshot(loaded: Partial<StoreSnapshot>, skipped: string[] = []): StoreSnapshot {
  const base = emptySnapshot();
  const list = <T,>(v: T[] | undefined) => (Array.isArray(v) ? v : []);
  const usable = <T,>(table: TableName, rows: T[] | undefined): T[] =>
    list(rows).filter((row) => {
      if (storableKey(table, row) !== null) return true;
      skipped.push(describeBadRow(table, row));
      return false;
    });
  const outbox = list(loaded.outbox).filter((m) => {
    const ok = typeof m === "object" && m !== null && isTableName(m.table) && typeof m.key === "string" && typeof m.id === "string";
    if (!ok) skipped.push("malformed outbox entry skipped");
    return ok;
  });
  const sync = loaded.sync;
  return {
    version: 2,
    items: usable("items", loaded.items).map((item) => upgradeItem(item) ?? item),
    relations: usable("relations", loaded.relations),
    tags: usable("tags", loaded.tags),
    itemTags: usable("item_tags", loaded.itemTags),
    chats: usable("chats", loaded.chats),
    chatMessages: usable("chat_messages", loaded.chatMessages),
    sync: typeof sync === "object" && sync !== null && typeof sync.deviceId === "string" ? sync : base.sync,
    outbox,
  };
}

// ---- Memory ----------------------------------------------------------------

interface Image {
  rows: Record<TableName, Map<string, StoredRow>>;
  outbox: Map<string, StoredMutation>;
  meta: StoredMeta | null;
}

function emptyImage(): Image {
  const rows = {} as Image["rows"];
  for (const t of TABLES) rows[t] = new Map();
  return { rows, outbox: new Map(), meta: null };
}

/**
 * A deep copy of a row. Rows are flat records of text, numbers, booleans and
 * null, for which a shallow copy is a deep one and far cheaper than a
 * structured clone; a row holding anything else is cloned.
 */
export function copyRow<R extends object>(row: R): R {
  for (const v of Object.values(row)) {
    if (typeof v === "object" && v !== null) return structuredClone(row);
  }
  return { ...row };
}

function copyMutation(m: Mutation): Mutation {
  return m.row === undefined ? { ...m } : { ...m, row: copyRow(m.row) };
}

function applyToImage(image: Image, batch: SaveBatch): void {
  const row = (s: StoredRow): StoredRow => ({ o: s.o, r: copyRow(s.r) });
  const mutation = (s: StoredMutation): StoredMutation => ({ o: s.o, m: copyMutation(s.m) });
  for (const table of TABLES) {
    const whole = batch.whole?.[table];
    if (whole) {
      image.rows[table] = new Map(whole.rows.map(([k, s]) => [k, row(s)]));
      for (const k of [...image.outbox.keys()]) if (outboxTable(k) === table) image.outbox.delete(k);
      for (const [k, s] of whole.outbox) image.outbox.set(k, mutation(s));
    }
    const changes = batch.rows[table];
    if (!changes) continue;
    const target = image.rows[table];
    for (const [k, v] of changes) {
      if (v === null) target.delete(k);
      else target.set(k, row(v));
    }
  }
  for (const [k, v] of batch.outbox) {
    if (v === null) image.outbox.delete(k);
    else image.outbox.set(k, mutation(v));
  }
  if (batch.meta) image.meta = structuredClone(batch.meta);
}

function imageToLoad(image: Image): LoadResult {
  const snapshot = emptySnapshot(image.meta?.sync.deviceId);
  if (image.meta) snapshot.sync = image.meta.sync;
  const order = {} as Record<TableName, number[]>;
  for (const table of TABLES) {
    const stored = [...image.rows[table].values()].sort((a, b) => a.o - b.o);
    (snapshot[SNAPSHOT_MEMBER[table]] as unknown[]) = stored.map((s) => s.r);
    order[table] = stored.map((s) => s.o);
  }
  const outbox = [...image.outbox.values()].sort((a, b) => a.o - b.o);
  snapshot.outbox = outbox.map((s) => s.m);
  return { snapshot, order, outboxOrder: outbox.map((s) => s.o) };
}

/** A load whose rows and records are copies, apart from the held image. */
function copyLoad(loaded: LoadResult): LoadResult {
  const snapshot = { ...loaded.snapshot, sync: { ...loaded.snapshot.sync }, outbox: loaded.snapshot.outbox.map(copyMutation) };
  for (const table of TABLES) (snapshot[SNAPSHOT_MEMBER[table]] as unknown[]) = tableRows(loaded.snapshot, table).map((r) => copyRow(r));
  return { ...loaded, snapshot };
}

function imageFromSnapshot(snapshot: StoreSnapshot): Image {
  const image = emptyImage();
  for (const table of TABLES) {
    tableRows(snapshot, table).forEach((row, i) => image.rows[table].set(rowKey(table, row), { o: i, r: row }));
  }
  snapshot.outbox.forEach((m, i) => image.outbox.set(outboxKey(m.table, m.key), { o: i, m }));
  image.meta = { version: 2, sync: snapshot.sync };
  return image;
}

/**
 * Keeps the state in memory only (demo mode, platforms without IndexedDB).
 * Copies on save and load, so later changes to the live state never reach
 * the held copy.
 */
export class MemoryPersistence implements Persistence {
  saves = 0;
  private image: Image | null;

  constructor(initial?: StoreSnapshot) {
    this.image = initial ? imageFromSnapshot(structuredClone(initial)) : null;
  }

  async load(): Promise<LoadResult | null> {
    return this.image ? copyLoad(imageToLoad(this.image)) : null;
  }

  async save(batch: SaveBatch): Promise<void> {
    this.saves += 1;
    this.image ??= emptyImage();
    applyToImage(this.image, batch);
  }

  /** The held state as a snapshot (a copy), or null when nothing was saved. */
  get snapshot(): StoreSnapshot | null {
    return this.image ? copyLoad(imageToLoad(this.image)).snapshot : null;
  }
}
