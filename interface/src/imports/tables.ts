// How each of the six tables is laid out as a CSV file and read back.

import type { Chat, ChatMessage, Item, ItemTag, Relation, Tag } from "../store/types";
import type { ExportPayload } from "../store/snapshot";
import type { CsvValue } from "./csv";

export type PayloadTable = keyof ExportPayload;

export interface TableLayout<T> {
  table: PayloadTable;
  file: string;
  columns: readonly string[];
  /** Older headers still read, each with its own reader. */
  olderColumns?: readonly (readonly string[])[];
  write(row: T): Record<string, CsvValue>;
  read(row: Record<string, string>): T;
}

const orNull = (text: string): string | null => (text === "" ? null : text);

function jsonObjectText(text: string): string {
  if (text === "") return "{}";
  try {
    const value: unknown = JSON.parse(text);
    return typeof value === "object" && value !== null && !Array.isArray(value) ? text : "{}";
  } catch {
    return "{}";
  }
}

function finiteOrNull(text: string): number | null {
  if (text === "") return null;
  const n = Number(text);
  return Number.isFinite(n) ? n : null;
}

const items: TableLayout<Item> = {
  table: "items",
  file: "items.csv",
  columns: ["id", "type", "title", "properties", "deleted", "deleted_at", "created_by", "created_at", "updated_at", "sort_order"],
  write: (r) => ({
    id: r.id,
    type: r.type,
    title: r.title,
    properties: r.properties,
    deleted: r.deleted ? "1" : "0",
    deleted_at: r.deleted_at,
    created_by: r.created_by,
    created_at: r.created_at,
    updated_at: r.updated_at,
    sort_order: r.sort_order === null || r.sort_order === undefined ? null : String(r.sort_order),
  }),
  read: (r) => ({
    id: r.id,
    type: r.type,
    title: orNull(r.title),
    properties: jsonObjectText(r.properties),
    deleted: r.deleted === "1" || r.deleted.toLowerCase() === "true",
    deleted_at: orNull(r.deleted_at),
    created_by: r.created_by === "" ? "user" : r.created_by,
    created_at: r.created_at,
    updated_at: r.updated_at,
    sort_order: finiteOrNull(r.sort_order),
  }),
};

const tags: TableLayout<Tag> = {
  table: "tags",
  file: "tags.csv",
  columns: ["id", "name", "color", "created_at", "updated_at"],
  olderColumns: [["id", "name", "created_at", "updated_at"]],
  write: (r) => ({ id: r.id, name: r.name, color: r.color, created_at: r.created_at, updated_at: r.updated_at }),
  // The older layout has no color column, so it reads as "" and becomes null.
  read: (r) => ({ id: r.id, name: r.name, color: orNull(r.color ?? ""), created_at: r.created_at, updated_at: r.updated_at }),
};

const itemTags: TableLayout<ItemTag> = {
  table: "item_tags",
  file: "item_tags.csv",
  columns: ["item_id", "tag_id"],
  write: (r) => ({ item_id: r.item_id, tag_id: r.tag_id }),
  read: (r) => ({ item_id: r.item_id, tag_id: r.tag_id }),
};

const relations: TableLayout<Relation> = {
  table: "relations",
  file: "relations.csv",
  columns: ["id", "from_id", "to_id", "rel_type", "created_at", "updated_at"],
  write: (r) => ({ ...r }),
  read: (r) => ({ id: r.id, from_id: r.from_id, to_id: r.to_id, rel_type: r.rel_type, created_at: r.created_at, updated_at: r.updated_at }),
};

const chats: TableLayout<Chat> = {
  table: "chats",
  file: "chats.csv",
  columns: ["id", "title", "created_at", "updated_at"],
  write: (r) => ({ id: r.id, title: r.title, created_at: r.created_at, updated_at: r.updated_at }),
  read: (r) => ({ id: r.id, title: orNull(r.title), created_at: r.created_at, updated_at: r.updated_at }),
};

const chatMessages: TableLayout<ChatMessage> = {
  table: "chat_messages",
  file: "chat_messages.csv",
  columns: ["id", "chat_id", "role", "content", "metadata", "created_at"],
  write: (r) => ({ id: r.id, chat_id: r.chat_id, role: r.role, content: r.content, metadata: r.metadata, created_at: r.created_at }),
  read: (r) => ({ id: r.id, chat_id: r.chat_id, role: r.role, content: r.content, metadata: orNull(r.metadata), created_at: r.created_at }),
};

/** The six layouts in archive order. */
export const TABLE_LAYOUTS = [items, tags, itemTags, relations, chats, chatMessages] as const;

export type AnyLayout = TableLayout<ExportPayload[PayloadTable][number]>;

export function layoutsInOrder(): readonly AnyLayout[] {
  return TABLE_LAYOUTS as unknown as readonly AnyLayout[];
}

export function sameColumns(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((c, i) => c === b[i]);
}

/** Whether a header is this table's, in the current or an older layout. */
export function headerMatches(layout: AnyLayout, header: readonly string[]): boolean {
  return sameColumns(layout.columns, header) || (layout.olderColumns ?? []).some((cols) => sameColumns(cols, header));
}

export function emptyPayload(): ExportPayload {
  return { items: [], tags: [], item_tags: [], relations: [], chats: [], chat_messages: [] };
}
