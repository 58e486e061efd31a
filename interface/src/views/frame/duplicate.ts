// Duplicating rows: copies with " (copy)" titles, their tags, and for
// projects and goals their live children, placed right after the sources.

import { createItemNormalized, linkParent } from "../../store/itemOps";
import { commandClient, undoStore } from "../../store/instance";
import type { Item } from "../../store/types";
import type { UndoAction } from "../../store/undo";
import { nav } from "./navigation";

export function copyTitle(title: string | null): string {
  return (title && title.length > 0 ? title : "Untitled") + " (copy)";
}

/** Sources in list order: by position, none counting as 0. */
export function orderSources(items: readonly Item[]): Item[] {
  return [...items].sort((a, b) => (a.sort_order ?? 0) - (b.sort_order ?? 0));
}

/** Positions of the top-level copies: after the last source, 0.001 apart. */
export function copyPositions(sources: readonly Item[], count: number): number[] {
  const last = sources.length > 0 ? (sources[sources.length - 1].sort_order ?? 0) : 0;
  return Array.from({ length: count }, (_, i) => Number((last + 0.001 * (i + 1)).toFixed(6)));
}

async function tryGet(id: string): Promise<Item | null> {
  try {
    return await commandClient.getItem(id);
  } catch {
    return null;
  }
}

/** Copies one item (and, for containers, its live children) under the given parents. */
async function copyItem(source: Item, parents: readonly string[], undo: UndoAction[], keepPosition: boolean): Promise<Item | null> {
  let copy: Item;
  try {
    copy = await createItemNormalized(commandClient, source.type, copyTitle(source.title), source.properties);
  } catch {
    return null;
  }
  undo.push({ type: "create", itemId: copy.id, itemType: copy.type });
  for (const parent of parents) await linkParent(commandClient, parent, copy.id).catch(() => undefined);
  try {
    for (const tag of await commandClient.getItemTags(source.id)) await commandClient.tagItem(copy.id, tag.id).catch(() => undefined);
  } catch {
    // tags are a nicety; the copy stands without them
  }
  if (keepPosition && source.sort_order !== null) await commandClient.reorderItems([[copy.id, source.sort_order]]).catch(() => undefined);
  if (source.type === "project" || source.type === "goal") {
    const children: Item[] = [];
    for (const id of await commandClient.getChildren(source.id).catch(() => [] as string[])) {
      const child = await tryGet(id);
      if (child && !child.deleted) children.push(child);
    }
    for (const child of orderSources(children)) await copyItem(child, [copy.id], undo, true);
  }
  return copy;
}

/** Duplicates the rows; inside an open item the copies go under it. One undo action for all. */
export async function duplicateRows(ids: readonly string[]): Promise<string[]> {
  const s = nav();
  const underOpen = s.selectedItemId !== null && ids.some((id) => s.detailSubIds.includes(id)) ? s.selectedItemId : null;
  const sources: Item[] = [];
  for (const id of ids) {
    const item = await tryGet(id);
    if (item) sources.push(item);
  }
  const ordered = orderSources(sources);
  const undo: UndoAction[] = [];
  const copies: Item[] = [];
  for (const source of ordered) {
    const parents = underOpen ? [underOpen] : await commandClient.getParents(source.id).catch(() => [] as string[]);
    const copy = await copyItem(source, parents, undo, false);
    if (copy) copies.push(copy);
  }
  const positions = copyPositions(ordered, copies.length);
  if (copies.length > 0) await commandClient.reorderItems(copies.map((c, i) => [c.id, positions[i]] as const)).catch(() => undefined);
  if (undo.length === 1) undoStore.push(undo[0]);
  else if (undo.length > 1) undoStore.push({ type: "batch", actions: undo });
  window.dispatchEvent(new Event("norla:refresh"));
  const copyIds = copies.map((c) => c.id);
  if (copyIds.length > 0) nav().selectRange(copyIds);
  return copyIds;
}
