// The planner's single owner of data: six tables in memory, the outbox of
// changes for sync, saves through a persistence back-end, change listeners.
// All work is synchronous on the in-memory tables; only load and save wait.

import type { Chat, ChatMessage, Item, ItemTag, Moment, Relation, TableName, TableRows, Tag } from "./types";
import { NULL_SORT_ORDER, PARENT_REL } from "./types";
import { isClosed, isCompleted, newId, nowIso } from "./model";
import type { ExportPayload, ImportMode, ImportReport, Mutation, RemoteChange, StoreChange, StoreSnapshot, SyncState } from "./snapshot";
import { TABLES, describeBadRow, emptySnapshot, isTableName, rowKey, storableKey, tableRows } from "./snapshot";
import type { LoadResult, Persistence, SaveBatch, StoredMutation, StoredRow } from "./persistence";
import { isEmptyBatch, outboxKey, upgradeItem } from "./persistence";
import { PendingChanges } from "./pending";
import { reportError } from "./errors";

export type ChangeListener = (change: StoreChange) => void;

export interface RemovalReport {
  id: string;
  from_id: string;
  from_type: string;
  to_id: string;
  to_type: string;
  rel_type: string;
  reason: string;
}

/** Snapshot shape the service sends for a full download. */
export interface ServerSnapshot {
  items?: Item[];
  relations?: Relation[];
  tags?: Tag[];
  item_tags?: ItemTag[];
  chats?: Chat[];
  chat_messages?: ChatMessage[];
}

interface Entry<R> {
  row: R;
  o: number;
}

interface TableState<R> {
  rows: R[];
  index: Map<string, Entry<R>>;
  next: number;
  /** Bumped on every change; derived caches compare it. */
  version: number;
}

type Tables = { [T in TableName]: TableState<TableRows[T]> };

const IMPORT_MODES: readonly string[] = ["merge", "upsert", "replace"];
const MAX_IMPORT_ERRORS = 20;
/** Beyond this many writes between reads a full re-sort is as cheap. */
const MAX_ITEM_DELTAS = 16;
const collator = new Intl.Collator();
/** Background retries of a failed save wait from 0.5 s, doubling, up to 30 s. */
const RETRY_FIRST_MS = 500;
const RETRY_MAX_MS = 30_000;
const LETTER_OR_DIGIT = /[\p{L}\p{N}]/u;

export class LocalStore {
  readonly ready: Promise<void>;
  flushQueued = false;
  readonly listeners = new Set<ChangeListener>();

  private t: Tables;
  private sync: SyncState;
  private outbox = new Map<string, StoredMutation>();
  private outboxNext = 0;
  private outboxList: Mutation[] | null = null;

  private dirty = new PendingChanges();
  private saving: Promise<void> | null = null;
  private nextSave: Promise<void> | null = null;
  private retryTimer: ReturnType<typeof setTimeout> | undefined;
  private retryDelay = RETRY_FIRST_MS;
  private stopped = false;
  /** The source local commits are notified with; see `withSource`. */
  private source: StoreChange["source"] = "local";
  /**
   * Set when the stored state could not be read: the store then never writes
   * the sync record and removes only rows it holds itself, so what it could
   * not read survives for a later, successful start.
   */
  private loadFailed = false;

  private listOrderCache: { version: number; rows: Item[] } | null = null;
  private recentCache: { version: number; rows: Item[] } | null = null;
  private childCache: { version: number; map: Map<string, string[]> } | null = null;
  private itemDeltas: { version: number; old: Item | undefined; row: Item | null }[] = [];
  private lowerCache = new WeakMap<Item, { title: string; props: string | null }>();

  constructor(
    readonly persistence: Persistence,
    deviceId?: string,
  ) {
    const empty = emptySnapshot(deviceId ?? newId());
    this.sync = empty.sync;
    this.t = {} as Tables;
    for (const table of TABLES) {
      (this.t as Record<TableName, TableState<unknown>>)[table] = { rows: [], index: new Map(), next: 0, version: 0 };
    }
    this.ready = this.load();
  }

  /** The whole state. Its arrays are the live tables: read them, never change them. */
  get db(): StoreSnapshot {
    this.outboxList ??= [...this.outbox.values()].map((e) => e.m);
    return {
      version: 2,
      items: this.t.items.rows,
      relations: this.t.relations.rows,
      tags: this.t.tags.rows,
      itemTags: this.t.item_tags.rows,
      chats: this.t.chats.rows,
      chatMessages: this.t.chat_messages.rows,
      sync: this.sync,
      outbox: this.outboxList,
    };
  }

  onChange(listener: ChangeListener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** Runs one synchronous operation whose commits are notified with the given source. */
  withSource<T>(source: StoreChange["source"], operation: () => T): T {
    const outer = this.source;
    this.source = source;
    try {
      return operation();
    } finally {
      this.source = outer;
    }
  }

  // ---- Items ---------------------------------------------------------------

  createItem(itemType: string, title?: string | null, properties?: string | null): Item {
    const now = nowIso();
    const item: Item = {
      id: newId(),
      type: itemType,
      title: title ?? null,
      properties: properties ?? "{}",
      deleted: false,
      deleted_at: null,
      created_by: "user",
      created_at: now,
      updated_at: now,
      sort_order: null,
    };
    this.putRows("items", [item], now);
    this.commit("items");
    return item;
  }

  getItem(id: string): Item {
    const entry = this.t.items.index.get(id);
    if (!entry) throw new Error("Item not found: " + id);
    return entry.row;
  }

  listItems(itemType?: string | null, includeDeleted?: boolean | null): Item[] {
    const all = includeDeleted === true;
    return this.itemsInListOrder().filter((i) => (itemType == null || i.type === itemType) && (all || !i.deleted));
  }

  updateItem(id: string, title?: string | null, properties?: string | null): Item {
    const current = this.getItem(id);
    const now = nowIso();
    const item: Item = {
      ...current,
      title: title ?? current.title,
      properties: properties ?? current.properties,
      updated_at: now,
    };
    this.putRows("items", [item], now);
    this.commit("items");
    return item;
  }

  deleteItem(id: string): void {
    const current = this.t.items.index.get(id)?.row;
    if (!current) return;
    const now = nowIso();
    this.putRows("items", [{ ...current, deleted: true, deleted_at: now, updated_at: now }], now);
    this.commit("items");
  }

  deleteItems(ids: readonly string[] | null): string[] {
    const result = this.cascade(ids ?? [], false);
    const now = nowIso();
    const changed: Item[] = [];
    for (const id of result) {
      const current = this.t.items.index.get(id)?.row;
      if (current) changed.push({ ...current, deleted: true, deleted_at: now, updated_at: now });
    }
    this.putRows("items", changed, now);
    this.commit("items");
    return result;
  }

  restoreItem(id: string): void {
    const current = this.t.items.index.get(id)?.row;
    if (!current) return;
    const now = nowIso();
    this.putRows("items", [{ ...current, deleted: false, deleted_at: null, updated_at: now }], now);
    this.commit("items");
  }

  hardDeleteItem(id: string): void {
    this.hardDeleteItems([id]);
  }

  hardDeleteItems(ids: readonly string[] | null): string[] {
    const result = this.cascade(ids ?? [], true);
    const gone = new Set(result);
    const now = nowIso();
    const relations = this.t.relations.rows.filter((r) => gone.has(r.from_id) || gone.has(r.to_id));
    const links = this.t.item_tags.rows.filter((l) => gone.has(l.item_id));
    this.removeRows("items", result.filter((id) => this.t.items.index.has(id)), now);
    this.removeRows("relations", relations.map((r) => r.id), now);
    this.removeRows("item_tags", links.map((l) => rowKey("item_tags", l)), now);
    this.commit("items", "relations", "item_tags");
    return result;
  }

  reorderItems(updates: ReadonlyArray<readonly [string, number | null]> | null): void {
    const wanted = new Map<string, number | null>();
    for (const [id, order] of updates ?? []) wanted.set(id, order);
    const now = nowIso();
    const changed: Item[] = [];
    for (const [id, order] of wanted) {
      const current = this.t.items.index.get(id)?.row;
      if (current && current.sort_order !== order) changed.push({ ...current, sort_order: order, updated_at: now });
    }
    if (changed.length === 0) return;
    this.putRows("items", changed, now);
    this.commit("items");
  }

  // ---- Relations -----------------------------------------------------------

  createRelation(fromId: string, toId: string, relType: string): Relation {
    if (relType === PARENT_REL) {
      if (fromId === toId) throw new Error("cannot relate an item to itself");
      const parent = this.t.items.index.get(fromId)?.row;
      if (!parent) throw new Error("parent item not found");
      const child = this.t.items.index.get(toId)?.row;
      if (!child) throw new Error("child item not found");
      if (!isLegalEdge(parent.type, child.type)) {
        throw new Error(`invalid parent edge ${parent.type} -> ${child.type}; allowed: goal -> project, project -> todo`);
      }
    }
    const now = nowIso();
    const relation: Relation = { id: newId(), from_id: fromId, to_id: toId, rel_type: relType, created_at: now, updated_at: now };
    this.putRows("relations", [relation], now);
    this.commit("relations");
    return relation;
  }

  getChildren(itemId: string): string[] {
    return [...(this.childIndex().get(itemId) ?? [])];
  }

  getParents(itemId: string): string[] {
    return this.t.relations.rows.filter((r) => r.rel_type === PARENT_REL && r.to_id === itemId).map((r) => r.from_id);
  }

  getRelations(itemId: string): Relation[] {
    return this.t.relations.rows.filter((r) => r.from_id === itemId || r.to_id === itemId);
  }

  listRelations(): Relation[] {
    return this.t.relations.rows.slice();
  }

  deleteRelation(id: string): void {
    if (!this.t.relations.index.has(id)) return;
    this.removeRows("relations", [id], nowIso());
    this.commit("relations");
  }

  cleanupInvalidRelations(): { removed: RemovalReport[] } {
    const items = this.t.items.index;
    const removed: RemovalReport[] = [];
    for (const r of this.t.relations.rows) {
      const from = items.get(r.from_id)?.row;
      const to = items.get(r.to_id)?.row;
      const reason = invalidReason(r, from, to);
      if (reason === null) continue;
      removed.push({
        id: r.id,
        from_id: r.from_id,
        from_type: from?.type ?? "<missing>",
        to_id: r.to_id,
        to_type: to?.type ?? "<missing>",
        rel_type: r.rel_type,
        reason,
      });
    }
    if (removed.length > 0) {
      this.removeRows("relations", removed.map((r) => r.id), nowIso());
      this.commit("relations");
    }
    return { removed };
  }

  // ---- Tags ----------------------------------------------------------------

  createTag(name: string, color?: string | null): Tag {
    if (this.t.tags.rows.some((t) => t.name === name)) throw uniqueTagName(name);
    const now = nowIso();
    const tag: Tag = { id: newId(), name, color: color ?? null, created_at: now, updated_at: now };
    this.putRows("tags", [tag], now);
    this.commit("tags");
    return tag;
  }

  listTags(): Tag[] {
    return this.t.tags.rows.slice().sort((a, b) => collator.compare(a.name, b.name));
  }

  tagItem(itemId: string, tagId: string): void {
    const link: ItemTag = { item_id: itemId, tag_id: tagId };
    if (this.t.item_tags.index.has(rowKey("item_tags", link))) return;
    this.putRows("item_tags", [link], nowIso());
    this.commit("item_tags");
  }

  untagItem(itemId: string, tagId: string): void {
    const key = rowKey("item_tags", { item_id: itemId, tag_id: tagId });
    if (!this.t.item_tags.index.has(key)) return;
    this.removeRows("item_tags", [key], nowIso());
    this.commit("item_tags");
  }

  getItemTags(itemId: string): Tag[] {
    const tagIds = new Set(this.t.item_tags.rows.filter((l) => l.item_id === itemId).map((l) => l.tag_id));
    return this.t.tags.rows.filter((t) => tagIds.has(t.id)).sort((a, b) => collator.compare(a.name, b.name));
  }

  getItemsByTag(tagId: string): string[] {
    return this.t.item_tags.rows.filter((l) => l.tag_id === tagId).map((l) => l.item_id);
  }

  renameTag(id: string, name: string): void {
    const current = this.t.tags.index.get(id)?.row;
    if (!current) return;
    if (this.t.tags.rows.some((t) => t.name === name && t.id !== id)) throw uniqueTagName(name);
    const now = nowIso();
    this.putRows("tags", [{ ...current, name, updated_at: now }], now);
    this.commit("tags");
  }

  deleteTag(id: string): void {
    if (!this.t.tags.index.has(id)) return;
    const now = nowIso();
    const links = this.t.item_tags.rows.filter((l) => l.tag_id === id);
    this.removeRows("tags", [id], now);
    this.removeRows("item_tags", links.map((l) => rowKey("item_tags", l)), now);
    this.commit("tags", "item_tags");
  }

  // ---- Search --------------------------------------------------------------

  searchItems(query: string | null, includeTerminal?: boolean | null): Item[] {
    const q = (query ?? "").trim().toLowerCase();
    if (q.length < 2) return [];
    const wordQuery = [...q].every((ch) => LETTER_OR_DIGIT.test(ch));
    const matches: { item: Item; rank: number }[] = [];
    // Walking newest first lets the scan stop at the 200 most recent matches.
    for (const item of this.itemsNewestFirst()) {
      const rank = this.rank(item, q, wordQuery);
      if (rank === null) continue;
      if (includeTerminal !== true && (item.deleted || (item.type !== "routine" && (isCompleted(item) || isClosed(item))))) continue;
      matches.push({ item, rank });
      if (matches.length === 200) break;
    }
    // Stable sort: equal ranks stay newest first.
    matches.sort((a, b) => a.rank - b.rank);
    return matches.slice(0, 50).map((m) => m.item);
  }

  private rank(item: Item, q: string, wordQuery: boolean): number | null {
    let lower = this.lowerCache.get(item);
    if (!lower) {
      // Imports and pulls may bring titles that are not text; they match nothing.
      lower = { title: typeof item.title === "string" ? item.title.toLowerCase() : "", props: null };
      this.lowerCache.set(item, lower);
    }
    const title = lower.title;
    if (title === q) return 0;
    if (title.startsWith(q)) return 1;
    let at = title.indexOf(q);
    if (at >= 0) {
      if (wordQuery) {
        for (; at >= 0; at = title.indexOf(q, at + 1)) {
          if (at === 0 || !LETTER_OR_DIGIT.test(charBefore(title, at))) return 2;
        }
      }
      return 3;
    }
    if (q.length < 3) return null;
    lower.props ??= typeof item.properties === "string" ? item.properties.toLowerCase() : "";
    return lower.props.includes(q) ? 4 : null;
  }

  // ---- Chats ---------------------------------------------------------------

  createChat(title?: string | null): Chat {
    const now = nowIso();
    const chat: Chat = { id: newId(), title: title ?? null, created_at: now, updated_at: now };
    this.putRows("chats", [chat], now);
    this.commit("chats");
    return chat;
  }

  listChats(): Chat[] {
    return this.t.chats.rows.slice().sort((a, b) => compareText(b.updated_at, a.updated_at));
  }

  getChatMessages(chatId: string): ChatMessage[] {
    return this.t.chat_messages.rows.filter((m) => m.chat_id === chatId).sort((a, b) => compareText(a.created_at, b.created_at));
  }

  addChatMessage(chatId: string, role: string, content: string, metadata?: string | null): ChatMessage {
    const now = nowIso();
    const message: ChatMessage = { id: newId(), chat_id: chatId, role, content, metadata: metadata ?? null, created_at: now };
    this.putRows("chat_messages", [message], now);
    this.commit("chat_messages");
    return message;
  }

  updateChatTitle(id: string, title: string | null): void {
    const current = this.t.chats.index.get(id)?.row;
    if (!current) return;
    const now = nowIso();
    this.putRows("chats", [{ ...current, title, updated_at: now }], now);
    this.commit("chats");
  }

  deleteChat(id: string): void {
    if (!this.t.chats.index.has(id)) return;
    const now = nowIso();
    const messages = this.t.chat_messages.rows.filter((m) => m.chat_id === id);
    this.removeRows("chats", [id], now);
    this.removeRows("chat_messages", messages.map((m) => m.id), now);
    this.commit("chats", "chat_messages");
  }

  // ---- Export, wipe, import ------------------------------------------------

  exportData(): ExportPayload {
    return {
      items: this.t.items.rows.slice(),
      tags: this.t.tags.rows.slice(),
      item_tags: this.t.item_tags.rows.slice(),
      relations: this.t.relations.rows.slice(),
      chats: this.t.chats.rows.slice(),
      chat_messages: this.t.chat_messages.rows.slice(),
    };
  }

  wipeAllData(): void {
    const now = nowIso();
    const wiped: TableName[] = ["items", "relations", "tags", "item_tags"];
    for (const table of wiped) {
      this.removeRows(table, this.t[table].rows.map((row) => rowKey(table, row)), now);
    }
    this.commit(...wiped);
  }

  importData(payload: Partial<ExportPayload> | null, mode: string): ImportReport {
    if (!IMPORT_MODES.includes(mode)) throw new Error("unknown import mode: " + mode);
    const plan = planImport(this, payload ?? {}, mode as ImportMode);

    // Outbox: untouched earlier entries, then purges not re-upserted, then upserts.
    const touched = new Set([...plan.purges.keys(), ...plan.upserts.keys()]);
    const kept = [...this.outbox].filter(([k]) => !touched.has(k));
    const fresh = [...[...plan.purges].filter(([k]) => !plan.upserts.has(k)), ...plan.upserts];
    for (const k of this.outbox.keys()) this.dirty.outboxKey(k);
    this.outbox = new Map(kept);
    for (const [k, m] of fresh) {
      this.outbox.set(k, { m, o: this.outboxNext++ });
      this.dirty.outboxKey(k);
    }
    this.outboxList = null;
    for (const table of TABLES) this.replaceTable(table, plan.tables[table] as TableRows[typeof table][]);
    this.commit(...TABLES);

    const errors = plan.errors;
    if (errors.length > MAX_IMPORT_ERRORS) {
      const cut = errors.length - MAX_IMPORT_ERRORS;
      errors.length = MAX_IMPORT_ERRORS;
      errors.push(`… ${cut} more errors omitted`);
    }
    return { mode: mode as ImportMode, created: plan.created, updated: plan.updated, skipped: plan.skipped, errors };
  }

  // ---- Sync-facing operations ----------------------------------------------

  peekOutbox(): Mutation[] {
    return this.db.outbox.slice();
  }

  ackOutbox(ids: readonly string[]): void {
    const acked = new Set(ids);
    for (const [k, e] of this.outbox) {
      if (!acked.has(e.m.id)) continue;
      this.outbox.delete(k);
      this.dirty.outboxKey(k);
    }
    this.outboxList = null;
    this.persist();
  }

  syncState(): SyncState {
    return { ...this.sync };
  }

  setLastPulledSeq(n: number): void {
    this.sync = { ...this.sync, lastPulledSeq: n };
    this.dirty.markMeta();
    this.persist();
  }

  claimOwner(userId: string): void {
    this.sync = { ...this.sync, ownerUserId: userId };
    this.dirty.markMeta();
    this.persist();
  }

  resetForNewAccount(): void {
    for (const table of TABLES) this.replaceTable(table, []);
    for (const k of this.outbox.keys()) this.dirty.outboxKey(k);
    this.outbox = new Map();
    this.outboxList = null;
    this.sync = { deviceId: newId(), lastPulledSeq: 0 };
    this.dirty.markMeta();
    this.persist();
    this.notify("remote", [...TABLES]);
  }

  seedOutboxFromState(): number {
    let added = 0;
    const order: TableName[] = ["items", "tags", "relations", "item_tags", "chats", "chat_messages"];
    for (const table of order) {
      for (const row of this.t[table].rows) {
        const key = rowKey(table, row);
        if (this.outbox.has(outboxKey(table, key))) continue;
        const r = row as Partial<Item>;
        const at = table === "item_tags" ? nowIso() : (r.updated_at ?? r.created_at ?? nowIso());
        this.record(table, "upsert", key, row, at);
        added += 1;
      }
    }
    if (added > 0) this.persist();
    return added;
  }

  applyRemote(changes: readonly RemoteChange[]): void {
    for (const c of changes) if (!isTableName(c.table)) throw new Error("unknown table: " + c.table);
    const pending = new Map<string, Moment>();
    for (const [k, e] of this.outbox) pending.set(k, e.m.at);

    const next = new Map<TableName, Map<string, unknown>>();
    for (const change of changes) {
      const table = change.table as TableName;
      // A change the store could not key is left out, never stored: it would
      // make every later save fail.
      const keyOk = typeof change.key === "string" && change.key !== "";
      if (!keyOk || (change.row != null && storableKey(table, change.row) !== change.key)) {
        reportError("pulled change refused: " + describeBadRow(table, change.row ?? { id: change.key }), new Error("unusable key"));
        continue;
      }
      const localAt = pending.get(outboxKey(table, change.key));
      if (localAt !== undefined) {
        const version = change.row != null && table !== "item_tags" && table !== "chat_messages" ? (change.row as { updated_at?: unknown }).updated_at : undefined;
        if (typeof version !== "string" || !(version > localAt)) continue;
      }
      let planned = next.get(table);
      if (!planned) next.set(table, (planned = new Map()));
      const current = planned.has(change.key) ? planned.get(change.key) : this.t[table].index.get(change.key)?.row;
      if (change.row != null) {
        if (current !== undefined && current !== null && JSON.stringify(current) === JSON.stringify(change.row)) continue;
        planned.set(change.key, change.row);
      } else if (current !== undefined && current !== null) {
        planned.set(change.key, null);
      }
    }

    const touched: TableName[] = [];
    for (const [table, planned] of next) {
      if (planned.size === 0) continue;
      this.applyRows(table, planned as Map<string, TableRows[TableName] | null>);
      touched.push(table);
    }
    if (touched.length === 0) return;
    this.persist();
    this.notify("remote", touched);
  }

  replaceAll(snapshot: ServerSnapshot, serverSeq: number): void {
    for (const table of TABLES) this.replaceTable(table, keyedRows(table, snapshot[table]));
    this.sync = { ...this.sync, lastPulledSeq: serverSeq, bootstrapped: true };
    this.dirty.markMeta();
    this.persist();
    this.notify("remote", [...TABLES]);
  }

  /**
   * Saves what is pending now and resolves once every change made before the
   * call is on disk; rejects when that save fails. The save carries the rows
   * of any earlier failed save too, and failed rows are also tried again in
   * the background, waiting longer after each failure.
   */
  flush(): Promise<void> {
    this.flushQueued = false;
    return this.requestSave();
  }

  /** The same promise as `flush`: resolves once every change made so far is on disk. */
  durable(): Promise<void> {
    return this.flush();
  }

  /**
   * Stops all saving for the rest of the page's life: another tab owns the
   * workspace now. Changes made afterwards stay in memory only, and `flush`
   * rejects while any are pending.
   */
  stopSaving(): void {
    this.stopped = true;
    this.flushQueued = false;
    if (this.retryTimer !== undefined) clearTimeout(this.retryTimer);
    this.retryTimer = undefined;
  }

  // ---- Recording, committing, saving ---------------------------------------

  private record(table: TableName, op: Mutation["op"], key: string, row: unknown, at: Moment): void {
    const k = outboxKey(table, key);
    this.outbox.delete(k);
    const m: Mutation = op === "upsert" ? { id: newId(), table, op, key, row: row as Mutation["row"], at } : { id: newId(), table, op, key, at };
    this.outbox.set(k, { m, o: this.outboxNext++ });
    this.dirty.outboxKey(k);
    this.outboxList = null;
  }

  private commit(...tables: TableName[]): void {
    this.persist();
    this.notify(this.source, tables);
  }

  private notify(source: StoreChange["source"], tables: TableName[]): void {
    const change: StoreChange = { source, tables };
    for (const listener of [...this.listeners]) {
      try {
        listener(change);
      } catch (error) {
        console.error("[norla] store listener failed:", error);
      }
    }
  }

  /** Queues one save for the end of this microtask turn. */
  private persist(): void {
    if (this.flushQueued || this.stopped) return;
    this.flushQueued = true;
    queueMicrotask(() => {
      if (!this.flushQueued) return;
      this.flushQueued = false;
      this.requestSave().catch((error) => console.error("[norla] local store persist failed:", error));
    });
  }

  /**
   * One save at a time. A save takes every change not yet known to be on
   * disk, so each completed transaction leaves the disk equal to the memory
   * at the moment it was taken: complete and consistent, even after a failed
   * one. Resolves when a save taken after this call has completed.
   */
  private requestSave(): Promise<void> {
    if (this.stopped) {
      return this.dirty.isEmpty() ? Promise.resolve() : Promise.reject(new Error("saving stopped: another tab owns the workspace"));
    }
    if (this.nextSave) return this.nextSave;
    if (!this.saving) return this.startSave();
    const next = this.saving.then(
      () => undefined,
      () => undefined,
    ).then(() => {
      this.nextSave = null;
      return this.stopped ? this.requestSave() : this.startSave();
    });
    this.nextSave = next;
    return next;
  }

  private startSave(): Promise<void> {
    const { batch, upTo } = this.takeBatch();
    const run = (async () => {
      if (!isEmptyBatch(batch)) await this.persistence.save(batch);
      this.dirty.confirm(batch, upTo);
    })();
    this.saving = run;
    run.then(
      () => {
        if (this.saving === run) this.saving = null;
        this.retryDelay = RETRY_FIRST_MS;
      },
      () => {
        if (this.saving === run) this.saving = null;
        this.retryLater();
      },
    );
    return run;
  }

  /** After a failed save its rows stay pending and are tried again on their own, waiting longer each time. */
  private retryLater(): void {
    if (this.stopped || this.retryTimer !== undefined) return;
    const delay = this.retryDelay;
    this.retryDelay = Math.min(delay * 2, RETRY_MAX_MS);
    this.retryTimer = setTimeout(() => {
      this.retryTimer = undefined;
      if (this.dirty.isEmpty() || this.stopped) return;
      this.requestSave().catch((error) => console.error("[norla] local store persist failed:", error));
    }, delay);
  }

  /** Every pending change, read from the tables as they are now. */
  private takeBatch(): { batch: SaveBatch; upTo: number } {
    const batch: SaveBatch = { rows: {}, outbox: new Map(), meta: null };
    for (const table of TABLES) {
      const keys = this.dirty.rows[table];
      if (keys.size === 0) continue;
      const rows = new Map<string, StoredRow | null>();
      const index = this.t[table].index as Map<string, Entry<TableRows[TableName]>>;
      for (const k of keys.keys()) {
        const e = index.get(k);
        rows.set(k, e ? { o: e.o, r: e.row } : null);
      }
      batch.rows[table] = rows;
    }
    for (const k of this.dirty.outbox.keys()) {
      const e = this.outbox.get(k);
      batch.outbox.set(k, e ? ({ o: e.o, m: e.m } satisfies StoredMutation) : null);
    }
    if (this.dirty.meta > 0 && !this.loadFailed) batch.meta = { version: 2, sync: { ...this.sync } };
    return { batch, upTo: this.dirty.stamp };
  }

  // ---- Loading -------------------------------------------------------------

  private async load(): Promise<void> {
    let loaded: LoadResult | null;
    try {
      loaded = await this.persistence.load();
      if (loaded) this.install(loaded);
    } catch (error) {
      console.error("[norla] local store load failed; starting empty:", error);
      console.error("[norla] stored data that could not be read is kept; this session only adds to it");
      this.loadFailed = true;
      this.clearTables();
      return;
    }
    if (!loaded) {
      this.dirty.markMeta();
      this.persist();
    }
  }

  private install(loaded: LoadResult): void {
    const { snapshot, order } = loaded;
    if (snapshot.sync) this.sync = snapshot.sync;
    // Rows without a sync record (or from the older local copy) keep the device id made here.
    let save = loaded.metaMissing === true || loaded.legacyCopy === true;
    if (save) this.dirty.markMeta();
    for (const table of TABLES) {
      const state = this.t[table] as TableState<unknown>;
      const rows = tableRows(snapshot, table) as unknown[];
      const positions = order[table];
      let next = 0;
      for (let i = 0; i < rows.length; i++) {
        let row = rows[i];
        if (table === "items") {
          const better = upgradeItem(row as Item);
          if (better) {
            row = rows[i] = better;
            this.dirty.row("items", better.id);
            save = true;
          }
        }
        const key = rowKey(table, row);
        state.index.set(key, { row, o: positions[i] });
        if (loaded.legacyCopy) this.dirty.row(table, key);
        // A loop, not Math.max(...positions): that overflows the stack on large tables.
        if (positions[i] >= next) next = positions[i] + 1;
      }
      state.rows = rows;
      state.next = next;
      state.version += 1;
    }
    const outboxOrder = loaded.outboxOrder;
    let next = 0;
    (snapshot.outbox ?? []).forEach((m, i) => {
      this.outbox.set(outboxKey(m.table, m.key), { m, o: outboxOrder[i] });
      if (outboxOrder[i] >= next) next = outboxOrder[i] + 1;
    });
    this.outboxNext = next;
    this.outboxList = null;
    if (save) this.persist();
  }

  private clearTables(): void {
    for (const table of TABLES) {
      const state = this.t[table] as TableState<unknown>;
      state.rows = [];
      state.index = new Map();
      state.next = 0;
      state.version += 1;
    }
    this.outbox = new Map();
    this.outboxNext = 0;
    this.outboxList = null;
    this.dirty = new PendingChanges();
  }

  // ---- Table plumbing ------------------------------------------------------

  /** Replaces rows with the same key or appends them, recording an upsert for each. */
  private putRows<T extends TableName>(table: T, rows: readonly TableRows[T][], at: Moment): void {
    if (rows.length === 0) return;
    const changes = new Map<string, TableRows[T] | null>();
    for (const row of rows) {
      const key = rowKey(table, row);
      changes.set(key, row);
      this.record(table, "upsert", key, row, at);
    }
    this.applyRows(table, changes);
  }

  private removeRows(table: TableName, keys: readonly string[], at: Moment): void {
    if (keys.length === 0) return;
    const changes = new Map<string, null>();
    for (const key of keys) {
      changes.set(key, null);
      this.record(table, "purge", key, undefined, at);
    }
    this.applyRows(table, changes);
  }

  /** One pass over the table: rows are replaced in place, appended, or dropped. */
  private applyRows<T extends TableName>(table: T, changes: Map<string, TableRows[T] | null>): void {
    const state = this.t[table] as TableState<TableRows[T]>;
    const index = state.index;
    const replaced = new Map<TableRows[T], TableRows[T] | null>();
    const appended: TableRows[T][] = [];
    for (const [key, row] of changes) {
      const entry = index.get(key);
      if (entry) {
        replaced.set(entry.row, row);
        if (row === null) index.delete(key);
        else index.set(key, { row, o: entry.o });
      } else if (row !== null) {
        appended.push(row);
        index.set(key, { row, o: state.next++ });
      }
      this.dirty.row(table, key);
    }
    let rows = state.rows;
    if (replaced.size === 1 && appended.length === 0) {
      const [[old, row]] = replaced;
      const at = rows.indexOf(old);
      rows = row === null ? rows.slice(0, at).concat(rows.slice(at + 1)) : rows.slice();
      if (row !== null) rows[at] = row;
    } else if (replaced.size > 0) {
      const out: TableRows[T][] = [];
      for (const r of rows) {
        const swap = replaced.get(r);
        if (swap === undefined) out.push(r);
        else if (swap !== null) out.push(swap);
      }
      rows = out;
    } else {
      rows = rows.slice();
    }
    for (const r of appended) rows.push(r);
    state.rows = rows;
    state.version += 1;
    if (table === "items" && changes.size === 1) {
      const [[, row]] = changes;
      const [old] = replaced.size === 1 ? [...replaced.keys()] : [undefined];
      this.itemDeltas.push({ version: state.version, old: old as Item | undefined, row: row as Item | null });
      if (this.itemDeltas.length > MAX_ITEM_DELTAS) this.itemDeltas.shift();
    }
  }

  /** Installs a whole new table; unchanged rows keep their stored record. */
  private replaceTable<T extends TableName>(table: T, rows: TableRows[T][]): void {
    const state = this.t[table] as TableState<TableRows[T]>;
    const old = state.index;
    const index = new Map<string, Entry<TableRows[T]>>();
    let last = -1;
    for (const row of rows) {
      const key = rowKey(table, row);
      const before = old.get(key);
      if (before && before.o > last && !index.has(key)) {
        index.set(key, { row, o: before.o });
        last = before.o;
        if (before.row !== row) this.dirty.row(table, key);
      } else {
        last = state.next++;
        index.set(key, { row, o: last });
        this.dirty.row(table, key);
      }
    }
    for (const key of old.keys()) if (!index.has(key)) this.dirty.row(table, key);
    state.index = index;
    state.rows = rows;
    state.version += 1;
  }

  /** The ids a cascade visits, children before their parent. */
  private cascade(ids: readonly string[], purge: boolean): string[] {
    const items = this.t.items.index;
    const children = this.childIndex();
    const seen = new Set<string>();
    const out: string[] = [];
    const visit = (id: string): void => {
      if (seen.has(id)) return;
      seen.add(id);
      const item = items.get(id)?.row;
      if (item && (purge || !item.deleted) && (item.type === "project" || item.type === "goal")) {
        for (const childId of children.get(id) ?? []) {
          if (!purge && items.get(childId)?.row.deleted) continue;
          visit(childId);
        }
      }
      out.push(id);
    };
    for (const id of ids) visit(id);
    return out;
  }

  private childIndex(): Map<string, string[]> {
    const state = this.t.relations;
    if (this.childCache?.version === state.version) return this.childCache.map;
    const map = new Map<string, string[]>();
    for (const r of state.rows) {
      if (r.rel_type !== PARENT_REL) continue;
      const list = map.get(r.from_id);
      if (list) list.push(r.to_id);
      else map.set(r.from_id, [r.to_id]);
    }
    this.childCache = { version: state.version, map };
    return map;
  }

  private itemsInListOrder(): Item[] {
    const state = this.t.items;
    if (this.listOrderCache?.version !== state.version) {
      const rows =
        this.catchUp(this.listOrderCache, (rows, row) => insertSorted(rows, row, compareListOrder)) ??
        state.rows.slice().sort(compareListOrder);
      this.listOrderCache = { version: state.version, rows };
    }
    return this.listOrderCache.rows;
  }

  private itemsNewestFirst(): Item[] {
    const state = this.t.items;
    if (this.recentCache?.version !== state.version) {
      const newestFirst = (rows: Item[], row: Item) => {
        if (rows.length > 0 && !(row.updated_at > rows[0].updated_at)) return false;
        rows.unshift(row);
        return true;
      };
      const rows = this.catchUp(this.recentCache, newestFirst) ?? state.rows.slice().sort((a, b) => compareText(b.updated_at, a.updated_at));
      this.recentCache = { version: state.version, rows };
    }
    return this.recentCache.rows;
  }

  /**
   * Brings a sorted view of items up to date from the one-row changes made
   * since it was built, so a write does not cost a full re-sort of a large
   * planner. Null when a change cannot be placed exactly (a bulk change, or a
   * row whose order among equal keys depends on table positions).
   */
  private catchUp(cache: { version: number; rows: Item[] } | null, insert: (rows: Item[], row: Item) => boolean): Item[] | null {
    if (!cache) return null;
    const deltas = this.itemDeltas.filter((d) => d.version > cache.version);
    if (deltas.length !== this.t.items.version - cache.version) return null;
    const rows = cache.rows.slice();
    for (const d of deltas) {
      if (d.old) {
        const at = rows.indexOf(d.old);
        if (at < 0) return null;
        rows.splice(at, 1);
      }
      if (d.row && !insert(rows, d.row)) return null;
    }
    return rows;
  }

  /** Read access for the import planner. */
  tableState<T extends TableName>(table: T): { rows: readonly TableRows[T][]; has(key: string): boolean; get(key: string): TableRows[T] | undefined } {
    const state = this.t[table] as TableState<TableRows[T]>;
    return { rows: state.rows, has: (k) => state.index.has(k), get: (k) => state.index.get(k)?.row };
  }
}

// ---- Import planning -------------------------------------------------------

interface ImportPlan {
  tables: { [T in TableName]: TableRows[T][] };
  purges: Map<string, Mutation>;
  upserts: Map<string, Mutation>;
  created: ImportReport["created"];
  updated: ImportReport["updated"];
  skipped: number;
  errors: string[];
}

/** A table under construction: rows in order plus their positions by key. */
class WorkTable<R> {
  rows: R[];
  pos = new Map<string, number>();
  constructor(
    private readonly table: TableName,
    rows: readonly R[],
  ) {
    this.rows = rows.slice();
    this.rows.forEach((r, i) => this.pos.set(rowKey(table, r), i));
  }
  get(key: string): R | undefined {
    const at = this.pos.get(key);
    return at === undefined ? undefined : this.rows[at];
  }
  has(key: string): boolean {
    return this.pos.has(key);
  }
  /** Replaces the row with the same key, or appends; true when it replaced. */
  put(row: R): boolean {
    const key = rowKey(this.table, row);
    const at = this.pos.get(key);
    if (at !== undefined) {
      this.rows[at] = row;
      return true;
    }
    this.pos.set(key, this.rows.length);
    this.rows.push(row);
    return false;
  }
}

function planImport(store: LocalStore, payload: Partial<ExportPayload>, mode: ImportMode): ImportPlan {
  const now = nowIso();
  const list = <T,>(v: T[] | undefined): T[] => (Array.isArray(v) ? v : []);
  const start = <T extends TableName>(table: T) => (mode === "replace" ? [] : store.tableState(table).rows);

  const purges = new Map<string, Mutation>();
  if (mode === "replace") {
    for (const table of TABLES) {
      for (const row of store.tableState(table).rows) {
        const key = rowKey(table, row);
        purges.set(outboxKey(table, key), { id: newId(), table, op: "purge", key, at: now });
      }
    }
  }
  const upserts = new Map<string, Mutation>();
  const upsert = (table: TableName, row: TableRows[TableName]) => {
    const key = rowKey(table, row);
    const k = outboxKey(table, key);
    upserts.delete(k);
    upserts.set(k, { id: newId(), table, op: "upsert", key, row, at: now });
  };

  const items = new WorkTable<Item>("items", start("items"));
  const tags = new WorkTable<Tag>("tags", start("tags"));
  const chats = new WorkTable<Chat>("chats", start("chats"));
  const links = new WorkTable<ItemTag>("item_tags", start("item_tags"));
  const relations = new WorkTable<Relation>("relations", start("relations"));
  const messages = new WorkTable<ChatMessage>("chat_messages", start("chat_messages"));

  const created = { items: 0, tags: 0, relations: 0, item_tags: 0, chats: 0, chat_messages: 0 };
  const updated = { items: 0, tags: 0, chats: 0 };
  let skipped = 0;
  const errors: string[] = [];
  const itemMap = new Map<string, string>();
  const tagMap = new Map<string, string>();
  const chatMap = new Map<string, string>();
  const tagByName = new Map<string, string>();
  for (const t of tags.rows) tagByName.set(t.name, t.id);
  // A row the store could not key is refused here, before anything changes:
  // stored, it would make every later save fail. Merge gives rows new keys,
  // so there only the row itself must be an object.
  const admitted = <R,>(table: TableName, rows: R[]): R[] =>
    rows.filter((p) => {
      const ok = mode === "merge" ? typeof p === "object" && p !== null && !Array.isArray(p) : storableKey(table, p) !== null;
      if (!ok) {
        errors.push(describeBadRow(table, p));
        skipped += 1;
      }
      return ok;
    });

  for (const p of admitted("tags", list(payload.tags))) {
    const byName = tagByName.get(p.name);
    if (mode === "merge" && byName !== undefined) {
      tagMap.set(p.id, byName);
      skipped += 1;
      continue;
    }
    if (mode === "upsert" && byName !== undefined) {
      const existing = tags.get(byName) as Tag;
      const row: Tag = { ...existing, updated_at: p.updated_at };
      tags.put(row);
      upsert("tags", row);
      tagMap.set(p.id, byName);
      updated.tags += 1;
      continue;
    }
    const id = mode === "merge" ? newId() : p.id;
    const row: Tag = { id, name: p.name, color: p.color ?? null, created_at: p.created_at, updated_at: p.updated_at };
    const previous = tags.get(id);
    if (previous && previous.name !== row.name && tagByName.get(previous.name) === id) tagByName.delete(previous.name);
    if (tags.put(row) && mode === "upsert") updated.tags += 1;
    else created.tags += 1;
    upsert("tags", row);
    tagMap.set(p.id, id);
    tagByName.set(row.name, id);
  }

  for (const p of admitted("items", list(payload.items))) {
    const id = mode === "merge" ? newId() : p.id;
    const row: Item = { ...p, id };
    if (items.put(row) && mode === "upsert") updated.items += 1;
    else created.items += 1;
    upsert("items", row);
    itemMap.set(p.id, id);
  }

  for (const p of admitted("chats", list(payload.chats))) {
    const id = mode === "merge" ? newId() : p.id;
    const row: Chat = { id, title: p.title ?? null, created_at: p.created_at, updated_at: p.updated_at };
    if (chats.put(row) && mode === "upsert") updated.chats += 1;
    else created.chats += 1;
    upsert("chats", row);
    chatMap.set(p.id, id);
  }

  for (const p of list(payload.item_tags)) {
    if (typeof p !== "object" || p === null) {
      errors.push(describeBadRow("item_tags", p));
      skipped += 1;
      continue;
    }
    const itemId = itemMap.get(p.item_id) ?? p.item_id;
    const tagId = tagMap.get(p.tag_id) ?? p.tag_id;
    if (typeof itemId !== "string" || typeof tagId !== "string" || !items.has(itemId) || !tags.has(tagId)) {
      errors.push(`item_tag references missing endpoint: item=${p.item_id} tag=${p.tag_id}`);
      skipped += 1;
      continue;
    }
    const row: ItemTag = { item_id: itemId, tag_id: tagId };
    if (links.has(rowKey("item_tags", row))) continue;
    links.put(row);
    upsert("item_tags", row);
    created.item_tags += 1;
  }

  for (const p of admitted("relations", list(payload.relations))) {
    const fromId = itemMap.get(p.from_id) ?? p.from_id;
    const toId = itemMap.get(p.to_id) ?? p.to_id;
    if (!items.has(fromId) || !items.has(toId)) {
      errors.push(`relation references missing endpoint: ${p.from_id} -> ${p.to_id}`);
      skipped += 1;
      continue;
    }
    const row: Relation = {
      id: mode === "merge" ? newId() : p.id,
      from_id: fromId,
      to_id: toId,
      rel_type: p.rel_type,
      created_at: p.created_at,
      updated_at: p.updated_at,
    };
    relations.put(row);
    upsert("relations", row);
    created.relations += 1;
  }

  for (const p of admitted("chat_messages", list(payload.chat_messages))) {
    const chatId = chatMap.get(p.chat_id) ?? p.chat_id;
    if (!chats.has(chatId)) {
      errors.push("chat_message references missing chat: " + p.chat_id);
      skipped += 1;
      continue;
    }
    const row: ChatMessage = {
      id: mode === "merge" ? newId() : p.id,
      chat_id: chatId,
      role: p.role,
      content: p.content,
      metadata: p.metadata ?? "{}",
      created_at: p.created_at,
    };
    messages.put(row);
    upsert("chat_messages", row);
    created.chat_messages += 1;
  }

  return {
    tables: {
      items: items.rows,
      relations: relations.rows,
      tags: tags.rows,
      item_tags: links.rows,
      chats: chats.rows,
      chat_messages: messages.rows,
    },
    purges,
    upserts,
    created,
    updated,
    skipped,
    errors,
  };
}

// ---- Small helpers ---------------------------------------------------------

/**
 * The rows of a whole table from outside: rows without a usable key are
 * reported and left out, and a later row with the key of an earlier one
 * takes its place.
 */
function keyedRows<T extends TableName>(table: T, rows: unknown): TableRows[T][] {
  const out: TableRows[T][] = [];
  const at = new Map<string, number>();
  for (const row of Array.isArray(rows) ? rows : []) {
    const key = storableKey(table, row);
    if (key === null) {
      reportError("downloaded row refused: " + describeBadRow(table, row), new Error("unusable key"));
      continue;
    }
    const earlier = at.get(key);
    if (earlier === undefined) {
      at.set(key, out.length);
      out.push(row as TableRows[T]);
    } else {
      out[earlier] = row as TableRows[T];
    }
  }
  return out;
}

function isLegalEdge(parentType: string, childType: string): boolean {
  return (parentType === "goal" && childType === "project") || (parentType === "project" && childType === "todo");
}

function invalidReason(r: Relation, from: Item | undefined, to: Item | undefined): string | null {
  if (r.rel_type !== PARENT_REL) return "unknown rel_type: " + r.rel_type;
  if (!from) return "parent item missing";
  if (!to) return "child item missing";
  if (r.from_id === r.to_id) return "self-loop";
  if (isLegalEdge(from.type, to.type)) return null;
  if (from.type === to.type) return `same-type nesting (${from.type} -> ${to.type})`;
  return `invalid edge ${from.type} -> ${to.type}`;
}

function uniqueTagName(name: string): Error {
  return new Error("UNIQUE constraint failed: tags.name (" + name + ")");
}

function compareListOrder(a: Item, b: Item): number {
  return (a.sort_order ?? NULL_SORT_ORDER) - (b.sort_order ?? NULL_SORT_ORDER) || compareText(a.created_at, b.created_at);
}

/**
 * Inserts by binary search; false (nothing inserted) when a row with an equal
 * key exists, since their order then depends on table positions.
 */
function insertSorted<T>(rows: T[], row: T, compare: (a: T, b: T) => number): boolean {
  let lo = 0;
  let hi = rows.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    const c = compare(rows[mid], row);
    if (c === 0) return false;
    if (c < 0) lo = mid + 1;
    else hi = mid;
  }
  rows.splice(lo, 0, row);
  return true;
}

function compareText(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

/** The code point just before `at`, whole even when it is a surrogate pair. */
function charBefore(text: string, at: number): string {
  const low = text.charCodeAt(at - 1);
  if (at >= 2 && low >= 0xdc00 && low <= 0xdfff) return text.slice(at - 2, at);
  return text[at - 1];
}
