// Reads of planner data for the views, always through the command entry.

import { commandClient, onChange } from "../../store/instance";
import type { StoreChange } from "../../store/snapshot";
import type { Item, Relation, Tag } from "../../store/types";
import { parentsFor, type PlanData } from "./pageRows";

// One read of the plan is shared by the sidebar and the page until the data
// changes; every store change (local, remote or undo) drops it before the
// views hear of it and reload. The relations are read again only when a
// change touched them, so the indexes built over them (pageRows.ts) outlive
// writes to items.
let planRead: Promise<PlanData> | null = null;
let relationRead: Promise<Relation[]> | null = null;
let tagRead: Promise<TagIndex> | null = null;

function drop(change: StoreChange) {
  planRead = null;
  tagRead = null;
  if (change.tables.includes("relations")) relationRead = null;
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
      const relations = shared(
        () => relationRead,
        (p) => (relationRead = p),
        () => commandClient.listRelations(),
      );
      const [items, rels] = await Promise.all([commandClient.listItems(null, true), relations]);
      return { items, relations: rels };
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

/** The first parent of each item that is a project or goal, for meta lines. */
export function projectOf(data: PlanData): (id: string) => Item | undefined {
  const parentsOf = parentsFor(data);
  return (id) => parentsOf(id).find((p) => p.type === "project" || p.type === "goal");
}

export type { Relation };
