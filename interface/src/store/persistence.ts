// Storage back-ends of the local store. In IndexedDB rows and outbox entries
// live in chunk records, chosen by a hash of their key, so that a change
// rewrites one small chunk and a load reads a few thousand records rather
// than one per row; `o` keeps each table's order.

import type { Item, TableName, TableRows } from "./types";
import type { Mutation, StoreSnapshot, SyncState } from "./snapshot";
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
  order: Record<TableName, number[]>;
  outboxOrder: number[];
  /** Rows were found but no sync record: the store saves the one it makes. */
  metaMissing?: boolean;
  /** The rows come from the older local-storage copy and are not stored yet. */
  legacyCopy?: boolean;
}

/**
 * The rows one commit (or several, merged) changed. A null value removes the
 * record; `meta` is null when the sync bookkeeping did not change.
 */
export interface SaveBatch {
  rows: Partial<Record<TableName, Map<string, StoredRow | null>>>;
  outbox: Map<string, StoredMutation | null>;
  meta: StoredMeta | null;
  /** Someone waits for this batch to be durable: ask the database to flush it to disk before it completes. */
  strict?: boolean;
}

export interface Persistence {
  /** The stored state, or null when nothing is stored yet. */
  load(): Promise<LoadResult | null>;
  /** Resolves once the batch (and every batch before it) is durable. */
  save(batch: SaveBatch): Promise<void>;
}

/** Key of an outbox record: the table name never holds ":", so this is unambiguous. */
export function outboxKey(table: TableName, key: string): string {
  return table + ":" + key;
}

export function emptyBatch(): SaveBatch {
  return { rows: {}, outbox: new Map(), meta: null };
}

export function isEmptyBatch(batch: SaveBatch): boolean {
  return batch.meta === null && batch.outbox.size === 0 && TABLES.every((t) => (batch.rows[t]?.size ?? 0) === 0);
}

/** Folds `later` into `earlier`; the later value of a record wins. */
export function mergeBatch(earlier: SaveBatch, later: SaveBatch): SaveBatch {
  for (const table of TABLES) {
    const add = later.rows[table];
    if (!add) continue;
    const into = earlier.rows[table] ?? new Map<string, StoredRow | null>();
    for (const [k, v] of add) into.set(k, v);
    earlier.rows[table] = into;
  }
  for (const [k, v] of later.outbox) earlier.outbox.set(k, v);
  if (later.meta) earlier.meta = later.meta;
  if (later.strict) earlier.strict = true;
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

function removeLegacyLocalCopy(): void {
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

function applyToImage(image: Image, batch: SaveBatch, copy: <T>(v: T) => T): void {
  for (const table of TABLES) {
    const changes = batch.rows[table];
    if (!changes) continue;
    const target = image.rows[table];
    for (const [k, v] of changes) {
      if (v === null) target.delete(k);
      else target.set(k, copy(v));
    }
  }
  for (const [k, v] of batch.outbox) {
    if (v === null) image.outbox.delete(k);
    else image.outbox.set(k, copy(v));
  }
  if (batch.meta) image.meta = copy(batch.meta);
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
    return this.image ? structuredClone(imageToLoad(this.image)) : null;
  }

  async save(batch: SaveBatch): Promise<void> {
    this.saves += 1;
    this.image ??= emptyImage();
    applyToImage(this.image, batch, structuredClone);
  }

  /** The held state as a snapshot (a copy), or null when nothing was saved. */
  get snapshot(): StoreSnapshot | null {
    return this.image ? structuredClone(imageToLoad(this.image).snapshot) : null;
  }
}

// ---- IndexedDB -------------------------------------------------------------

export const DB_NAME = "norla";
/**
 * Version 1 held the whole state in one record; version 2 stored one record
 * per row and outbox entry; version 3 stored outbox upserts without the row
 * the table holds; version 4 kept the outbox in chunks; version 5 keeps rows
 * in chunks too.
 */
export const DB_VERSION = 5;
const OUTBOX_STORE = "outbox";
const META_STORE = "meta";
const META_KEY = "state";
const OLD_STORE = "snapshot";
const OLD_KEY = "main";

export class IndexedDbPersistence implements Persistence {
  private opening: Promise<IDBDatabase> | null = null;
  private tail: Promise<void> = Promise.resolve();
  private pending: { batch: SaveBatch; done: Promise<void> } | null = null;
  private legacyPending = false;
  /** Transactions started; tests and benchmarks read it. */
  transactions = 0;

  constructor(private readonly factory: IDBFactory = globalThis.indexedDB) {}

  async load(): Promise<LoadResult | null> {
    const db = await this.open();
    const names = [...TABLES, OUTBOX_STORE, META_STORE];
    const tx = db.transaction(names, "readonly");
    const reads = names.map((name) => request(tx.objectStore(name).getAll()));
    const [done, ...values] = await Promise.all([txDone(tx), ...reads]);
    void done;
    const byName = new Map(names.map((n, i) => [n, values[i] as unknown[]]));
    const meta = (byName.get(META_STORE) as StoredMeta[])[0];
    if (!meta && names.every((n) => (byName.get(n)?.length ?? 0) === 0)) return this.legacyCopy();

    const image = emptyImage();
    for (const table of TABLES) {
      for (const s of chunked<StoredRow>(byName.get(table) as unknown[])) image.rows[table].set(rowKey(table, s.r), s);
    }
    for (const s of chunked<StoredMutation>(byName.get(OUTBOX_STORE) as unknown[])) image.outbox.set(outboxKey(s.m.table, s.m.key), s);
    image.meta = meta ?? null;
    return { ...imageToLoad(image), metaMissing: !meta };
  }

  /**
   * Nothing is stored: the older local-storage copy, when there is one, is
   * taken over. Its key goes only once a save of its rows has completed.
   */
  private legacyCopy(): LoadResult | null {
    const copy = readLegacyLocalCopy();
    if (!copy) return null;
    const skipped: string[] = [];
    const snapshot = completeSnapshot(copy, skipped);
    for (const text of skipped) console.error("[norla] older local copy: " + text);
    this.legacyPending = true;
    return { ...withListOrder(snapshot), legacyCopy: true };
  }

  /**
   * Queues the batch behind the transaction in flight. Batches that wait
   * together are merged into one transaction; each still resolves only when
   * its rows are durable.
   */
  save(batch: SaveBatch): Promise<void> {
    if (this.pending) {
      mergeBatch(this.pending.batch, batch);
      return this.pending.done;
    }
    const entry = { batch, done: Promise.resolve() };
    entry.done = this.tail.then(
      () => this.run(entry),
      () => this.run(entry),
    );
    this.pending = entry;
    this.tail = entry.done.catch(() => undefined);
    return entry.done;
  }

  private async run(entry: { batch: SaveBatch }): Promise<void> {
    if (this.pending === entry) this.pending = null;
    const batch = entry.batch;
    if (isEmptyBatch(batch)) return;
    const db = await this.open();
    const names: string[] = TABLES.filter((t) => (batch.rows[t]?.size ?? 0) > 0);
    if (batch.outbox.size > 0) names.push(OUTBOX_STORE);
    if (batch.meta) names.push(META_STORE);
    this.transactions += 1;
    const tx = db.transaction(names, "readwrite", batch.strict ? { durability: "strict" } : undefined);
    const done = txDone(tx);
    try {
      for (const table of TABLES) {
        const changes = batch.rows[table];
        if (!changes || changes.size === 0) continue;
        writeChunks(tx.objectStore(table), changes, (s) => rowKey(table, s.r));
      }
      if (batch.outbox.size > 0) writeChunks(tx.objectStore(OUTBOX_STORE), batch.outbox, (s) => outboxKey(s.m.table, s.m.key));
      if (batch.meta) tx.objectStore(META_STORE).put(batch.meta, META_KEY);
    } catch (error) {
      try {
        tx.abort();
      } catch {
        // already finished
      }
      await done.catch(() => undefined);
      throw error;
    }
    await done;
    if (this.legacyPending) {
      this.legacyPending = false;
      removeLegacyLocalCopy();
    }
  }

  private open(): Promise<IDBDatabase> {
    this.opening ??= openDatabase(this.factory);
    return this.opening;
  }
}

function openDatabase(factory: IDBFactory): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    if (!factory) {
      reject(new Error("IndexedDB is not available"));
      return;
    }
    const req = factory.open(DB_NAME, DB_VERSION);
    req.onupgradeneeded = (event) => {
      const db = req.result;
      const tx = req.transaction as IDBTransaction;
      if (event.oldVersion >= 2 && event.oldVersion <= 4) rewriteInChunks(tx);
      for (const name of [...TABLES, OUTBOX_STORE, META_STORE]) {
        if (!db.objectStoreNames.contains(name)) db.createObjectStore(name);
      }
      // (The older local-storage copy is taken over by the first load that
      // finds nothing stored, whatever the version.)
      if (!db.objectStoreNames.contains(OLD_STORE)) return;
      // The single-record layout moves into the row stores inside this same
      // version change, so no reader ever sees half of it.
      const get = tx.objectStore(OLD_STORE).get(OLD_KEY);
      get.onsuccess = () => {
        const old = get.result as Partial<StoreSnapshot> | undefined;
        if (old && typeof old === "object") {
          const skipped: string[] = [];
          writeSnapshot(tx, completeSnapshot(old, skipped));
          for (const text of skipped) console.error("[norla] upgrading the stored planner: " + text);
        }
        db.deleteObjectStore(OLD_STORE);
      };
    };
    req.onsuccess = () => {
      const db = req.result;
      // Another tab upgrading the database must not wait on this connection.
      db.onversionchange = () => db.close();
      resolve(db);
    };
    req.onerror = () => reject(req.error ?? new Error("IndexedDB open failed"));
    req.onblocked = () => console.warn("[norla] local database upgrade waits for another tab to close it");
  });
}

// ---- Chunks ----------------------------------------------------------------
//
// One record per row made a 50,000-item planner (with its outbox, which holds
// an entry for every row until the first sync) some 190,000 records to read
// at start. Rows and outbox entries are kept in a fixed number of chunk
// records per store instead, chosen by a hash of their key: a change rewrites
// the one chunk that holds it (read, changed and written back in the same
// transaction, so nothing else in the chunk is lost, even by a store whose
// load failed), and a load reads at most CHUNKS records per store.

const CHUNKS = 1024;

function chunkKey(key: string): string {
  // FNV-1a: cheap and spreads similar keys.
  let h = 0x811c9dc5;
  for (let i = 0; i < key.length; i++) {
    h ^= key.charCodeAt(i);
    h = Math.imul(h, 0x01000193);
  }
  return "chunk:" + ((h >>> 0) % CHUNKS);
}

function groupByChunk<V>(entries: Iterable<[string, V]>): Map<string, [string, V][]> {
  const chunks = new Map<string, [string, V][]>();
  for (const entry of entries) {
    const c = chunkKey(entry[0]);
    const list = chunks.get(c);
    if (list) list.push(entry);
    else chunks.set(c, [entry]);
  }
  return chunks;
}

/** The records of a chunked store as one list (a record of an older layout counts as itself). */
function chunked<V>(records: readonly unknown[]): V[] {
  const out: V[] = [];
  for (const r of records) {
    if (Array.isArray(r)) for (const v of r) out.push(v as V);
    else if (r !== undefined && r !== null) out.push(r as V);
  }
  return out;
}

/** Changes records by key (null removes): each chunk they fall in is read, changed and written back. */
function writeChunks<V>(store: IDBObjectStore, changes: ReadonlyMap<string, V | null>, keyOf: (v: V) => string): void {
  for (const [c, list] of groupByChunk(changes)) {
    const read = store.get(c);
    read.onsuccess = () => {
      const held = new Map<string, V>();
      for (const v of (read.result as V[] | undefined) ?? []) held.set(keyOf(v), v);
      for (const [k, v] of list) {
        if (v === null) held.delete(k);
        else held.set(k, v);
      }
      if (held.size === 0) store.delete(c);
      else store.put([...held.values()], c);
    };
  }
}

/** Writes whole contents into an emptied store. */
function writeAllChunks<V>(store: IDBObjectStore, entries: Iterable<[string, V]>): void {
  for (const [c, list] of groupByChunk(entries)) store.put(list.map(([, v]) => v), c);
}

/**
 * Versions 2 to 4 become chunks inside the version change: every table and
 * the outbox are read whole and written back in chunks. An outbox upsert
 * drops its row where the table holds the same one (a row that differs,
 * because a pull overtook the local change, stays in the entry).
 */
function rewriteInChunks(tx: IDBTransaction): void {
  const names = [...TABLES, OUTBOX_STORE];
  const read = new Map<string, unknown[]>();
  let waiting = names.length;
  const finish = () => {
    const rowText = new Map<string, string>();
    for (const table of TABLES) {
      const rows = chunked<StoredRow>(read.get(table) ?? []).filter((s) => storableKey(table, s?.r) !== null);
      const store = tx.objectStore(table);
      store.clear();
      writeAllChunks(store, rows.map((s) => [rowKey(table, s.r), s] as [string, StoredRow]));
      for (const s of rows) rowText.set(outboxKey(table, rowKey(table, s.r)), JSON.stringify(s.r));
    }
    const entries = chunked<StoredMutation>(read.get(OUTBOX_STORE) ?? []).filter((s) => typeof s?.m?.key === "string" && isTableName(s.m.table));
    const outbox = tx.objectStore(OUTBOX_STORE);
    outbox.clear();
    writeAllChunks(
      outbox,
      entries.map((s) => {
        const k = outboxKey(s.m.table, s.m.key);
        const same = s.m.op === "upsert" && s.m.row !== undefined && rowText.get(k) === JSON.stringify(s.m.row);
        return [k, same ? { o: s.o, m: withoutRow(s.m) } : s] as [string, StoredMutation];
      }),
    );
  };
  for (const name of names) {
    const all = tx.objectStore(name).getAll();
    all.onsuccess = () => {
      read.set(name, all.result as unknown[]);
      if (--waiting === 0) finish();
    };
  }
}

function withoutRow(m: Mutation): Mutation {
  return { id: m.id, table: m.table, op: m.op, key: m.key, at: m.at };
}

function writeSnapshot(tx: IDBTransaction, snapshot: StoreSnapshot): void {
  const loaded = withListOrder(snapshot);
  for (const table of TABLES) {
    const rows = new Map<string, StoredRow>();
    tableRows(snapshot, table).forEach((row, i) => rows.set(rowKey(table, row), { o: loaded.order[table][i], r: row }));
    writeAllChunks(tx.objectStore(table), rows);
  }
  const rowText = new Map<string, string>();
  for (const table of TABLES) for (const row of tableRows(snapshot, table)) rowText.set(outboxKey(table, rowKey(table, row)), JSON.stringify(row));
  const entries = new Map<string, StoredMutation>();
  snapshot.outbox.forEach((m, i) => {
    const k = outboxKey(m.table, m.key);
    const same = m.op === "upsert" && m.row !== undefined && rowText.get(k) === JSON.stringify(m.row);
    entries.set(k, { o: i, m: same ? withoutRow(m) : m });
  });
  writeAllChunks(tx.objectStore(OUTBOX_STORE), entries);
  tx.objectStore(META_STORE).put({ version: 2, sync: snapshot.sync } satisfies StoredMeta, META_KEY);
}

function request<T>(req: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

function txDone(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error ?? new Error("IndexedDB transaction failed"));
    tx.onabort = () => reject(tx.error ?? new Error("IndexedDB transaction aborted"));
  });
}
