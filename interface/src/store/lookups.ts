// Shared read caches for views: items by id and the parent graph. Built on
// first use through the command entry, dropped on every store change,
// whatever its source (local, remote or undo).

import type { Item, Relation } from "./types";
import { PARENT_REL } from "./types";
import type { ChangeSource } from "./changes";

type Run = <T = unknown>(name: string, args?: Record<string, unknown>) => Promise<T>;

export interface ParentGraph {
  parentsOf: Map<string, string[]>;
  childrenOf: Map<string, string[]>;
}

export function createLookups(run: Run, changes: ChangeSource) {
  let items: Promise<Map<string, Item>> | null = null;
  let graph: Promise<ParentGraph> | null = null;

  const drop = () => {
    items = null;
    graph = null;
  };
  changes.onChange(drop);

  // A failed build must not stay cached, or every later read would fail too.
  const cached = <T,>(get: () => Promise<T> | null, set: (p: Promise<T> | null) => void, build: () => Promise<T>): Promise<T> => {
    const existing = get();
    if (existing) return existing;
    const made = build();
    set(made);
    made.catch(() => {
      if (get() === made) set(null);
    });
    return made;
  };

  return {
    itemLookup: (): Promise<Map<string, Item>> =>
      cached(
        () => items,
        (p) => (items = p),
        async () => new Map((await run<Item[]>("list_items", { itemType: null, includeDeleted: true })).map((i) => [i.id, i])),
      ),
    parentGraph: (): Promise<ParentGraph> =>
      cached(
        () => graph,
        (p) => (graph = p),
        async () => {
          const parentsOf = new Map<string, string[]>();
          const childrenOf = new Map<string, string[]>();
          for (const r of await run<Relation[]>("list_relations")) {
            if (r.rel_type !== PARENT_REL) continue;
            parentsOf.set(r.to_id, [...(parentsOf.get(r.to_id) ?? []), r.from_id]);
            childrenOf.set(r.from_id, [...(childrenOf.get(r.from_id) ?? []), r.to_id]);
          }
          return { parentsOf, childrenOf };
        },
      ),
    drop,
  };
}
