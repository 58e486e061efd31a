// Moving to-dos to a project or projects to a goal.

import { linkParent, unlinkParent } from "../../store/itemOps";
import { commandClient, runBatch } from "../../store/instance";
import type { UndoAction } from "../../store/undo";
import type { Item } from "../../store/types";
import { toast } from "../../store/errors";
import { nav } from "../frame/navigation";
import { plural, pushAll } from "../frame/actions";

export const MIXED_MOVE = "Move supports todos (→ project) or projects (→ goal)";

/** The type of target the items can move under, or null for a mix. */
export function moveTargetType(items: readonly Pick<Item, "type">[]): "project" | "goal" | null {
  if (items.length === 0) return null;
  if (items.every((i) => i.type === "todo")) return "project";
  if (items.every((i) => i.type === "project")) return "goal";
  return null;
}

/** "Title" for one item, count + " items" for several. */
export function moveSource(items: readonly Pick<Item, "title">[]): string {
  return items.length === 1 ? items[0].title || "Untitled" : `${items.length} items`;
}

/** Replaces each item's parents by the target; a null target only removes them. */
export async function moveItems(ids: readonly string[], targetId: string | null): Promise<number> {
  let moved = 0;
  const undo: UndoAction[] = [];
  // One refresh at the end, not one per relation written.
  await runBatch(async () => {
    for (const id of ids) {
      try {
        const edges = (await commandClient.getRelations(id)).filter((rel) => rel.rel_type === "parent" && rel.to_id === id);
        undo.push({ type: "parents", itemId: id, parentIds: [...new Set(edges.map((rel) => rel.from_id))] });
        for (const rel of edges) await unlinkParent(commandClient, rel.id, rel);
        if (targetId) await linkParent(commandClient, targetId, id);
        moved += 1;
      } catch (error) {
        console.error("[norla] move failed for " + id + ":", error);
      }
    }
  });
  pushAll(undo);
  nav().clearSelection();
  toast(`${plural(moved, "item")} moved`);
  window.dispatchEvent(new Event("norla:refresh"));
  return moved;
}
