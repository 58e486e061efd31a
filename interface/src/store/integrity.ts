// Start-up clean-up: relations that break the hierarchy go, and properties
// are brought into their normal form, so every reader can trust both.

import type { StoreClient } from "./commands";
import { normalizeProperties, parseProperties } from "./model";
import type { Item, ItemTag, Relation } from "./types";
import type { UndoStore } from "./undo";
import { collectPurgeSet, purgeItems } from "./itemOps";
import { notifyError, toast } from "./errors";

type RunBatch = <T>(action: () => Promise<T>) => Promise<T>;

export async function sweepIntegrity(store: StoreClient, runBatch: RunBatch): Promise<void> {
  try {
    let repaired = 0;
    try {
      const { removed } = await runBatch(async () => store.cleanupInvalidRelations());
      if (removed.length > 0) {
        console.info(`[norla] integrity: removed ${removed.length} invalid relation(s)`);
        repaired += removed.length;
      }
    } catch (error) {
      console.error("[norla] integrity: relation cleanup failed:", error);
    }

    try {
      const items = await store.listItems(null, true);
      repaired += await runBatch(async () => {
        let count = 0;
        for (const item of items) {
          try {
            if (await repairProperties(store, item)) count += 1;
          } catch (error) {
            console.error(`[norla] integrity: normalize failed for ${item.id}:`, error);
          }
        }
        return count;
      });
    } catch (error) {
      console.error("[norla] integrity: property sweep failed:", error);
    }

    if (repaired > 0) {
      console.info(`[norla] integrity: repaired ${repaired} row(s)/edge(s)`);
      if (typeof window !== "undefined") window.dispatchEvent(new Event("norla:refresh"));
    }
  } catch (error) {
    console.error("[norla] integrity check failed:", error);
  }
}

async function repairProperties(store: StoreClient, item: Item): Promise<boolean> {
  const parsed = parseProperties(item);
  const blank = typeof item.properties !== "string" || item.properties.trim() === "";
  // Routines keep their own layout; only an empty text is filled in.
  const result = item.type === "routine" ? parsed : normalizeProperties(item.type, parsed);
  if (!blank && JSON.stringify(result) === JSON.stringify(parsed)) return false;
  await store.updateItem(item.id, null, JSON.stringify(result));
  return true;
}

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
    refresh();
    return [];
  }
  if (items.length > 0) undo.push({ type: "hard_delete_snapshot", items, relations: [...relations.values()], itemTags });
  const count = purged.length > 0 ? purged.length : ids.length;
  toast(`${count} item${count === 1 ? "" : "s"} deleted`);
  refresh();
  return purged;
}

function refresh(): void {
  if (typeof window !== "undefined") window.dispatchEvent(new Event("norla:refresh"));
}
