// Permanent delete from the views, with undo.

import type { StoreClient } from "../../store/commands";
import type { Item, ItemTag, Relation } from "../../store/types";
import type { UndoStore } from "../../store/undo";
import { collectPurgeSet, purgeItems } from "../../store/itemOps";
import { notifyError, toast } from "../../store/errors";

/**
 * The views' permanent delete: reads what will go (for undo), purges, and
 * tells the user. Nothing is pushed when the purge fails.
 */
export async function purgeWithUndo(store: StoreClient, undo: UndoStore, ids: readonly string[]): Promise<string[]> {
  const items: Item[] = [];
  const relations = new Map<string, Relation>();
  const itemTags: ItemTag[] = [];
  const tagIds = new Set((await store.listTags()).map((t) => t.id));
  for (const id of await collectPurgeSet(store, ids)) {
    let item: Item;
    try {
      item = await store.getItem(id);
    } catch {
      continue;
    }
    items.push(item);
    for (const r of await store.getRelations(id)) relations.set(r.id, r);
    for (const tag of await store.getItemTags(id)) if (tagIds.has(tag.id)) itemTags.push({ item_id: id, tag_id: tag.id });
  }
  let purged: string[];
  try {
    purged = await purgeItems(store, ids);
  } catch (error) {
    notifyError("Delete failed — nothing was removed", error);
    return [];
  }
  if (items.length > 0) undo.push({ type: "hard_delete_snapshot", items, relations: [...relations.values()], itemTags });
  const count = purged.length > 0 ? purged.length : ids.length;
  toast(`${count} item${count === 1 ? "" : "s"} deleted`);
  return purged;
}
