// Reads of planner data for the views, always through the command entry.

import { commandClient, onChange } from "../store/instance";
import type { Item, Relation, Tag } from "../store/types";
import type { PlanData } from "./pageRows";

// One read of the plan is shared by the sidebar and the page until the data
// changes; every store change (local, remote or undo) drops it before the
// views hear of it and reload.
let planRead: Promise<PlanData> | null = null;
let tagRead: Promise<TagIndex> | null = null;

function drop() {
  planRead = null;
  tagRead = null;
}
onChange(drop);

/** Forgets a failed read so the next caller tries again. */
function shared<T>(get: () => Promise<T> | null, set: (p: Promise<T> | null) => void, read: () => Promise<T>): Promise<T> {
  const existing = get();
  if (existing) return existing;
  const made = read();
  set(made);
  made.catch(() => {
    if (get() === made) set(null);
  });
  return made;
}

export function loadPlan(): Promise<PlanData> {
  return shared(
    () => planRead,
    (p) => (planRead = p),
    async () => {
      const [items, relations] = await Promise.all([commandClient.listItems(null, true), commandClient.listRelations()]);
      return { items, relations };
    },
  );
}

export function loadTagIndex(): Promise<TagIndex> {
  return shared(
    () => tagRead,
    (p) => (tagRead = p),
    readTagIndex,
  );
}

export interface TagIndex {
  tags: Tag[];
  /** Tag ids of each item, in the tags' store order. */
  byItem: Map<string, string[]>;
  /** Item ids of each tag, in link order. */
  byTag: Map<string, string[]>;
}

/** Every tag with the items carrying it: one read per tag, not per item. */
async function readTagIndex(): Promise<TagIndex> {
  const tags = await commandClient.listTags();
  const byItem = new Map<string, string[]>();
  const byTag = new Map<string, string[]>();
  for (const tag of tags) {
    let ids: string[];
    try {
      ids = await commandClient.getItemsByTag(tag.id);
    } catch {
      continue;
    }
    byTag.set(tag.id, ids);
    for (const id of ids) {
      const list = byItem.get(id);
      if (list) list.push(tag.id);
      else byItem.set(id, [tag.id]);
    }
  }
  return { tags, byItem, byTag };
}

/** The first parent of each item that is a project, for meta lines. */
export function projectOf(data: PlanData): Map<string, Item> {
  const byId = new Map(data.items.map((i) => [i.id, i]));
  const out = new Map<string, Item>();
  for (const rel of data.relations) {
    if (rel.rel_type !== "parent" || out.has(rel.to_id)) continue;
    const parent = byId.get(rel.from_id);
    if (parent && (parent.type === "project" || parent.type === "goal")) out.set(rel.to_id, parent);
  }
  return out;
}

export type { Relation };
