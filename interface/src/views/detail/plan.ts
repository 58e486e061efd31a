// Figures and texts of the goal and project section.

import { readProperties } from "../../store/model";
import type { Item } from "../../store/types";
import { projectProgress, type Progress } from "../lists/pageRows";

export type Visibility = "public" | "private";

export function visibilityOf(item: Pick<Item, "properties">): Visibility {
  return readProperties(item).visibility === "public" ? "public" : "private";
}

/** The value the setter writes: "public", or no key at all for private. */
export function visibilityValue(choice: Visibility): "public" | undefined {
  return choice === "public" ? "public" : undefined;
}

export function publicText(type: string): string {
  return "Shown read-only on your website" + (type === "goal" ? " together with its public projects" : "") + ". Tasks are never published.";
}

const finished = (item: Item) => {
  const status = readProperties(item).status;
  return status === "done" || status === "cancelled";
};

/**
 * A goal's figures over its live children: a to-do counts once; a project
 * counts its own to-dos, or itself when it has none.
 */
export function goalProgress(children: readonly Item[], childrenOf: (id: string) => readonly Item[]): Progress {
  let total = 0;
  let done = 0;
  for (const child of children) {
    if (child.deleted) continue;
    if (child.type === "todo") {
      total += 1;
      if (finished(child)) done += 1;
    } else if (child.type === "project") {
      const own = projectProgress(child, childrenOf(child.id));
      if (own.total > 0) {
        total += own.total;
        done += own.done;
      } else {
        total += 1;
        if (finished(child)) done += 1;
      }
    }
  }
  return { total, done };
}

export function percent(progress: Progress): number {
  return progress.total === 0 ? 0 : Math.round((progress.done / progress.total) * 100);
}
