// Moves the older desktop database into the local store, once per installation.
// Loaded on demand by the start-up effect; the shell reads the old file.

import { inShell } from "../platform";
import { normalizeProperties } from "../store/model";
import type { ExportPayload, ImportMode, ImportReport } from "../store/snapshot";
import type { Chat, ChatMessage, Item, ItemTag, Relation, Tag } from "../store/types";

export const LEGACY_IMPORTED_KEY = "norla_legacy_imported";

const KEPT_TYPES = new Set(["goal", "project", "todo", "routine"]);

export interface LegacyCounts {
  items: number;
  tags: number;
  relations: number;
  chats: number;
}

export type LegacyMigrationResult = { imported: false } | { imported: true; report: ImportReport; counts: LegacyCounts };

type Loose<T> = { [K in keyof T]?: unknown } & Record<string, unknown>;
export interface LegacyPayload {
  items?: Loose<Item>[];
  tags?: Loose<Tag>[];
  item_tags?: Loose<ItemTag>[];
  relations?: Loose<Relation>[];
  chats?: Loose<Chat>[];
  chat_messages?: Loose<ChatMessage>[];
}

function parseObject(text: unknown): Record<string, unknown> {
  if (typeof text !== "string" || text === "") return {};
  try {
    const value: unknown = JSON.parse(text);
    return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

/** Turns the shell's reading of the old database into rows the store's import takes. */
export function normalizeLegacyPayload(p: LegacyPayload): ExportPayload {
  const items: Item[] = [];
  for (const raw of p.items ?? []) {
    const type = raw.type === "template" ? "routine" : raw.type;
    if (typeof type !== "string" || !KEPT_TYPES.has(type)) continue;
    const props = parseObject(raw.properties);
    if ((type === "routine" || type === "todo") && typeof props.template_id === "string" && !("routine_id" in props)) {
      props.routine_id = props.template_id;
      delete props.template_id;
    }
    items.push({
      ...(raw as unknown as Item),
      type,
      properties: JSON.stringify(normalizeProperties(type, props)),
      title: (raw.title ?? null) as string | null,
      deleted: Boolean(raw.deleted),
      deleted_at: (raw.deleted_at ?? null) as string | null,
      sort_order: (raw.sort_order ?? null) as number | null,
    });
  }
  const itemIds = new Set(items.map((i) => i.id));
  const tagIds = new Set((p.tags ?? []).map((t) => t.id));
  const chatIds = new Set((p.chats ?? []).map((c) => c.id));

  return {
    items,
    tags: (p.tags ?? []).map((t) => ({ ...(t as unknown as Tag), color: (t.color ?? null) as string | null })),
    item_tags: (p.item_tags ?? []).filter((l) => itemIds.has(l.item_id as string) && tagIds.has(l.tag_id)) as unknown as ItemTag[],
    relations: (p.relations ?? []).filter((r) => itemIds.has(r.from_id as string) && itemIds.has(r.to_id as string)) as unknown as Relation[],
    chats: (p.chats ?? []).map((c) => ({ ...(c as unknown as Chat), title: (c.title ?? null) as string | null })),
    chat_messages: (p.chat_messages ?? [])
      .filter((m) => chatIds.has(m.chat_id))
      .map((m) => ({ ...(m as unknown as ChatMessage), metadata: m.metadata === undefined || m.metadata === null || m.metadata === "" ? "{}" : (m.metadata as string) })),
  };
}

/** What the migration needs around it; the defaults are the running app's. */
export interface MigrationContext {
  inShell(): boolean;
  storage: Pick<Storage, "getItem" | "setItem">;
  runCommand<T = unknown>(name: string, args?: Record<string, unknown> | null): Promise<T>;
  store: {
    ready: Promise<unknown>;
    exportData(): ExportPayload;
    importData(payload: Partial<ExportPayload>, mode: string): ImportReport;
    flush(): Promise<unknown>;
  };
}

async function appContext(): Promise<MigrationContext> {
  const { localStore, runCommand } = await import("../store/instance");
  return { inShell, storage: localStorage, runCommand, store: localStore };
}

/**
 * Imports the old database when the shell has one and this installation has
 * not taken it in yet. The flag is written only once the import is saved, so
 * a failed run is tried again at the next start.
 */
export async function migrateLegacyIfNeeded(context?: MigrationContext): Promise<LegacyMigrationResult> {
  const c = context ?? (await appContext());
  if (!c.inShell()) return { imported: false };
  if (c.storage.getItem(LEGACY_IMPORTED_KEY) !== null) return { imported: false };

  const status = await c.runCommand<{ exists?: unknown } | null>("legacy_db_status");
  if (!status || status.exists !== true) return { imported: false };
  const legacy = await c.runCommand<LegacyPayload | null>("read_legacy_db");
  if (legacy === null || legacy === undefined) return { imported: false };

  const normalized = normalizeLegacyPayload(legacy);
  await c.store.ready;
  const current = c.store.exportData();
  // Replacing would purge rows made here or pulled from the service since, and
  // sync would then delete them everywhere: only an empty store is replaced.
  const held = Object.values(current).some((rows: unknown[]) => rows.length > 0);
  const mode: ImportMode = held ? "upsert" : "replace";
  const payload = held ? withoutStaleRows(normalized, current) : normalized;
  const report = c.store.importData(payload, mode);
  await c.store.flush();
  c.storage.setItem(LEGACY_IMPORTED_KEY, new Date().toISOString());
  try {
    await c.runCommand("mark_legacy_migrated");
  } catch {
    // The flag alone decides on this side; the marker file only mirrors it.
  }
  console.info("[norla] imported legacy norla.db", report);
  return {
    imported: true,
    report,
    counts: { items: normalized.items.length, tags: normalized.tags.length, relations: normalized.relations.length, chats: normalized.chats.length },
  };
}

/**
 * Leaves out old rows whose id the store already holds in a copy at least as
 * new, so an upsert never puts an older version over the user's later edit.
 */
function withoutStaleRows(legacy: ExportPayload, current: ExportPayload): ExportPayload {
  const newer = <R extends { id: string; updated_at?: string }>(held: readonly R[]) => {
    const at = new Map(held.map((r) => [r.id, r.updated_at ?? ""]));
    return (row: R) => {
      const mine = at.get(row.id);
      return mine === undefined || (row.updated_at ?? "") > mine;
    };
  };
  return {
    items: legacy.items.filter(newer(current.items)),
    tags: legacy.tags,
    item_tags: legacy.item_tags,
    relations: legacy.relations.filter(newer(current.relations)),
    chats: legacy.chats.filter(newer(current.chats)),
    chat_messages: legacy.chat_messages.filter(newer(current.chat_messages)),
  };
}
