// Undo and redo of user edits. Each action knows how to apply itself and
// yields the action that reverses what it just did.

import type { Item, ItemTag, Relation } from "./types";
import type { StoreClient } from "./commands";
import { archiveItem, linkParent, purgeItems, restoreItemCascade, unlinkParent, updateItemNormalized } from "./itemOps";
import { PARENT_REL } from "./types";
import { notifyError } from "./errors";

export interface HardDeleteSnapshot {
  type: "hard_delete_snapshot";
  items: Item[];
  relations: Relation[];
  itemTags: ItemTag[];
}

export type UndoAction =
  | { type: "update"; itemId: string; prevTitle?: string; prevProperties?: string }
  | { type: "soft_delete"; itemId: string }
  | { type: "soft_delete_cascade"; rootIds: string[]; ids: string[] }
  | { type: "restore_cascade"; rootIds: string[]; ids: string[] }
  | { type: "create"; itemId: string; itemType: string }
  | { type: "reorder"; positions: [string, number | null][] }
  | HardDeleteSnapshot
  | { type: "hard_delete_redo"; snapshot: HardDeleteSnapshot }
  | { type: "batch"; actions: UndoAction[] }
  // Tag links and parent edges are put back as whole sets: the item gets
  // exactly these tags, or exactly these parents, again.
  | { type: "tags"; itemId: string; tagIds: string[] }
  | { type: "parents"; itemId: string; parentIds: string[] };

export const UNDO_LIMIT = 50;

export class UndoStore {
  stack: UndoAction[] = [];
  redoStack: UndoAction[] = [];
  private chain: Promise<unknown> = Promise.resolve();

  constructor(private readonly store: StoreClient) {}

  push(action: UndoAction): void {
    this.stack = capped([...this.stack, action]);
    this.redoStack = [];
  }

  /** Undoes the latest action; false when there was none or it failed. */
  undo(): Promise<boolean> {
    return this.serial(() => this.step("undo"));
  }

  redo(): Promise<boolean> {
    return this.serial(() => this.step("redo"));
  }

  private serial(run: () => Promise<boolean>): Promise<boolean> {
    const next = this.chain.then(run, run);
    this.chain = next.catch(() => undefined);
    return next;
  }

  private async step(direction: "undo" | "redo"): Promise<boolean> {
    const from = direction === "undo" ? this.stack : this.redoStack;
    const action = from[from.length - 1];
    if (!action) return false;
    if (direction === "undo") this.stack = from.slice(0, -1);
    else this.redoStack = from.slice(0, -1);
    try {
      const reverse = await applyUndoAction(this.store, action);
      if (direction === "undo") this.redoStack = capped([...this.redoStack, reverse]);
      else this.stack = capped([...this.stack, reverse]);
      return true;
    } catch (error) {
      if (direction === "undo") this.stack = [...this.stack, action];
      else this.redoStack = [...this.redoStack, action];
      notifyError(direction === "undo" ? "Undo failed — nothing was changed" : "Redo failed — nothing was changed", error);
      return false;
    }
  }
}

/** Applies one action and returns the action that reverses it. */
export async function applyUndoAction(store: StoreClient, action: UndoAction): Promise<UndoAction> {
  switch (action.type) {
    case "update": {
      const item = await store.getItem(action.itemId);
      const reverse: UndoAction = { type: "update", itemId: action.itemId };
      if (action.prevTitle !== undefined) reverse.prevTitle = item.title ?? undefined;
      if (action.prevProperties !== undefined) reverse.prevProperties = item.properties;
      await updateItemNormalized(store, action.itemId, action.prevTitle ?? null, action.prevProperties ?? null);
      return reverse;
    }
    case "soft_delete": {
      await restoreItemCascade(store, action.itemId);
      const item = await store.getItem(action.itemId);
      return { type: "create", itemId: action.itemId, itemType: item.type };
    }
    case "soft_delete_cascade": {
      const roots = new Set(action.rootIds);
      for (const id of action.ids) if (!roots.has(id)) await ignore(store.restoreItem(id));
      for (const id of action.rootIds) await ignore(restoreItemCascade(store, id));
      return { type: "restore_cascade", rootIds: action.rootIds, ids: action.ids };
    }
    case "restore_cascade": {
      const archived: string[] = [];
      for (const id of action.rootIds) archived.push(...((await ignore(archiveItem(store, id))) ?? []));
      return { type: "soft_delete_cascade", rootIds: action.rootIds, ids: archived.length > 0 ? archived : action.ids };
    }
    case "reorder": {
      // Rows gone since are left out; the others take their old places back.
      const reverse: [string, number | null][] = [];
      const wanted: [string, number | null][] = [];
      for (const [id, position] of action.positions) {
        const item = await ignore(store.getItem(id));
        if (!item) continue;
        reverse.push([id, item.sort_order]);
        wanted.push([id, position]);
      }
      if (wanted.length === 0) throw new Error("none of the reordered items exists");
      await store.reorderItems(wanted);
      return { type: "reorder", positions: reverse };
    }
    case "hard_delete_snapshot": {
      await store.importData(
        { items: action.items, relations: action.relations, item_tags: action.itemTags, tags: [], chats: [], chat_messages: [] },
        "upsert",
      );
      return { type: "hard_delete_redo", snapshot: action };
    }
    case "hard_delete_redo": {
      await purgeItems(store, action.snapshot.items.map((i) => i.id));
      return action.snapshot;
    }
    case "create": {
      const archived = await archiveItem(store, action.itemId);
      return archived.length > 1
        ? { type: "soft_delete_cascade", rootIds: [action.itemId], ids: archived }
        : { type: "soft_delete", itemId: action.itemId };
    }
    case "batch": {
      const reverses: UndoAction[] = [];
      let failed = 0;
      for (const step of action.actions) {
        try {
          reverses.push(await applyUndoAction(store, step));
        } catch (error) {
          failed += 1;
          console.error("[norla] undo batch step failed:", error);
        }
      }
      if (failed > 0 && failed === action.actions.length) throw new Error(`all ${failed} undo steps failed`);
      if (failed > 0) notifyError(`Undo partially applied — ${failed} step${failed === 1 ? "" : "s"} failed`);
      return { type: "batch", actions: reverses };
    }
    case "tags": {
      const current = (await store.getItemTags(action.itemId)).map((t) => t.id);
      const wanted = new Set(action.tagIds);
      for (const id of current) if (!wanted.has(id)) await store.untagItem(action.itemId, id);
      // A tag deleted meanwhile is not made again; its link is skipped.
      const known = new Set((await store.listTags()).map((t) => t.id));
      for (const id of action.tagIds) if (!current.includes(id) && known.has(id)) await store.tagItem(action.itemId, id);
      return { type: "tags", itemId: action.itemId, tagIds: current };
    }
    case "parents": {
      const edges = (await store.getRelations(action.itemId)).filter((r) => r.rel_type === PARENT_REL && r.to_id === action.itemId);
      const current = [...new Set(edges.map((r) => r.from_id))];
      const wanted = new Set(action.parentIds);
      for (const edge of edges) if (!wanted.has(edge.from_id)) await unlinkParent(store, edge.id, edge);
      for (const id of action.parentIds) if (!current.includes(id)) await ignore(linkParent(store, id, action.itemId));
      return { type: "parents", itemId: action.itemId, parentIds: current };
    }
  }
}

function capped(list: UndoAction[]): UndoAction[] {
  return list.length > UNDO_LIMIT ? list.slice(list.length - UNDO_LIMIT) : list;
}

async function ignore<T>(work: T | Promise<T>): Promise<T | undefined> {
  try {
    return await work;
  } catch {
    return undefined;
  }
}
