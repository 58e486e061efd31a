// "import_data" planned apart from the store: the six tables as they will
// be, the outbox records and the report, worked out before anything changes
// so that a refused import leaves the store exactly as it was.

import type { Chat, ChatMessage, Item, ItemTag, Relation, TableName, TableRows, Tag } from "./types";
import { newId, nowIso } from "./model";
import type { Change, ExportPayload, ImportMode, ImportReport } from "./snapshot";
import { TABLES, describeBadRow, rowKey, storableKey } from "./snapshot";
import { outboxKey } from "./persistence";
import type { Tables } from "./tables";


export interface ImportPlan {
  tables: { [T in TableName]: TableRows[T][] };
  /** Purges of old rows not imported again (mode "replace"), by outbox key. */
  purges: Map<string, Change>;
  /** Upserts in outbox order, by outbox key, each row once (its latest). */
  upserts: [string, Change][];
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

/**
 * A link is keyed by its two ids joined by ":", so ids holding ":" can give
 * two links one key: the second is refused, never stored in place of the first.
 */
export function linkKeyCollision(link: ItemTag): string {
  return `item_tag key collides with another link: item=${link.item_id} tag=${link.tag_id}`;
}

export function planImport(tables: Tables, payload: Partial<ExportPayload>, mode: ImportMode): ImportPlan {
  const now = nowIso();
  const list = <T,>(v: T[] | undefined): T[] => (Array.isArray(v) ? v : []);
  const start = <T extends TableName>(table: T): readonly TableRows[T][] => (mode === "replace" ? [] : tables[table].rows);

  const purges = new Map<string, Change>();
  if (mode === "replace") {
    for (const table of TABLES) {
      for (const row of tables[table].rows) {
        const key = rowKey(table, row);
        purges.set(outboxKey(table, key), { table, op: "purge", key, at: now });
      }
    }
  }
  // Upserts in the order made; a row upserted again leaves a hole where it was.
  const upserts: ([string, Change] | null)[] = [];
  const upsertAt = {} as Record<TableName, Map<string, number>>;
  for (const table of TABLES) upsertAt[table] = new Map();
  const upsert = (table: TableName, row: TableRows[TableName]) => {
    const key = rowKey(table, row);
    const earlier = upsertAt[table].get(key);
    if (earlier !== undefined) upserts[earlier] = null;
    upsertAt[table].set(key, upserts.length);
    upserts.push([outboxKey(table, key), { table, op: "upsert", key, at: now }]);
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
  // New ids given to rows (merge gives every row one; upsert maps a tag onto
  // the existing tag of its name); ids not in a map stay as they are.
  const itemMap = new Map<string, string>();
  const tagMap = new Map<string, string>();
  const chatMap = new Map<string, string>();
  const merge = mode === "merge";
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
    if (merge) tagMap.set(p.id, id);
    else if (tagMap.size > 0) tagMap.delete(p.id);
    tagByName.set(row.name, id);
  }

  for (const p of admitted("items", list(payload.items))) {
    const id = mode === "merge" ? newId() : p.id;
    const row: Item = { ...p, id };
    if (items.put(row) && mode === "upsert") updated.items += 1;
    else created.items += 1;
    upsert("items", row);
    if (merge) itemMap.set(p.id, id);
  }

  for (const p of admitted("chats", list(payload.chats))) {
    const id = mode === "merge" ? newId() : p.id;
    const row: Chat = { id, title: p.title ?? null, created_at: p.created_at, updated_at: p.updated_at };
    if (chats.put(row) && mode === "upsert") updated.chats += 1;
    else created.chats += 1;
    upsert("chats", row);
    if (merge) chatMap.set(p.id, id);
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
    const held = links.get(rowKey("item_tags", row));
    if (held && (held.item_id !== itemId || held.tag_id !== tagId)) {
      errors.push(linkKeyCollision(row));
      skipped += 1;
      continue;
    }
    if (held) continue;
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

  // An old row imported again gets its upsert only.
  if (purges.size > 0) {
    const work: Record<TableName, { has(key: string): boolean }> = { items, relations, tags, item_tags: links, chats, chat_messages: messages };
    for (const [k, m] of purges) if (work[m.table].has(m.key)) purges.delete(k);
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
    upserts: upserts.filter((u): u is [string, Change] => u !== null),
    created,
    updated,
    skipped,
    errors,
  };
}
