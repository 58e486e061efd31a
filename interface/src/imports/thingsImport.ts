// Reads Things 3 through the shell and writes the mapped rows into the store.

import type { ExportPayload, ImportReport } from "../store/snapshot";
import type { Item, Relation, Tag } from "../store/types";
import type { ThingsCounts, ThingsLibrary } from "./thingsMapping";
import { THINGS_ID_NAMESPACE } from "./thingsMapping";
import { uuidV5 } from "./uuidV5";

export interface ThingsRunner {
  runCommand<T = unknown>(name: string, args?: Record<string, unknown> | null): Promise<T>;
  runBatch<T>(action: () => Promise<T>): Promise<T>;
}

async function appRunner(): Promise<ThingsRunner> {
  const { runCommand, runBatch } = await import("../store/instance");
  return { runCommand, runBatch };
}

const NO_LIBRARY = "Things didn't return a library.";
const isObject = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null && !Array.isArray(value);
const finite = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : 0);

export async function scanThings(runner?: ThingsRunner): Promise<ThingsCounts> {
  const r = runner ?? (await appRunner());
  const result = await r.runCommand<unknown>("scan_things_library");
  if (!isObject(result)) throw new Error(NO_LIBRARY);
  return {
    areas: finite(result.areas),
    tags: finite(result.tags),
    projects: finite(result.projects),
    todos: finite(result.todos),
    completed: finite(result.completed),
  };
}

export async function readThings(includeCompleted: boolean, runner?: ThingsRunner): Promise<ThingsLibrary> {
  const r = runner ?? (await appRunner());
  const result = await r.runCommand<unknown>("read_things_library", { includeCompleted });
  if (!isObject(result)) throw new Error(NO_LIBRARY);
  return result as unknown as ThingsLibrary;
}

const OLDER_FORM = "things:";

/**
 * Clears what older imports left behind, drops parent links Things no longer
 * has, and upserts the payload, all in one batch so the views refresh once.
 */
export async function importThingsPayload(payload: ExportPayload, runner?: ThingsRunner): Promise<ImportReport> {
  const { runCommand, runBatch } = runner ?? (await appRunner());
  // The batch announces its changes with one "norla:refresh" when it closes.
  return runBatch(async () => {
    const items = await runCommand<Item[]>("list_items", { itemType: null, includeDeleted: true });
    const older = new Set(items.filter((i) => i.id.startsWith(OLDER_FORM)).map((i) => i.id));
    for (const r of await runCommand<Relation[]>("list_relations")) {
      if (r.rel_type !== "parent") continue;
      if (r.id.startsWith(OLDER_FORM) || (older.has(r.from_id) && !older.has(r.to_id))) {
        await runCommand("delete_relation", { id: r.id });
      }
    }
    if (older.size > 0) await runCommand("hard_delete_items", { ids: [...older] });
    for (const t of await runCommand<Tag[]>("list_tags")) {
      if (t.id.startsWith(OLDER_FORM)) await runCommand("delete_tag", { id: t.id });
    }

    // A to-do taken out of its project in Things loses its parent here too.
    const thingsIds = new Map<string, string>();
    for (const item of payload.items) {
      try {
        const id = (JSON.parse(item.properties) as { things_id?: unknown }).things_id;
        if (typeof id === "string") thingsIds.set(item.id, id);
      } catch {
        // not one of ours to judge
      }
    }
    const kept = new Set(payload.relations.map((r) => r.id));
    for (const r of await runCommand<Relation[]>("list_relations")) {
      if (r.rel_type !== "parent" || kept.has(r.id)) continue;
      const thingsId = thingsIds.get(r.to_id);
      if (thingsId !== undefined && r.id === uuidV5(THINGS_ID_NAMESPACE, "rel:" + thingsId)) {
        await runCommand("delete_relation", { id: r.id });
      }
    }

    return runCommand<ImportReport>("import_data", { payload, mode: "upsert" });
  });
}
