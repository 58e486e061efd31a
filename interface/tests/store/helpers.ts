import { LocalStore } from "../../src/store/localStore";
import { MemoryPersistence } from "../../src/store/persistence";
import type { LoadResult } from "../../src/store/persistence";
import { orderLoaded } from "../../src/store/outbox";
import { createItemNormalized, linkParent } from "../../src/store/itemOps";
import type { StoreSnapshot } from "../../src/store/snapshot";
import type { Item } from "../../src/store/types";

export async function makeStore(initial?: StoreSnapshot): Promise<{ store: LocalStore; persistence: MemoryPersistence }> {
  const persistence = new MemoryPersistence(initial);
  const store = new LocalStore(persistence);
  await store.ready;
  await store.flush();
  persistence.saves = 0;
  return { store, persistence };
}

/** An abandoned goal over a project holding a done, a cancelled and an open to-do. */
export async function tree(store: LocalStore) {
  const goal = await createItemNormalized(store, "goal", "G", '{"status":"abandoned"}');
  const project = await createItemNormalized(store, "project", "P");
  const todos = [];
  for (const s of ["done", "cancelled", "todo"]) {
    const t = await createItemNormalized(store, "todo", s, JSON.stringify({ status: s }));
    await linkParent(store, project.id, t.id, "parent");
    todos.push(t);
  }
  await linkParent(store, goal.id, project.id, "parent");
  return { goal, project, todos };
}

/** Lets queued microtasks (saves, refresh events) run. */
export function settle(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

/** A goal → project → (live todo, archived todo) branch. */
export function branch(store: LocalStore) {
  const goal = store.createItem("goal", "Goal", '{"status":"active"}');
  const project = store.createItem("project", "Project", '{"status":"not_started"}');
  const live = store.createItem("todo", "Live", '{"status":"todo"}');
  const old = store.createItem("todo", "Old", '{"status":"todo"}');
  store.createRelation(goal.id, project.id, "parent");
  store.createRelation(project.id, live.id, "parent");
  store.createRelation(project.id, old.id, "parent");
  store.deleteItem(old.id);
  return { goal, project, live, old: store.getItem(old.id) };
}

/** Everything a failed command must leave as it was. */
export function stateOf(store: LocalStore) {
  return JSON.stringify({ ...store.db, outbox: store.db.outbox });
}

export function ids(items: Item[]): string[] {
  return items.map((i) => i.id);
}

/** An item row as stored, with fixed timestamps; `extra` overrides any field. */
export function itemRow(id: string, type: string, props: Record<string, unknown>, extra: Partial<Item> = {}): Item {
  return {
    id,
    type,
    title: id,
    properties: JSON.stringify(props),
    deleted: false,
    deleted_at: null,
    created_by: "user",
    created_at: "2024-01-01T00:00:00.000Z",
    updated_at: "2024-01-01T00:00:00.000Z",
    sort_order: null,
    ...extra,
  };
}

/**
 * A snapshot as text, its outbox as the store reads it: each upsert with the
 * row it pushes (stored upserts hold no row when the table has it).
 */
export function comparable(s: StoreSnapshot): string {
  const tables: Record<string, Map<string, unknown>> = {};
  const member = { items: s.items, relations: s.relations, tags: s.tags, item_tags: s.itemTags, chats: s.chats, chat_messages: s.chatMessages };
  for (const [name, rows] of Object.entries(member)) {
    tables[name] = new Map((rows as unknown as Record<string, unknown>[]).map((r) => [name === "item_tags" ? `${r.item_id}:${r.tag_id}` : (r.id as string), r]));
  }
  const outbox = s.outbox.map((m) => (m.op === "upsert" && m.row === undefined ? { id: m.id, table: m.table, op: m.op, key: m.key, row: tables[m.table].get(m.key), at: m.at } : m));
  return JSON.stringify({ ...s, outbox });
}

/** A localStorage stand-in for tests that run the store's loading paths. */
export class MemoryStorage {
  private map = new Map<string, string>();
  getItem(k: string) {
    return this.map.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.map.set(k, String(v));
  }
  removeItem(k: string) {
    this.map.delete(k);
  }
}

/** A load with its whole outbox in order, as the store comes to see it. */
export function settled(loaded: LoadResult | null): LoadResult | null {
  if (!loaded) return null;
  const { entries, order } = orderLoaded({ entries: loaded.snapshot.outbox, order: loaded.outboxOrder, upserts: loaded.lazyOutbox });
  return { ...loaded, snapshot: { ...loaded.snapshot, outbox: entries }, outboxOrder: order, lazyOutbox: undefined };
}
