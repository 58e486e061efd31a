// The one place where store changes become what the page listens to. The
// store notifies every change with its source (local, remote, undo); from
// that alone this derives the "norla:refresh" window event the views reload
// on, so no module announces changes of its own.

import type { StoreChange } from "./snapshot";
import type { TableName } from "./types";

export const REFRESH_EVENT = "norla:refresh";

/** The planner's tables; chats and their messages have a page of their own and announce nothing. */
const PLANNER_TABLES: ReadonlySet<TableName> = new Set<TableName>(["items", "relations", "tags", "item_tags"]);

export interface ChangeSource {
  onChange(listener: (change: StoreChange) => void): () => void;
}

export interface Announcer {
  /**
   * Runs an action with announcements held back, so a view does not reload
   * half-way through a multi-step change. When the outermost batch ends, one
   * refresh follows if anything changed meanwhile, whoever changed it.
   */
  batch<T>(action: () => Promise<T>): Promise<T>;
  stop(): void;
}

function dispatchRefresh(): void {
  if (typeof window !== "undefined") window.dispatchEvent(new Event(REFRESH_EVENT));
}

/** Announces the source's planner changes as refresh events: one per microtask turn, none inside a batch. */
export function announceChanges(source: ChangeSource, dispatch: () => void = dispatchRefresh): Announcer {
  let open = 0;
  let held = false;
  let queued = false;

  const schedule = () => {
    if (queued) return;
    queued = true;
    queueMicrotask(() => {
      queued = false;
      dispatch();
    });
  };

  const stop = source.onChange((change) => {
    if (!change.tables.some((t) => PLANNER_TABLES.has(t))) return;
    if (open > 0) held = true;
    else schedule();
  });

  return {
    async batch<T>(action: () => Promise<T>): Promise<T> {
      open += 1;
      try {
        return await action();
      } finally {
        open -= 1;
        if (open === 0 && held) {
          held = false;
          schedule();
        }
      }
    },
    stop,
  };
}
