// Which pulled changes apply, worked out before anything changes: a pulled
// change meets a pending local one for the same row and wins only with a
// later version; a row already equal is left alone; a change the store could
// not key is refused and reported, never stored.

import type { Moment, TableName, TableRows } from "./types";
import type { RemoteChange } from "./snapshot";
import { describeBadRow, isTableName, storableKey } from "./snapshot";
import { outboxKey } from "./persistence";
import { reportError } from "./errors";
import type { Tables } from "./tables";

/** The rows to set (null: to remove), by table and key. */
export type RemotePlan = Map<TableName, Map<string, TableRows[TableName] | null>>;

export function planRemote(changes: readonly RemoteChange[], tables: Tables, pendingAt: ReadonlyMap<string, Moment>): RemotePlan {
  for (const c of changes) if (!isTableName(c.table)) throw new Error("unknown table: " + c.table);
  const plan: RemotePlan = new Map();
  for (const change of changes) {
    const table = change.table as TableName;
    const keyOk = typeof change.key === "string" && change.key !== "";
    if (!keyOk || (change.row != null && storableKey(table, change.row) !== change.key)) {
      reportError("pulled change refused: " + describeBadRow(table, change.row ?? { id: change.key }), new Error("unusable key"));
      continue;
    }
    const localAt = pendingAt.get(outboxKey(table, change.key));
    if (localAt !== undefined) {
      // Links and messages carry no version: they never win over a pending change.
      const version = change.row != null && table !== "item_tags" && table !== "chat_messages" ? (change.row as { updated_at?: unknown }).updated_at : undefined;
      if (typeof version !== "string" || !(version > localAt)) continue;
    }
    let planned = plan.get(table);
    if (!planned) plan.set(table, (planned = new Map()));
    const current = planned.has(change.key) ? planned.get(change.key) : tables[table].get(change.key);
    if (change.row != null) {
      if (current !== undefined && current !== null && JSON.stringify(current) === JSON.stringify(change.row)) continue;
      planned.set(change.key, change.row as TableRows[TableName]);
    } else if (current !== undefined && current !== null) {
      planned.set(change.key, null);
    }
  }
  return plan;
}
