// Reading a workspace: pages of changes by sequence number, and the whole
// workspace at one sequence number. Each is one statement, so each reads one
// consistent state of the database.

import type { Queryable } from "../storage/db";
import { TABLES } from "./rows";
import type { TableName } from "./rows";

export interface RemoteChange {
  table: string;
  key: string;
  row?: unknown;
}

export interface PullPage {
  changes: RemoteChange[];
  nextSeq: number;
  hasMore: boolean;
}

export const DEFAULT_PULL_LIMIT = 1000;
export const MAX_PULL_LIMIT = 5000;

export async function pullChanges(db: Queryable, userId: string, since: number, limit: number): Promise<PullPage> {
  const rows = await db.all<{ tbl: string; row_key: string; row_json: string | null; seq: number }>(
    `SELECT tbl, row_key, row_json, seq FROM workspace_rows WHERE user_id = ? AND seq > ? ORDER BY seq LIMIT ?`,
    [userId, since, limit + 1],
  );
  const hasMore = rows.length > limit;
  const page = hasMore ? rows.slice(0, limit) : rows;
  const changes = page.map((r): RemoteChange => (r.row_json === null ? { table: r.tbl, key: r.row_key } : { table: r.tbl, key: r.row_key, row: JSON.parse(r.row_json) }));
  return { changes, nextSeq: page.length > 0 ? Number(page[page.length - 1].seq) : since, hasMore };
}

export type Snapshot = { serverSeq: number } & Record<TableName, unknown[]>;

export async function readSnapshot(db: Queryable, userId: string): Promise<Snapshot> {
  const rows = await db.all<{ tbl: string; row_json: string | null; seq: number }>(
    `SELECT tbl, row_json, seq FROM workspace_rows WHERE user_id = ? ORDER BY seq`,
    [userId],
  );
  const snapshot = { serverSeq: 0 } as Snapshot;
  for (const table of TABLES) snapshot[table] = [];
  for (const r of rows) {
    snapshot.serverSeq = Math.max(snapshot.serverSeq, Number(r.seq));
    if (r.row_json === null) continue;
    const list = snapshot[r.tbl as TableName];
    if (list) list.push(JSON.parse(r.row_json));
  }
  return snapshot;
}
