// Start-up clean-up: relations that break the hierarchy go, and properties
// are brought into their normal form, so every reader can trust both.

import type { StoreClient } from "./commands";
import { normalizeProperties, parseProperties } from "./model";
import type { Item } from "./types";

type RunBatch = <T>(action: () => Promise<T>) => Promise<T>;

export async function sweepIntegrity(store: StoreClient, runBatch: RunBatch): Promise<void> {
  try {
    // One batch for the whole sweep, so its repairs bring one refresh.
    await runBatch(() => sweep(store));
  } catch (error) {
    console.error("[norla] integrity check failed:", error);
  }
}

async function sweep(store: StoreClient): Promise<void> {
  let repaired = 0;
  try {
    const { removed } = await store.cleanupInvalidRelations();
    if (removed.length > 0) {
      console.info(`[norla] integrity: removed ${removed.length} invalid relation(s)`);
      repaired += removed.length;
    }
  } catch (error) {
    console.error("[norla] integrity: relation cleanup failed:", error);
  }

  try {
    const items = await store.listItems(null, true);
    for (const item of items) {
      try {
        if (await repairProperties(store, item)) repaired += 1;
      } catch (error) {
        console.error(`[norla] integrity: normalize failed for ${item.id}:`, error);
      }
    }
  } catch (error) {
    console.error("[norla] integrity: property sweep failed:", error);
  }

  if (repaired > 0) console.info(`[norla] integrity: repaired ${repaired} row(s)/edge(s)`);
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
