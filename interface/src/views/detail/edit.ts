// The panel's writes. Each edit reads the item as stored, writes through the
// item operations, pushes the action that reverts it once the write stood,
// and on failure tells the user and reloads, so the panel shows what is
// really stored.

import { notifyError } from "../../store/errors";
import { updateItemNormalized } from "../../store/itemOps";
import { commandClient, runBatch, undoStore } from "../../store/instance";
import { parseProperties } from "../../store/model";
import type { Item, Properties } from "../../store/types";
import { refresh, refreshSoon } from "../frame/actions";

export const SAVE_FAILED = "Could not save the change";
export const STATUS_CHANGE = "norla:status-change";
export const PROJECT_STATUS_CONFIRM = "norla:project-status-confirm";

/** The properties with one key replaced; undefined removes it. */
export function withKey(props: Readonly<Properties>, key: string, value: unknown): Properties {
  const next: Properties = { ...props };
  if (value === undefined) delete next[key];
  else next[key] = value;
  return next;
}

/** Closing a project by hand goes through the question about its open to-dos. */
export function asksFirst(item: Pick<Item, "type">, key: string, value: unknown): boolean {
  return item.type === "project" && key === "status" && (value === "done" || value === "cancelled");
}

/** Runs a write; a failure is told to the user and the views reload what is stored. */
async function attempt(write: () => Promise<void>): Promise<boolean> {
  try {
    await write();
    return true;
  } catch (error) {
    notifyError(SAVE_FAILED, error);
    refresh();
    return false;
  }
}

/** Writes what `change` makes of the stored properties, with undo. */
export function editProperties(id: string, change: (props: Properties, item: Item) => Properties): Promise<boolean> {
  return attempt(async () => {
    const before = await commandClient.getItem(id);
    const next = change(parseProperties(before), before);
    await updateItemNormalized(commandClient, id, null, JSON.stringify(next));
    undoStore.push({ type: "update", itemId: id, prevProperties: before.properties });
    refresh();
  });
}

/**
 * The one setter of the simple fields. A status write runs as one batch,
 * announces the change, and lists reload half a second later.
 */
export async function setProperty(item: Pick<Item, "id" | "type">, key: string, value: unknown): Promise<boolean> {
  if (asksFirst(item, key, value)) {
    window.dispatchEvent(new CustomEvent(PROJECT_STATUS_CONFIRM, { detail: { projectId: item.id, targetStatus: value } }));
    return true;
  }
  if (key !== "status") return editProperties(item.id, (p) => withKey(p, key, value));
  return attempt(async () => {
    const before = await commandClient.getItem(item.id);
    await runBatch(() => updateItemNormalized(commandClient, item.id, null, JSON.stringify(withKey(parseProperties(before), key, value))));
    undoStore.push({ type: "update", itemId: item.id, prevProperties: before.properties });
    window.dispatchEvent(new CustomEvent(STATUS_CHANGE, { detail: { itemId: item.id, status: value } }));
    refreshSoon();
  });
}

/** Renames with undo; the previous title comes from the field's own record. */
export function writeTitle(id: string, title: string, previous: string): Promise<boolean> {
  return attempt(async () => {
    await updateItemNormalized(commandClient, id, title, null);
    undoStore.push({ type: "update", itemId: id, prevTitle: previous });
    refresh();
  });
}
