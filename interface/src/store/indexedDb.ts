// The store's IndexedDB back-end: one object store per table holding chunk
// records (see chunks.ts), and one record of sync bookkeeping. A change
// rewrites the chunks that hold its keys, read, changed and written back in
// the same transaction, so nothing else in a chunk is lost, even by a store
// whose load failed. Older layouts are rewritten inside the version change.

import type { Item, TableName, TableRows } from "./types";
import type { Mutation, StoreSnapshot } from "./snapshot";
import { TABLES, emptySnapshot, isTableName, rowKey, storableKey, tableRows, SNAPSHOT_MEMBER } from "./snapshot";
import type { LoadResult, Persistence, SaveBatch, StoredMeta, StoredMutation, StoredRow, WholeTable } from "./persistence";
import { completeSnapshot, isEmptyBatch, mergeBatch, readLegacyLocalCopy, removeLegacyLocalCopy, withListOrder } from "./persistence";
import type { ChunkEntry, Decoded } from "./chunks";
import { CHUNKS, byPosition, chunkOf, decodeChunk, emptyDecoded, encodeChunk, readChunk } from "./chunks";

type Row = TableRows[TableName];

export const DB_NAME = "norla";
/**
 * Version 1 held the whole state in one record; version 2 stored one record
 * per row and outbox entry; version 3 stored outbox upserts without the row
 * the table holds; version 4 kept the outbox in chunks; version 5 kept rows
 * in chunks too; version 6 kept the outbox entries beside their rows;
 * version 7 joins a chunk's columns of texts (and its outbox ids) into one
 * text each; version 8 keeps upserts whose ids are one series as four values
 * per chunk; version 9 keeps columns of repeated values as a dictionary;
 * version 10 keeps a quarter as many chunks. Chunks of versions 6 to 9 are
 * moved to their new chunks in the version change, each read as it is and
 * written in the newest form; the version stops an older reader from
 * misreading (and dropping) what it does not know.
 */
export const DB_VERSION = 10;
const META_STORE = "meta";
/**
 * Each table is read in this many slices of its chunk records: decoding one
 * overlaps the reading of the next, and the storage process spends about a
 * third less than on one read of everything (measured in WebKitGTK).
 */
const LOAD_SLICES = 16;
const META_KEY = "state";
const OLD_OUTBOX_STORE = "outbox";
const OLD_STORE = "snapshot";
const OLD_KEY = "main";

export class IndexedDbPersistence implements Persistence {
  private opening: Promise<IDBDatabase> | null = null;
  private tail: Promise<void> = Promise.resolve();
  private pending: { batch: SaveBatch; done: Promise<void> } | null = null;
  private legacyPending = false;
  /** Transactions started; tests and benchmarks read it. */
  transactions = 0;

  constructor(
    private readonly factory: IDBFactory = globalThis.indexedDB,
    /** Where the platform has none, a load reads each table in one go. */
    private readonly keyRange: typeof IDBKeyRange | undefined = globalThis.IDBKeyRange,
  ) {}

  async load(): Promise<LoadResult | null> {
    const db = await this.open();
    const tx = db.transaction([...TABLES, META_STORE], "readonly");
    const found = {} as Record<TableName, Decoded>;
    const changes: Decoded[] = [];
    // Each slice is decoded as soon as it arrives, while the next are read.
    const range = this.keyRange;
    const slices = range ? LOAD_SLICES : 1;
    const reads = TABLES.flatMap((table) => {
      const d = emptyDecoded();
      found[table] = d;
      changes.push(d);
      const store = tx.objectStore(table);
      return Array.from({ length: slices }, (_, i) => {
        const slice = range ? range.bound((i * CHUNKS) / slices, ((i + 1) * CHUNKS) / slices, false, true) : undefined;
        return request(store.getAll(slice)).then((records) => {
          for (const record of records) decodeChunk(table, record, d);
        });
      });
    });
    const meta = request(tx.objectStore(META_STORE).get(META_KEY)) as Promise<StoredMeta | undefined>;
    const [record] = await Promise.all([meta, txDone(tx), ...reads]);
    const stored = typeof record?.sync?.deviceId === "string" ? record : undefined;
    const bad = TABLES.reduce((sum, t) => sum + found[t].bad, 0);
    if (bad > 0) console.error(`[norla] ${bad} stored entries could not be read and were left out`);
    const mutations = changes.flatMap((d) => d.mutations);
    const mo = changes.flatMap((d) => d.mo);
    if (!stored && mutations.length === 0 && TABLES.every((t) => found[t].rows.length === 0)) return this.legacyCopy();

    const snapshot = emptySnapshot(stored?.sync.deviceId);
    if (stored) snapshot.sync = stored.sync;
    const order = {} as Record<TableName, number[]>;
    const renumbered: TableName[] = [];
    for (const table of TABLES) {
      const sorted = byPosition(found[table].o, found[table].rows);
      (snapshot[SNAPSHOT_MEMBER[table]] as Row[]) = sorted.values;
      order[table] = sorted.positions;
      if (sorted.renumbered) renumbered.push(table);
    }
    // The outbox is put in order when it is first used (see outbox.ts).
    snapshot.outbox = mutations;
    return {
      snapshot,
      order,
      outboxOrder: mo,
      lazyOutbox: changes.flatMap((d) => d.upserts),
      maybeOld: new Set(found.items.maybeOld as Item[]),
      metaMissing: !stored,
      renumbered: renumbered.length > 0 ? { tables: renumbered } : undefined,
    };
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
    const outbox = outboxByTable(batch.outbox);
    const names: string[] = TABLES.filter((t) => (batch.rows[t]?.size ?? 0) > 0 || outbox.has(t) || batch.whole?.[t] !== undefined);
    if (batch.meta) names.push(META_STORE);
    this.transactions += 1;
    const tx = db.transaction(names, "readwrite", batch.strict ? { durability: "strict" } : undefined);
    const done = txDone(tx);
    const fail = (error: unknown) => {
      try {
        tx.abort();
      } catch {
        // already finished
      }
      return error;
    };
    let thrown: unknown;
    try {
      for (const table of TABLES) {
        const whole = batch.whole?.[table];
        if (whole) {
          const store = tx.objectStore(table);
          store.clear();
          writeAllChunks(store, table, wholeEntries(whole));
          continue;
        }
        const rows = batch.rows[table];
        const changes = outbox.get(table);
        if ((rows?.size ?? 0) === 0 && !changes) continue;
        changeChunks(tx.objectStore(table), table, rows, changes, (error) => (thrown ??= fail(error)));
      }
      if (batch.meta) tx.objectStore(META_STORE).put(batch.meta, META_KEY);
    } catch (error) {
      thrown ??= fail(error);
    }
    try {
      await done;
    } catch (error) {
      throw thrown ?? error;
    }
    if (thrown !== undefined) throw thrown;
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

/** The outbox changes of a batch, by table and row key. */
function outboxByTable(changes: ReadonlyMap<string, StoredMutation | null>): Map<TableName, Map<string, StoredMutation | null>> {
  const out = new Map<TableName, Map<string, StoredMutation | null>>();
  for (const [k, v] of changes) {
    const at = k.indexOf(":");
    const table = k.slice(0, at);
    if (!isTableName(table)) continue;
    let map = out.get(table);
    if (!map) out.set(table, (map = new Map()));
    map.set(k.slice(at + 1), v);
  }
  return out;
}

/** A whole table's rows and outbox entries, by row key. */
function wholeEntries(whole: WholeTable): Map<string, ChunkEntry> {
  const entries = new Map<string, ChunkEntry>();
  for (const [key, s] of whole.rows) entries.set(key, { o: s.o, row: s.r, mo: -1 });
  for (const [, s] of whole.outbox) {
    const e = entries.get(s.m.key);
    if (e) {
      e.m = s.m;
      e.mo = s.o;
    } else {
      entries.set(s.m.key, { o: -1, m: s.m, mo: s.o });
    }
  }
  return entries;
}

/** Rewrites every chunk that holds one of the changed keys: rows and outbox entries alike (null removes). */
function changeChunks(
  store: IDBObjectStore,
  table: TableName,
  rows: ReadonlyMap<string, StoredRow | null> | undefined,
  outbox: ReadonlyMap<string, StoredMutation | null> | undefined,
  failed: (error: unknown) => void,
): void {
  const groups = new Map<number, Set<string>>();
  const add = (key: string) => {
    const c = chunkOf(key);
    let set = groups.get(c);
    if (!set) groups.set(c, (set = new Set()));
    set.add(key);
  };
  for (const key of rows?.keys() ?? []) add(key);
  for (const key of outbox?.keys() ?? []) add(key);
  for (const [c, keys] of groups) {
    const read = store.get(c);
    read.onsuccess = () => {
      try {
        const { entries: held, bad } = readChunk(table, read.result);
        if (bad > 0) console.error(`[norla] ${bad} stored entries of ${table} could not be read and are dropped`);
        for (const key of keys) {
          const e = held.get(key) ?? { o: -1, mo: -1 };
          if (rows?.has(key)) {
            const s = rows.get(key);
            if (s) {
              e.row = s.r;
              e.o = s.o;
            } else {
              e.row = undefined;
            }
          }
          if (outbox?.has(key)) {
            const s = outbox.get(key);
            if (s) {
              e.m = s.m;
              e.mo = s.o;
            } else {
              e.m = undefined;
            }
          }
          held.set(key, e);
        }
        const record = encodeChunk(table, held);
        if (record === null) store.delete(c);
        else store.put(record, c);
      } catch (error) {
        failed(error);
      }
    };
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
      // Older layouts are rewritten: rows in records of their own, or chunks of another count.
      if (event.oldVersion >= 2 && event.oldVersion < 6) rewriteRowLayout(db, tx);
      else if (event.oldVersion >= 6 && event.oldVersion < 10) rechunk(db, tx);
      for (const name of [...TABLES, META_STORE]) {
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

// ---- Older layouts ---------------------------------------------------------

/** The records of a store of versions 2 to 5 as one list (a chunk array or a record per row). */
function oldRecords<V>(records: readonly unknown[]): V[] {
  const out: V[] = [];
  for (const r of records) {
    if (Array.isArray(r)) for (const v of r) out.push(v as V);
    else if (r !== undefined && r !== null) out.push(r as V);
  }
  return out;
}

/**
 * Versions 2 to 5 (a record per row and outbox entry, or arrays of them in
 * chunks) are read whole and written back as chunk texts; the outbox store
 * goes. An outbox upsert drops its row where the table holds the same one (a
 * row that differs, because a pull overtook the local change, stays).
 */
function rewriteRowLayout(db: IDBDatabase, tx: IDBTransaction): void {
  const names = TABLES.filter((t) => db.objectStoreNames.contains(t));
  const hasOutbox = db.objectStoreNames.contains(OLD_OUTBOX_STORE);
  const read = new Map<string, unknown[]>();
  let waiting = names.length + (hasOutbox ? 1 : 0);
  let skipped = 0;
  const finish = () => {
    const entries = {} as Record<TableName, Map<string, ChunkEntry>>;
    for (const table of TABLES) {
      const map = new Map<string, ChunkEntry>();
      for (const s of oldRecords<StoredRow>(read.get(table) ?? [])) {
        const key = storableKey(table, s?.r);
        if (key === null || typeof s.o !== "number") {
          skipped += 1;
          continue;
        }
        map.set(key, { o: s.o, row: s.r, mo: -1 });
      }
      entries[table] = map;
    }
    for (const s of oldRecords<StoredMutation>(read.get(OLD_OUTBOX_STORE) ?? [])) {
      const m = s?.m;
      if (!m || typeof m.key !== "string" || typeof m.id !== "string" || !isTableName(m.table) || typeof s.o !== "number") {
        skipped += 1;
        continue;
      }
      const e = entries[m.table].get(m.key) ?? { o: -1, mo: -1 };
      const same = m.op === "upsert" && m.row !== undefined && e.row !== undefined && JSON.stringify(e.row) === JSON.stringify(m.row);
      e.m = same || m.op !== "upsert" ? withoutRow(m) : m;
      e.mo = s.o;
      entries[m.table].set(m.key, e);
    }
    if (skipped > 0) console.error(`[norla] upgrading the stored planner: ${skipped} unreadable rows or outbox entries skipped`);
    for (const table of names) tx.objectStore(table).clear();
    for (const table of TABLES) {
      writeAllChunks(tx.objectStore(table), table, entries[table]);
    }
    if (hasOutbox) db.deleteObjectStore(OLD_OUTBOX_STORE);
  };
  const readAll = (name: string) => {
    const all = tx.objectStore(name).getAll();
    all.onsuccess = () => {
      read.set(name, all.result as unknown[]);
      if (--waiting === 0) finish();
    };
  };
  for (const name of names) readAll(name);
  if (hasOutbox) readAll(OLD_OUTBOX_STORE);
  if (waiting === 0) finish();
}

/**
 * Chunks of layouts 6 to 9 (1,024 per table) are read and their rows and
 * outbox entries written into the chunks they belong to now. Entries that
 * cannot be read are logged and left out.
 */
function rechunk(db: IDBDatabase, tx: IDBTransaction): void {
  let bad = 0;
  let waiting = 0;
  for (const table of TABLES) {
    if (!db.objectStoreNames.contains(table)) continue;
    const store = tx.objectStore(table);
    const all = store.getAll();
    waiting += 1;
    all.onsuccess = () => {
      const entries = new Map<string, ChunkEntry>();
      for (const record of all.result as unknown[]) {
        const read = readChunk(table, record);
        bad += read.bad;
        for (const [key, e] of read.entries) entries.set(key, e);
      }
      store.clear();
      writeAllChunks(store, table, entries);
      if (--waiting === 0 && bad > 0) console.error(`[norla] upgrading the stored planner: ${bad} unreadable rows or outbox entries skipped`);
    };
  }
}

function withoutRow(m: Mutation): Mutation {
  return { id: m.id, table: m.table, op: m.op, key: m.key, at: m.at };
}

/** Writes whole contents into an empty store. */
function writeAllChunks(store: IDBObjectStore, table: TableName, entries: ReadonlyMap<string, ChunkEntry>): void {
  const groups = new Map<number, Map<string, ChunkEntry>>();
  for (const [key, e] of entries) {
    const c = chunkOf(key);
    let group = groups.get(c);
    if (!group) groups.set(c, (group = new Map()));
    group.set(key, e);
  }
  for (const [c, group] of groups) {
    const record = encodeChunk(table, group);
    if (record !== null) store.put(record, c);
  }
}

function writeSnapshot(tx: IDBTransaction, snapshot: StoreSnapshot): void {
  const entries = {} as Record<TableName, Map<string, ChunkEntry>>;
  for (const table of TABLES) {
    const map = new Map<string, ChunkEntry>();
    tableRows(snapshot, table).forEach((row, i) => map.set(rowKey(table, row), { o: i, row, mo: -1 }));
    entries[table] = map;
  }
  snapshot.outbox.forEach((m, i) => {
    const e = entries[m.table].get(m.key) ?? { o: -1, mo: -1 };
    const same = m.op === "upsert" && m.row !== undefined && e.row !== undefined && JSON.stringify(e.row) === JSON.stringify(m.row);
    e.m = same || m.op !== "upsert" ? withoutRow(m) : m;
    e.mo = i;
    entries[m.table].set(m.key, e);
  });
  for (const table of TABLES) writeAllChunks(tx.objectStore(table), table, entries[table]);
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
