// The store's IndexedDB back-end: one object store per table holding chunk
// records (see chunks.ts), and one record of sync bookkeeping. A change
// rewrites the chunks that hold its keys, read, changed and written back in
// the same transaction, so nothing else in a chunk is lost, even by a store
// whose load failed. Older layouts are rewritten inside the version change.
//
// Nothing stored is ever written away unread: a record that cannot be read
// whole (damaged, or of a form this version does not know) is copied as it
// is into the "unread" store before anything rewrites or clears it, and a
// later version that can read it takes its rows back (see `takeBack`).
// A connection the browser closed (its storage process ended) is opened
// again for the next save.

import type { Item, TableName, TableRows } from "./types";
import type { Mutation, StoreSnapshot } from "./snapshot";
import { TABLES, emptySnapshot, isTableName, rowKey, storableKey, tableRows, SNAPSHOT_MEMBER } from "./snapshot";
import type { LoadResult, Persistence, SaveBatch, StoredMeta, StoredMutation, StoredRow, WholeTable } from "./persistence";
import { completeSnapshot, isEmptyBatch, mergeBatch, readLegacyLocalCopy, removeLegacyLocalCopy, withListOrder } from "./persistence";
import type { ChunkEntry, Decoded } from "./chunks";
import { CHUNKS, allMutations, byPosition, chunkOf, decodeChunk, emptyDecoded, encodeChunk, readChunk } from "./chunks";
import { nowIso } from "./model";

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
 * version 10 keeps a quarter as many chunks; version 11 keeps records that
 * cannot be read in a store of their own. Chunks of versions 6 to 9 are
 * moved to their new chunks in the version change, each read as it is and
 * written in the newest form; the version stops an older reader from
 * misreading (and dropping) what it does not know.
 */
export const DB_VERSION = 11;
const META_STORE = "meta";
/** Records that could not be read, kept as they were (see `UnreadRecord`). */
export const UNREAD_STORE = "unread";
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

/**
 * A stored record this version could not read, kept verbatim: the store it
 * was in, its key there (null when not known), the layout it was read under,
 * the workspace (device id) it belonged to (null when not known), and why it
 * was set aside. Only records of this workspace set aside as "unreadable"
 * are ever taken back; an account switch sets the old workspace's aside for good.
 */
export interface UnreadRecord {
  store: string;
  key: IDBValidKey | null;
  layout: number;
  deviceId: string | null;
  reason: "unreadable" | "account switch";
  at: string;
  record: unknown;
}

export class IndexedDbPersistence implements Persistence {
  private opening: Promise<IDBDatabase> | null = null;
  private tail: Promise<void> = Promise.resolve();
  private pending: { batch: SaveBatch; done: Promise<void> } | null = null;
  private legacyPending = false;
  /** Tables holding a record that could not be read whole: written whole, they set such records aside first. */
  private damaged = new Set<TableName>();
  /** The sync record as found when it could not be read; set aside before the first write of a new one. */
  private badMeta: unknown = undefined;
  /** Set-aside records read whole at load: removed by the save that stores their rows again. */
  private takenBack: IDBValidKey[] = [];
  /** The workspace the stored state belongs to, as loaded (null after a failed load). */
  private deviceId: string | null = null;
  /** Transactions started; tests and benchmarks read it. */
  transactions = 0;

  constructor(
    private factory: IDBFactory = globalThis.indexedDB,
    /** Where the platform has none, a load reads each table in one go. */
    private readonly keyRange: typeof IDBKeyRange | undefined = globalThis.IDBKeyRange,
    /**
     * A factory that reaches storage afresh, for when the browser lost its
     * storage process: WebKit's document keeps the dead connection ("Refresh
     * the page to try again") and only a new document connects again.
     */
    private readonly renew: () => IDBFactory | null = () => null,
  ) {}

  async load(): Promise<LoadResult | null> {
    const db = await this.open();
    const tx = db.transaction([...TABLES, META_STORE, UNREAD_STORE], "readonly");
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
          const before = d.bad;
          for (const record of records) decodeChunk(table, record, d);
          if (d.bad > before) this.damaged.add(table);
        });
      });
    });
    const meta = request(tx.objectStore(META_STORE).get(META_KEY)) as Promise<StoredMeta | undefined>;
    const unreadStore = tx.objectStore(UNREAD_STORE);
    const unread = Promise.all([request(unreadStore.getAll()), request(unreadStore.getAllKeys())]);
    const [record, [setAside, setAsideKeys]] = await Promise.all([meta, unread, txDone(tx), ...reads]);
    const stored = typeof record?.sync?.deviceId === "string" ? record : undefined;
    if (record !== undefined && !stored) this.badMeta = record;
    this.deviceId = stored?.sync.deviceId ?? null;
    const kept = this.takeBack(setAside as UnreadRecord[], setAsideKeys, found);
    const bad = TABLES.reduce((sum, t) => sum + found[t].bad, 0) + kept + (this.badMeta !== undefined ? 1 : 0);
    if (bad > 0) console.error(`[norla] ${bad} stored entries could not be read; they are kept unchanged in the local database`);
    const mutations = changes.flatMap((d) => d.mutations);
    const mo = changes.flatMap((d) => d.mo);
    if (!stored && this.badMeta === undefined && mutations.length === 0 && TABLES.every((t) => found[t].rows.length === 0)) {
      return this.legacyCopy();
    }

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
      unread: bad,
      takenBack: this.takenBackRows,
    };
  }

  /** Rows and changes taken back from set-aside records: the store saves them again. */
  private takenBackRows: LoadResult["takenBack"];

  unreadIn(tables: ReadonlySet<TableName>): void {
    for (const table of tables) this.damaged.add(table);
  }

  /**
   * Set-aside records of this workspace that read whole now (a later version
   * reads what an earlier one could not) give their rows and changes back,
   * where the stored state holds none of their own. Returns how many entries
   * stay unread.
   */
  private takeBack(records: UnreadRecord[], keys: IDBValidKey[], found: Record<TableName, Decoded>): number {
    let unread = 0;
    const back: NonNullable<LoadResult["takenBack"]> = { rows: [], changes: [] };
    records.forEach((entry, i) => {
      const table = entry?.store;
      const d = emptyDecoded();
      if (isTableName(table)) decodeChunk(table, entry.record, d);
      const made = allMutations(d);
      const readable = isTableName(table) && d.bad === 0 && made.bad === 0;
      if (!readable || entry.reason !== "unreadable" || this.deviceId === null || entry.deviceId !== this.deviceId) {
        // Kept as it is; only this workspace's unreadable records count as its unread entries.
        if (entry?.reason === "unreadable" && (entry.deviceId === this.deviceId || entry.deviceId === null)) unread += Math.max(1, d.bad + made.bad);
        return;
      }
      const into = found[table];
      const held = new Set(into.rows.map((r) => storableKey(table, r)));
      const pending = new Set(into.mutations.map((m) => m.key));
      for (const block of into.upserts) for (const r of block.rows) pending.add(storableKey(table, r) as string);
      d.rows.forEach((row, k) => {
        const key = storableKey(table, row) as string;
        if (held.has(key)) return;
        into.rows.push(row);
        into.o.push(d.o[k]);
        back.rows.push([table, key]);
      });
      made.mutations.forEach((m, k) => {
        if (pending.has(m.key)) return;
        into.mutations.push(m);
        into.mo.push(made.mo[k]);
        back.changes.push([table, m.key]);
      });
      this.takenBack.push(keys[i]);
    });
    this.takenBackRows = this.takenBack.length > 0 ? back : undefined;
    return unread;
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
    // A connection the browser closed under us is opened again, once per save;
    // the batch is written whole again, so a half-run first try loses nothing.
    for (let attempt = 0; ; attempt++) {
      const db = await this.open();
      try {
        await this.write(db, batch);
        break;
      } catch (error) {
        if (!this.connectionLost(db, error) || attempt > 0) throw error;
      }
    }
    if (this.legacyPending) {
      this.legacyPending = false;
      removeLegacyLocalCopy();
    }
  }

  private async write(db: IDBDatabase, batch: SaveBatch): Promise<void> {
    const outbox = outboxByTable(batch.outbox);
    const names: string[] = TABLES.filter(
      (t) => batch.reset || (batch.rows[t]?.size ?? 0) > 0 || outbox.has(t) || batch.whole?.[t] !== undefined,
    );
    if (batch.meta || batch.reset) names.push(META_STORE);
    names.push(UNREAD_STORE);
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
    const failed = (error: unknown) => (thrown ??= fail(error));
    const unread = tx.objectStore(UNREAD_STORE);
    const setAside: SetAside = (store, key, record, reason) =>
      unread.add({ store, key, layout: DB_VERSION, deviceId: this.deviceId, reason, at: nowIso(), record } satisfies UnreadRecord);
    try {
      if (batch.reset) {
        // The old workspace's records that were never read go aside for good; the tables are then written whole.
        const which = batch.reset;
        for (const table of TABLES) {
          if (which === "all" || this.damaged.has(table)) setAsideAll(tx.objectStore(table), table, which, "account switch", setAside, failed);
        }
        const meta = tx.objectStore(META_STORE).get(META_KEY);
        meta.onsuccess = () => {
          if (meta.result !== undefined && (which === "all" || this.badMeta !== undefined)) setAside(META_STORE, META_KEY, meta.result, "account switch");
        };
      }
      for (const table of TABLES) {
        const whole = batch.whole?.[table];
        if (whole) {
          const store = tx.objectStore(table);
          // Records that could not be read are set aside before the table is cleared.
          if (!batch.reset && this.damaged.has(table)) setAsideAll(store, table, "unreadable", "unreadable", setAside, failed);
          store.clear();
          writeAllChunks(store, table, wholeEntries(whole));
          continue;
        }
        const rows = batch.rows[table];
        const changes = outbox.get(table);
        if ((rows?.size ?? 0) === 0 && !changes) continue;
        changeChunks(tx.objectStore(table), table, rows, changes, setAside, failed);
      }
      if (batch.meta) {
        if (this.badMeta !== undefined && !batch.reset) setAside(META_STORE, META_KEY, this.badMeta, "unreadable");
        tx.objectStore(META_STORE).put(batch.meta, META_KEY);
      }
      // Records whose rows were taken back are stored again in this same transaction.
      for (const key of this.takenBack) unread.delete(key);
    } catch (error) {
      failed(error);
    }
    try {
      await done;
    } catch (error) {
      throw thrown ?? error;
    }
    if (thrown !== undefined) throw thrown;
    for (const table of TABLES) if (batch.whole?.[table]) this.damaged.delete(table);
    if (batch.meta) this.badMeta = undefined;
    this.takenBack = [];
    if (batch.reset) {
      this.damaged.clear();
      this.deviceId = batch.meta?.sync.deviceId ?? this.deviceId;
    }
  }

  /**
   * Whether a save failed because the connection is gone (the browser's
   * storage process ended, or the database closed it): then the next
   * opening is a new one.
   */
  private connectionLost(db: IDBDatabase, error: unknown): boolean {
    const name = (error as { name?: unknown } | null)?.name;
    const lost = this.closed.has(db) || name === "InvalidStateError" || name === "UnknownError";
    if (!lost) return false;
    this.forget(db);
    // The browser says its storage process went: the next opening reaches storage anew.
    if (name === "UnknownError") this.factoryLost = true;
    return true;
  }

  /** The browser lost its storage process since the factory's last opening. */
  private factoryLost = false;

  /** Connections the browser reported closed. */
  private closed = new WeakSet<IDBDatabase>();
  private current: IDBDatabase | null = null;

  private forget(db: IDBDatabase): void {
    this.closed.add(db);
    if (this.current === db) {
      this.current = null;
      this.opening = null;
    }
    try {
      db.close();
    } catch {
      // closed already
    }
  }

  private open(): Promise<IDBDatabase> {
    if (this.opening) return this.opening;
    if (this.factoryLost) {
      this.factoryLost = false;
      this.factory = this.renew() ?? this.factory;
    }
    const opening = openDatabase(this.factory).then(
      (db) => {
        this.current = db;
        // Abnormal closes (the storage process ended) and version changes elsewhere end this connection.
        db.addEventListener("close", () => {
          this.factoryLost = true;
          this.forget(db);
        });
        db.addEventListener("versionchange", () => this.forget(db));
        return db;
      },
      (error: unknown) => {
        // Tried again by the next load or save, not cached for the page's life.
        if (this.opening === opening) this.opening = null;
        throw error;
      },
    );
    this.opening = opening;
    return opening;
  }
}

type SetAside = (store: string, key: IDBValidKey | null, record: unknown, reason: UnreadRecord["reason"]) => void;

/**
 * Sets aside a table's records before it is cleared: those that cannot be
 * read whole, or every one (`all`, after a load that read none of them).
 */
function setAsideAll(
  store: IDBObjectStore,
  table: TableName,
  which: "all" | "unreadable",
  reason: UnreadRecord["reason"],
  setAside: SetAside,
  failed: (error: unknown) => void,
): void {
  const values = store.getAll();
  const keys = store.getAllKeys();
  keys.onsuccess = () => {
    try {
      const records = values.result as unknown[];
      records.forEach((record, i) => {
        if (which === "unreadable" && readChunk(table, record).bad === 0) return;
        setAside(table, keys.result[i] ?? null, record, reason);
      });
    } catch (error) {
      failed(error);
    }
  };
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
  setAside: SetAside,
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
        if (bad > 0) {
          // The record is rewritten from what could be read; what could not stays, as it was, aside.
          setAside(table, c, read.result, "unreadable");
          console.error(`[norla] ${bad} stored entries of ${table} could not be read; their record is kept aside unchanged`);
        }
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
      if (!db.objectStoreNames.contains(UNREAD_STORE)) db.createObjectStore(UNREAD_STORE, { autoIncrement: true });
      // Older layouts are rewritten: rows in records of their own, or chunks of another count.
      if (event.oldVersion >= 2 && event.oldVersion < 6) rewriteRowLayout(db, tx, event.oldVersion);
      else if (event.oldVersion >= 6 && event.oldVersion < 10) rechunk(db, tx, event.oldVersion);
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
          const snapshot = completeSnapshot(old, skipped);
          writeSnapshot(tx, snapshot);
          for (const text of skipped) console.error("[norla] upgrading the stored planner: " + text);
          if (skipped.length > 0) keepAside(tx, OLD_STORE, OLD_KEY, old, event.oldVersion, snapshot.sync.deviceId);
        }
        db.deleteObjectStore(OLD_STORE);
      };
    };
    // (Another tab upgrading the database closes this connection: see `open`.)
    req.onsuccess = () => resolve(req.result);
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
function rewriteRowLayout(db: IDBDatabase, tx: IDBTransaction, layout: number): void {
  const names = TABLES.filter((t) => db.objectStoreNames.contains(t));
  const hasOutbox = db.objectStoreNames.contains(OLD_OUTBOX_STORE);
  const read = new Map<string, unknown[]>();
  let waiting = names.length + (hasOutbox ? 1 : 0);
  let skipped = 0;
  const deviceId = storedDeviceId(tx, db);
  const skip = (store: string, record: unknown) => {
    skipped += 1;
    keepAside(tx, store, null, record, layout, deviceId());
  };
  const finish = () => {
    const entries = {} as Record<TableName, Map<string, ChunkEntry>>;
    for (const table of TABLES) {
      const map = new Map<string, ChunkEntry>();
      for (const s of oldRecords<StoredRow>(read.get(table) ?? [])) {
        const key = storableKey(table, s?.r);
        if (key === null || typeof s.o !== "number") {
          skip(table, s);
          continue;
        }
        map.set(key, { o: s.o, row: s.r, mo: -1 });
      }
      entries[table] = map;
    }
    for (const s of oldRecords<StoredMutation>(read.get(OLD_OUTBOX_STORE) ?? [])) {
      const m = s?.m;
      if (!m || typeof m.key !== "string" || typeof m.id !== "string" || !isTableName(m.table) || typeof s.o !== "number") {
        skip(OLD_OUTBOX_STORE, s);
        continue;
      }
      const e = entries[m.table].get(m.key) ?? { o: -1, mo: -1 };
      const same = m.op === "upsert" && m.row !== undefined && e.row !== undefined && JSON.stringify(e.row) === JSON.stringify(m.row);
      e.m = same || m.op !== "upsert" ? withoutRow(m) : m;
      e.mo = s.o;
      entries[m.table].set(m.key, e);
    }
    if (skipped > 0) console.error(`[norla] upgrading the stored planner: ${skipped} unreadable rows or outbox entries kept aside unchanged`);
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
 * outbox entries written into the chunks they belong to now. A record that
 * cannot be read whole is also kept aside as it was.
 */
function rechunk(db: IDBDatabase, tx: IDBTransaction, layout: number): void {
  let bad = 0;
  let waiting = 0;
  const deviceId = storedDeviceId(tx, db);
  for (const table of TABLES) {
    if (!db.objectStoreNames.contains(table)) continue;
    const store = tx.objectStore(table);
    const all = store.getAll();
    const keys = store.getAllKeys();
    waiting += 1;
    keys.onsuccess = () => {
      const entries = new Map<string, ChunkEntry>();
      (all.result as unknown[]).forEach((record, i) => {
        const read = readChunk(table, record);
        if (read.bad > 0) keepAside(tx, table, keys.result[i] ?? null, record, layout, deviceId());
        bad += read.bad;
        for (const [key, e] of read.entries) entries.set(key, e);
      });
      store.clear();
      writeAllChunks(store, table, entries);
      if (--waiting === 0 && bad > 0) console.error(`[norla] upgrading the stored planner: ${bad} unreadable rows or outbox entries kept aside unchanged`);
    };
  }
}

/** The stored workspace's device id, once the requests issued before the caller's have run (null when none). */
function storedDeviceId(tx: IDBTransaction, db: IDBDatabase): () => string | null {
  let id: string | null = null;
  if (db.objectStoreNames.contains(META_STORE)) {
    const get = tx.objectStore(META_STORE).get(META_KEY);
    get.onsuccess = () => {
      const sync = (get.result as Partial<StoredMeta> | undefined)?.sync;
      id = typeof sync?.deviceId === "string" ? sync.deviceId : null;
    };
  }
  return () => id;
}

/** Keeps a record that cannot be read as it was, during a version change. */
function keepAside(tx: IDBTransaction, store: string, key: IDBValidKey | null, record: unknown, layout: number, deviceId: string | null): void {
  tx.objectStore(UNREAD_STORE).add({ store, key, layout, deviceId, reason: "unreadable", at: nowIso(), record } satisfies UnreadRecord);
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
