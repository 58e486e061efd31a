// What a pushed row must look like to enter a workspace: the shapes of the
// six planner tables, keyed as the planner keys them. Checks are on shape
// only, never on content the planner itself tolerates (unreadable item
// properties, foreign item types, relations the integrity sweep removes).

import type { TableName } from "../../../interface/src/store/types";
import { TABLES, rowKey, storableKey } from "../../../interface/src/store/snapshot";

export { TABLES };
export type { TableName };

type FieldKind = "text" | "text?" | "bool" | "number?";

const FIELDS: Record<TableName, Record<string, FieldKind>> = {
  items: {
    id: "text",
    type: "text",
    title: "text?",
    properties: "text",
    deleted: "bool",
    deleted_at: "text?",
    created_by: "text",
    created_at: "text",
    updated_at: "text",
    sort_order: "number?",
  },
  relations: { id: "text", from_id: "text", to_id: "text", rel_type: "text", created_at: "text", updated_at: "text" },
  tags: { id: "text", name: "text", color: "text?", created_at: "text", updated_at: "text" },
  item_tags: { item_id: "text", tag_id: "text" },
  chats: { id: "text", title: "text?", created_at: "text", updated_at: "text" },
  chat_messages: { id: "text", chat_id: "text", role: "text", content: "text", metadata: "text?", created_at: "text" },
};

/** A row's JSON text may be at most this long: a chat message with a long reply fits many times over. */
export const MAX_ROW_BYTES = 1024 * 1024;

/** Why a row cannot be stored under `key`, or null when it can. */
export function rowProblem(table: TableName, key: string, row: unknown): string | null {
  if (typeof row !== "object" || row === null || Array.isArray(row)) return `${table} row must be a JSON object`;
  const record = row as Record<string, unknown>;
  for (const [field, kind] of Object.entries(FIELDS[table])) {
    const value = record[field];
    const ok =
      kind === "text"
        ? typeof value === "string"
        : kind === "text?"
          ? value === null || typeof value === "string"
          : kind === "bool"
            ? typeof value === "boolean"
            : value === null || (typeof value === "number" && Number.isFinite(value));
    if (!ok) return `${table}.${field} must be ${describeKind(kind)}, got ${describe(value)}`;
  }
  const own = storableKey(table, row);
  if (own === null) return `${table} row has an empty id`;
  if (own !== key) return `${table} row is keyed ${JSON.stringify(rowKey(table, row))}, not ${JSON.stringify(key)}`;
  return null;
}

function describeKind(kind: FieldKind): string {
  switch (kind) {
    case "text":
      return "text";
    case "text?":
      return "text or null";
    case "bool":
      return "true or false";
    case "number?":
      return "a number or null";
  }
}

function describe(value: unknown): string {
  if (value === undefined) return "nothing";
  if (value === null) return "null";
  if (Array.isArray(value)) return "a list";
  if (typeof value === "object") return "an object";
  return typeof value;
}

const MOMENT = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2})$/;

/** A change's moment as comparable UTC text with milliseconds, or null when it is not a moment. */
export function readMoment(value: unknown): string | null {
  if (typeof value !== "string" || !MOMENT.test(value)) return null;
  const time = Date.parse(value);
  return Number.isFinite(time) ? new Date(time).toISOString() : null;
}
