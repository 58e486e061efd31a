// The store's whole state and the records that describe changes to it.

import type { Chat, ChatMessage, Item, ItemTag, Moment, Relation, TableName, TableRows, Tag } from "./types";
import { itemTagKey, newId } from "./model";

export const TABLES: readonly TableName[] = ["items", "relations", "tags", "item_tags", "chats", "chat_messages"];

export interface SyncState {
  deviceId: string;
  lastPulledSeq: number;
  ownerUserId?: string;
  bootstrapped?: boolean;
}

export type MutationOp = "upsert" | "purge";

export interface Mutation {
  id: string;
  table: TableName;
  op: MutationOp;
  key: string;
  row?: TableRows[TableName];
  at: Moment;
}

/** A change to record in the outbox, before it has an id and a place. */
export type Change = Pick<Mutation, "table" | "op" | "key" | "at">;

export interface StoreSnapshot {
  version: 2;
  items: Item[];
  relations: Relation[];
  tags: Tag[];
  itemTags: ItemTag[];
  chats: Chat[];
  chatMessages: ChatMessage[];
  sync: SyncState;
  outbox: Mutation[];
}

/**
 * What listeners hear after every change: the tables touched, and where the
 * change came from ("local" for commands, "remote" for the service or a
 * whole new state, "undo" for the undo stack's commands).
 */
export interface StoreChange {
  source: "local" | "remote" | "undo";
  tables: TableName[];
}

/** One pulled change: a row's new content, or its removal when `row` is absent. */
export interface RemoteChange {
  table: string;
  key: string;
  row?: unknown;
}

/** The export payload: every table under its stored name, keys in this order. */
export interface ExportPayload {
  items: Item[];
  tags: Tag[];
  item_tags: ItemTag[];
  relations: Relation[];
  chats: Chat[];
  chat_messages: ChatMessage[];
}

export type ImportMode = "merge" | "upsert" | "replace";

export interface ImportReport {
  mode: ImportMode;
  created: { items: number; tags: number; relations: number; item_tags: number; chats: number; chat_messages: number };
  updated: { items: number; tags: number; chats: number };
  skipped: number;
  errors: string[];
}

/** Snapshot member that holds a table. */
export const SNAPSHOT_MEMBER = {
  items: "items",
  relations: "relations",
  tags: "tags",
  item_tags: "itemTags",
  chats: "chats",
  chat_messages: "chatMessages",
} as const satisfies Record<TableName, keyof StoreSnapshot>;

export function isTableName(name: unknown): name is TableName {
  return typeof name === "string" && (TABLES as readonly string[]).includes(name);
}

/** The key a row is stored and synchronised under. */
export function rowKey(table: TableName, row: unknown): string {
  if (table === "item_tags") return itemTagKey(row as ItemTag);
  return (row as { id: string }).id;
}

/**
 * The key of a row that can be stored, or null: a row must be an object whose
 * id (for `item_tags` both ids) is non-empty text. Anything else would make
 * IndexedDB refuse every save that carries it.
 */
export function storableKey(table: TableName, row: unknown): string | null {
  if (typeof row !== "object" || row === null || Array.isArray(row)) return null;
  if (table === "item_tags") {
    const { item_id, tag_id } = row as Partial<ItemTag>;
    return isIdText(item_id) && isIdText(tag_id) ? itemTagKey({ item_id, tag_id }) : null;
  }
  const id = (row as { id?: unknown }).id;
  return isIdText(id) ? id : null;
}

function isIdText(value: unknown): value is string {
  return typeof value === "string" && value !== "";
}

/** Where a refused row is reported: the table and what its key was. */
export function describeBadRow(table: TableName, row: unknown): string {
  let shown: string;
  try {
    const r = row as Record<string, unknown> | null;
    const key = table === "item_tags" ? { item_id: r?.item_id, tag_id: r?.tag_id } : r?.id;
    shown = JSON.stringify(key) ?? "undefined";
  } catch {
    shown = "?";
  }
  if (shown.length > 80) shown = shown.slice(0, 77) + "...";
  return `${table} row without a usable key (${shown}) skipped`;
}

export function emptySnapshot(deviceId: string = newId()): StoreSnapshot {
  return {
    version: 2,
    items: [],
    relations: [],
    tags: [],
    itemTags: [],
    chats: [],
    chatMessages: [],
    sync: { deviceId, lastPulledSeq: 0 },
    outbox: [],
  };
}

export function tableRows<T extends TableName>(snapshot: StoreSnapshot, table: T): TableRows[T][] {
  return snapshot[SNAPSHOT_MEMBER[table]] as unknown as TableRows[T][];
}
