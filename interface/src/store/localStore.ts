// The planner's single owner of data: the store commands and the operations
// the sync engine uses, over six tables in memory, with an outbox of changes
// for sync, saves through a persistence back-end and change listeners. All
// work is synchronous on the in-memory tables; only load and save wait.
// Its parts: tables.ts (rows and keys), sortedViews.ts, search.ts,
// importPlan.ts, remote.ts (pulled changes), outbox.ts, saver.ts.

import type { Chat, ChatMessage, Item, ItemTag, Moment, Relation, TableName, TableRows, Tag } from "./types";
import { PARENT_REL } from "./types";
import { newId, nowIso } from "./model";
import type { Change, ExportPayload, ImportMode, ImportReport, Mutation, RemoteChange, StoreChange, StoreSnapshot, SyncState } from "./snapshot";
import { TABLES, emptySnapshot, rowKey, tableRows } from "./snapshot";
import type { LoadResult, Persistence, SaveBatch, StoredMutation, StoredRow } from "./persistence";
import { outboxKey, upgradeItem } from "./persistence";
import type { PendingChanges } from "./pending";
import { Saver } from "./saver";
import { planRemote } from "./remote";
import { keyedRows, makeTables } from "./tables";
import type { RowChange, Table, Tables } from "./tables";
import { ItemViews, compareText } from "./sortedViews";
import { GroupIndex } from "./groups";
import { searchItems } from "./search";
import { linkKeyCollision, planImport } from "./importPlan";
import { Outbox } from "./outbox";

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

const IMPORT_MODES: readonly string[] = ["merge", "upsert", "replace"];
const MAX_IMPORT_ERRORS = 20;
const collator = new Intl.Collator();
/**
 * Strict durability for every save, so that whatever `durable()` waits for
 * is flushed, in whichever order its caller awaited. Measured in WebKitGTK
 * (`npm run bench:webkit -- --acked --durable [--relaxed]`, 20,000 items): a
 * write until durable() resolves took 4.6–4.8 ms at the median with strict and
 * 4.6–6.3 ms without, on a loaded machine; strict costs nothing measurable.
 */
const STRICT_DURABILITY = true;
/**
 * A table with at least this many changed keys (and at least an eighth of
 * its rows) is saved whole: the changes would touch most of its chunk
 * records anyway, and writing them all needs no reads.
 */
const WHOLE_TABLE_CHANGES = 512;

export class LocalStore {
  readonly ready: Promise<void>;
  readonly listeners = new Set<ChangeListener>();

  private t: Tables = makeTables();
  private sync: SyncState;
  private outbox: Outbox;
  private views: ItemViews;
  /** Rows of the link tables grouped by the ids they join; see groups.ts. */
  private groups: Groups;

  private saver: Saver;
  /** Whether saves ask the database for strict durability (flushed to disk before they complete). */
  strictDurability = STRICT_DURABILITY;
  /** The source local commits are notified with; see `withSource`. */
  private source: StoreChange["source"] = "local";
  /**
   * Set when the stored state could not be read: the store then never writes
   * the sync record and removes only rows it holds itself, so what it could
   * not read survives for a later, successful start.
   */
  private loadFailed = false;
  /** Stored entries the load could not read (kept as they are in storage); 0 after a switch to another account. */
  unreadEntries = 0;

  constructor(
    readonly persistence: Persistence,
    deviceId?: string,
  ) {
    const empty = emptySnapshot(deviceId ?? newId());
    this.sync = empty.sync;
    this.saver = new Saver(
      persistence,
      (pending) => this.batchOf(pending),
      () => this.strictDurability,
    );
    this.outbox = new Outbox(
      this.t,
      (table, k) => this.dirty.outboxKey(table, k),
      () => this.persist(),
      (tables, count) => {
        this.unreadEntries += count;
        this.persistence.unreadIn?.(tables);
      },
    );
    this.views = new ItemViews(this.t.items);
    this.groups = makeGroups(this.t);
    this.ready = this.load();
  }

  /** A save is already queued for this microtask turn. */
  get flushQueued(): boolean {
    return this.saver.queued;
  }

  /** The whole state. Its arrays are the live tables: read them, never change them. */
  get db(): StoreSnapshot {
    return {
      version: 2,
      items: this.t.items.rows,
      relations: this.t.relations.rows,
      tags: this.t.tags.rows,
      itemTags: this.t.item_tags.rows,
      chats: this.t.chats.rows,
      chatMessages: this.t.chat_messages.rows,
      sync: this.sync,
      outbox: this.outbox.mutations(),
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
    return this.views.list(itemType ?? null, includeDeleted === true);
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
    return this.groups.children.get(itemId).map((r) => r.to_id);
  }

  getParents(itemId: string): string[] {
    return this.groups.parents.get(itemId).map((r) => r.from_id);
  }

  getRelations(itemId: string): Relation[] {
    return this.groups.relations.get(itemId).slice();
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
    const held = this.t.item_tags.get(rowKey("item_tags", link));
    if (held && held.item_id === itemId && held.tag_id === tagId) return;
    if (held) throw new Error(linkKeyCollision(link));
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
    const tags = this.t.tags.index;
    const found: { row: Tag; o: number }[] = [];
    for (const link of this.groups.linksOfItem.get(itemId)) {
      const entry = tags.get(link.tag_id);
      if (entry) found.push(entry);
    }
    // By name; tags of one name (which imports may bring) in table order.
    return found.sort((a, b) => collator.compare(a.row.name, b.row.name) || a.o - b.o).map((e) => e.row);
  }

  getItemsByTag(tagId: string): string[] {
    return this.groups.linksOfTag.get(tagId).map((l) => l.item_id);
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
    const links = this.groups.linksOfTag.get(id).slice();
    this.removeRows("tags", [id], now);
    this.removeRows("item_tags", links.map((l) => rowKey("item_tags", l)), now);
    this.commit("tags", "item_tags");
  }

  // ---- Search --------------------------------------------------------------

  searchItems(query: string | null, includeTerminal?: boolean | null): Item[] {
    return searchItems(this.views.newestFirst(), query, includeTerminal);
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
    return this.groups.messagesOfChat.get(chatId).slice().sort((a, b) => compareText(a.created_at, b.created_at));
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
    const messages = this.groups.messagesOfChat.get(id).slice();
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
    const plan = planImport(this.t, payload ?? {}, mode as ImportMode);

    // Outbox: untouched earlier entries, then purges (of rows not imported again), then upserts.
    this.outbox.appendAll(plan.purges);
    this.outbox.appendAll(plan.upserts);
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
    return this.outbox.mutations().slice();
  }

  ackOutbox(ids: readonly string[]): void {
    this.outbox.ack(ids);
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

  /**
   * Replaces the whole stored state, not only what this page holds: after a
   * load that could not read everything, what it could not read belongs to
   * the old account and is set aside for good, never mixed into the new one.
   */
  resetForNewAccount(): void {
    for (const table of TABLES) this.replaceTable(table, []);
    this.outbox.clear();
    this.sync = { deviceId: newId(), lastPulledSeq: 0 };
    this.dirty.markReset(this.loadFailed ? "all" : "unreadable");
    this.loadFailed = false;
    this.unreadEntries = 0;
    this.persist();
    this.notify("remote", [...TABLES]);
  }

  seedOutboxFromState(): number {
    const changes: [string, Change][] = [];
    const order: TableName[] = ["items", "tags", "relations", "item_tags", "chats", "chat_messages"];
    for (const table of order) {
      for (const row of this.t[table].rows) {
        const key = rowKey(table, row);
        if (this.outbox.has(table, key)) continue;
        const r = row as Partial<Item>;
        // A moment that is not text (an imported row's number) is dated now by the outbox.
        const at = table === "item_tags" ? nowIso() : (textOr(r.updated_at) ?? textOr(r.created_at) ?? nowIso());
        changes.push([outboxKey(table, key), { table, op: "upsert", key, at }]);
      }
    }
    this.outbox.appendAll(changes);
    if (changes.length > 0) this.persist();
    return changes.length;
  }

  applyRemote(changes: readonly RemoteChange[]): void {
    const next = planRemote(changes, this.t, this.outbox.pendingAt());
    const touched: TableName[] = [];
    for (const [table, planned] of next) {
      if (planned.size === 0) continue;
      // A row whose pending local change lost keeps that change's row to push.
      for (const [key] of planned) {
        const local = this.t[table].get(key);
        if (local !== undefined) this.outbox.keepLocalRow(table, key, local);
      }
      this.applyRows(table, planned as Map<string, TableRows[TableName] | null>);
      touched.push(table);
    }
    if (touched.length === 0) return;
    this.persist();
    this.notify("remote", touched);
  }

  replaceAll(snapshot: ServerSnapshot, serverSeq: number): void {
    for (const table of TABLES) {
      const rows = keyedRows(table, snapshot[table]);
      // Rows with a pending local change keep that change's row to push.
      const held = this.t[table];
      const next = new Map(rows.map((r) => [rowKey(table, r), r] as const));
      for (const m of this.outbox.mutations()) {
        if (m.table !== table || m.op !== "upsert") continue;
        const local = held.get(m.key);
        if (local !== undefined && next.get(m.key) !== local) this.outbox.keepLocalRow(table, m.key, local);
      }
      this.replaceTable(table, rows);
    }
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
    return this.saver.now();
  }

  /**
   * Like `flush`, for callers that answer someone once the change is stored
   * (the agent tools): resolves once every change made so far is on disk.
   */
  durable(): Promise<void> {
    return this.saver.now();
  }

  /** When saves began failing (ms since the epoch), or null while they succeed. */
  get savesFailingSince(): number | null {
    return this.saver.failingSince;
  }

  /** Calls the listener whenever saves begin or stop failing; returns a function that stops it. */
  onSaveTrouble(listener: () => void): () => void {
    return this.saver.watch(listener);
  }

  /**
   * Stops all saving for the rest of the page's life: another tab owns the
   * workspace now. Changes made afterwards stay in memory only, and `flush`
   * rejects while any are pending.
   */
  stopSaving(): void {
    this.saver.stop();
  }

  // ---- Recording, committing, saving ---------------------------------------

  private record(table: TableName, op: Mutation["op"], key: string, at: Moment): void {
    this.outbox.record(table, op, key, at);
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

  private persist(): void {
    this.saver.later();
  }

  private get dirty(): PendingChanges {
    return this.saver.pending;
  }

  /**
   * Every pending change, read from the tables as they are now. A table with
   * many changes is written whole, unless the stored state could not be read
   * (then only what this session changed may be touched).
   */
  private batchOf(pending: PendingChanges): SaveBatch {
    const batch: SaveBatch = { rows: {}, outbox: new Map(), meta: null };
    if (pending.reset > 0) batch.reset = pending.resetAside;
    const whole = this.loadFailed ? [] : TABLES.filter((t) => pending.count(t) >= WHOLE_TABLE_CHANGES && pending.count(t) * 8 >= this.t[t].rows.length);
    if (whole.length > 0) {
      batch.whole = {};
      for (const table of whole) batch.whole[table] = { rows: [], outbox: [] };
      for (const table of whole) {
        const rows = batch.whole[table]!.rows;
        for (const [k, e] of this.t[table].index) rows.push([k, { o: e.o, r: e.row }]);
      }
      for (const [k, e] of this.outbox.entries) batch.whole[e.m.table]?.outbox.push([k, { o: e.o, m: e.m }]);
    }
    for (const table of TABLES) {
      if (batch.whole?.[table]) continue;
      const keys = pending.rows[table];
      if (keys.size > 0) {
        const rows = new Map<string, StoredRow | null>();
        const index = this.t[table].index;
        for (const k of keys.keys()) {
          const e = index.get(k);
          rows.set(k, e ? { o: e.o, r: e.row } : null);
        }
        batch.rows[table] = rows;
      }
      for (const k of pending.outbox[table].keys()) {
        const e = this.outbox.entries.get(k);
        batch.outbox.set(k, e ? ({ o: e.o, m: e.m } satisfies StoredMutation) : null);
      }
    }
    if (pending.meta > 0 && !this.loadFailed) batch.meta = { version: 2, sync: { ...this.sync } };
    return batch;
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
      const rows = tableRows(snapshot, table) as unknown[];
      if (table === "items" && (loaded.maybeOld === undefined || loaded.maybeOld.size > 0)) {
        for (let i = 0; i < rows.length; i++) {
          if (loaded.maybeOld && !loaded.maybeOld.has(rows[i] as Item)) continue;
          const better = upgradeItem(rows[i] as Item);
          if (!better) continue;
          rows[i] = better;
          this.dirty.row("items", better.id);
          save = true;
        }
      }
      (this.t[table] as unknown as Table<unknown>).load(rows, order[table]);
      if (loaded.legacyCopy || loaded.renumbered?.tables.includes(table)) {
        for (const row of rows) this.dirty.row(table, rowKey(table, row));
        save = true;
      }
    }
    this.unreadEntries = loaded.unread ?? 0;
    // Rows a later version could read again from records set aside are stored again.
    for (const [table, key] of loaded.takenBack?.rows ?? []) this.dirty.row(table, key);
    for (const [table, key] of loaded.takenBack?.changes ?? []) this.dirty.outboxKey(table, outboxKey(table, key));
    if (loaded.takenBack) save = true;
    this.outbox.load({ entries: snapshot.outbox ?? [], order: loaded.outboxOrder, upserts: loaded.lazyOutbox });
    this.indexOutboxWhenIdle();
    this.views.drop();
    dropGroups(this.groups);
    if (save) this.persist();
  }

  /** Indexes a loaded outbox a few milliseconds at a time after start, unless a use comes first. */
  private indexOutboxWhenIdle(): void {
    const step = () => {
      if (!this.outbox.index(4)) setTimeout(step, 0);
    };
    setTimeout(step, 0);
  }

  private clearTables(): void {
    for (const table of TABLES) this.t[table].clear();
    this.outbox.load({ entries: [], order: [] });
    this.views.drop();
    dropGroups(this.groups);
    this.saver.reset();
  }

  // ---- Table plumbing ------------------------------------------------------

  /** Replaces rows with the same key or appends them, recording an upsert for each. */
  private putRows<T extends TableName>(table: T, rows: readonly TableRows[T][], at: Moment): void {
    if (rows.length === 0) return;
    const changes = new Map<string, TableRows[T] | null>();
    for (const row of rows) {
      const key = rowKey(table, row);
      changes.set(key, row);
      this.record(table, "upsert", key, at);
    }
    this.applyRows(table, changes);
  }

  private removeRows(table: TableName, keys: readonly string[], at: Moment): void {
    if (keys.length === 0) return;
    const changes = new Map<string, null>();
    for (const key of keys) {
      changes.set(key, null);
      this.record(table, "purge", key, at);
    }
    this.applyRows(table, changes);
  }

  /** Changes rows in place and brings the views built on them along. */
  private applyRows<T extends TableName>(table: T, changes: Map<string, TableRows[T] | null>): void {
    const applied = (this.t[table] as Table<TableRows[T]>).apply(changes);
    for (const c of applied) this.dirty.row(table, c.key);
    if (table === "items") this.views.changed(applied as unknown as RowChange<Item>[]);
    for (const group of groupsOn(this.groups, table)) group.changed(applied);
    this.outbox.stale();
  }

  /** Installs a whole new table; unchanged rows keep their stored record. */
  private replaceTable<T extends TableName>(table: T, rows: TableRows[T][]): void {
    const changed = (this.t[table] as Table<TableRows[T]>).replace(rows);
    // Many changes are saved by writing the table whole, so they need not be listed.
    if (!this.loadFailed && changed.length >= WHOLE_TABLE_CHANGES) this.dirty.markWhole(table);
    else for (const key of changed) this.dirty.row(table, key);
    if (table === "items") this.views.drop();
    for (const group of groupsOn(this.groups, table)) group.drop();
    this.outbox.stale();
  }

  /** The ids a cascade visits, children before their parent. */
  private cascade(ids: readonly string[], purge: boolean): string[] {
    const items = this.t.items.index;
    const seen = new Set<string>();
    const out: string[] = [];
    const visit = (id: string): void => {
      if (seen.has(id)) return;
      seen.add(id);
      const item = items.get(id)?.row;
      if (item && (purge || !item.deleted) && (item.type === "project" || item.type === "goal")) {
        for (const childId of this.getChildren(id)) {
          if (!purge && items.get(childId)?.row.deleted) continue;
          visit(childId);
        }
      }
      out.push(id);
    };
    for (const id of ids) visit(id);
    return out;
  }
}

// ---- Small helpers ---------------------------------------------------------

interface Groups {
  children: GroupIndex<Relation>;
  parents: GroupIndex<Relation>;
  relations: GroupIndex<Relation>;
  linksOfItem: GroupIndex<ItemTag>;
  linksOfTag: GroupIndex<ItemTag>;
  messagesOfChat: GroupIndex<ChatMessage>;
}

function makeGroups(t: Tables): Groups {
  const parentOnly = (r: Relation, end: string) => (r.rel_type === PARENT_REL ? [end] : []);
  const linkKey = (l: ItemTag) => rowKey("item_tags", l);
  return {
    children: new GroupIndex(t.relations, (r) => parentOnly(r, r.from_id), (r) => r.id),
    parents: new GroupIndex(t.relations, (r) => parentOnly(r, r.to_id), (r) => r.id),
    relations: new GroupIndex(t.relations, (r) => (r.from_id === r.to_id ? [r.from_id] : [r.from_id, r.to_id]), (r) => r.id),
    linksOfItem: new GroupIndex(t.item_tags, (l) => [l.item_id], linkKey),
    linksOfTag: new GroupIndex(t.item_tags, (l) => [l.tag_id], linkKey),
    messagesOfChat: new GroupIndex(t.chat_messages, (m) => [m.chat_id], (m) => m.id),
  };
}

/** The groups kept over one table. */
function groupsOn(groups: Groups, table: TableName): Maintained[] {
  if (table === "relations") return [groups.children, groups.parents, groups.relations] as unknown as Maintained[];
  if (table === "item_tags") return [groups.linksOfItem, groups.linksOfTag] as unknown as Maintained[];
  if (table === "chat_messages") return [groups.messagesOfChat] as unknown as Maintained[];
  return [];
}

/** What the store asks of a group index, whatever its rows. */
interface Maintained {
  changed(changes: readonly RowChange<unknown>[]): void;
  drop(): void;
}

function dropGroups(groups: Groups): void {
  for (const group of Object.values(groups)) group.drop();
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

function textOr(value: unknown): string | undefined {
  return typeof value === "string" && value !== "" ? value : undefined;
}

function uniqueTagName(name: string): Error {
  return new Error("UNIQUE constraint failed: tags.name (" + name + ")");
}
