// What the panel shows of one item, read through the shared lookups.

import { commandClient, itemLookup, parentGraph } from "../../store/instance";
import type { Item, Tag } from "../../store/types";
import { projectProgress, type Progress } from "../lists/pageRows";
import { goalProgress } from "./plan";

export interface PanelData {
  item: Item;
  /** Related rows in the order the panel lists them, with their heading. */
  groups: { heading: string; rows: Item[] }[];
  progress: Progress;
  tags: Tag[];
}

/** Rows of the item's relations the panel lists: live ones, and archived ones of an archived item. */
function shown(ids: readonly string[] | undefined, items: Map<string, Item>, owner: Item): Item[] {
  const out: Item[] = [];
  for (const id of new Set(ids ?? [])) {
    const row = items.get(id);
    if (row && (!row.deleted || owner.deleted)) out.push(row);
  }
  return out;
}

/** The headed lists of related rows: a goal's projects, a project's goals and to-dos, a to-do's projects. */
export function relatedGroups(item: Item, parents: Item[], children: Item[]): { heading: string; rows: Item[] }[] {
  switch (item.type) {
    case "goal":
      return [{ heading: "Projects", rows: children.filter((c) => c.type === "project") }];
    case "project":
      return [
        { heading: "Goals", rows: parents.filter((p) => p.type === "goal") },
        { heading: "Related", rows: children.filter((c) => c.type === "todo") },
      ];
    case "todo":
      return [{ heading: "Projects", rows: parents.filter((p) => p.type === "project") }];
    default:
      return [{ heading: "Related", rows: [...parents, ...children] }];
  }
}

export async function loadPanel(id: string): Promise<PanelData | null> {
  const [items, graph] = await Promise.all([itemLookup(), parentGraph()]);
  const item = items.get(id);
  if (!item) return null;
  const parents = shown(graph.parentsOf.get(id), items, item);
  const children = shown(graph.childrenOf.get(id), items, item);
  const childrenOf = (cid: string) => (graph.childrenOf.get(cid) ?? []).map((c) => items.get(c)).filter((c): c is Item => c !== undefined);
  const progress =
    item.type === "project"
      ? projectProgress(item, childrenOf(id))
      : item.type === "goal"
        ? goalProgress(
            children.filter((c) => !c.deleted),
            childrenOf,
          )
        : { total: 0, done: 0 };
  const tags = await commandClient.getItemTags(id);
  return { item, groups: relatedGroups(item, parents, children), progress, tags };
}
