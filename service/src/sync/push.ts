// Applying pushed mutations to a workspace.
//
// The conflict rule: every stored row (and every tombstone of a purged row)
// remembers the moment of the change that wrote it and that change's id. A
// mutation wins when its moment is later, or equal with a greater id; else it
// is rejected as "stale". A moment in the future counts as now, so a device
// whose clock runs ahead cannot pin a row for good. Whenever a mutation is
// rejected and the service holds the row, the row is written again under a
// new sequence number, so the device that sent it pulls the service's row
// back: every device ends with the service's rows.
//
// The sequence rule: one counter for the whole service, advanced at the end
// of the pushing transaction, just before it commits. The counter's row lock
// is held until commit, so transactions take numbers in the order they
// commit: a pull that has seen number n has already seen every change
// committed with a lower one. A user's pushes are ordered by first writing
// the user's own row, so reads of the workspace inside a push are never
// stale.

import type { Queryable, Tx } from "../storage/db";
import type { TableName } from "./rows";
import { MAX_ROW_BYTES, TABLES, readMoment, rowProblem } from "./rows";

export interface Mutation {
  id: string;
  table: TableName;
  op: "upsert" | "purge";
  key: string;
  row?: unknown;
  at: string;
}

export interface Rejection {
  mutationId: string;
  reason: string;
  detail: string | null;
}

export interface PushResult {
  applied: string[];
  rejected: Rejection[];
  /** The counter after this push, or null when nothing changed. */
  seq: number | null;
  /** Set when `expectedSeq` was given and the workspace had moved past it: nothing was written. */
  moved?: boolean;
  /** Set when `stillWanted` said no: nothing was written. */
  dropped?: boolean;
}

export interface PushContext {
  userId: string;
  sessionId: string | null;
  deviceId: string | null;
  now: Date;
  /** Apply only if the workspace's last change still has this number. */
  expectedSeq?: number;
  /** Asked once the user's pushes are ordered; false: write nothing. */
  stillWanted?: (tx: Tx) => Promise<boolean>;
  /** The device's IANA zone, remembered for the service's own work on the user's days. */
  timeZone?: string | null;
}

export const MAX_PUSH_MUTATIONS = 500;

/** Rows written by one multi-row statement. */
const WRITE_CHUNK = 100;
/** Ids looked up by one statement. */
const READ_CHUNK = 200;

interface Stored {
  row_json: string | null;
  changed_at: string;
  mutation_id: string;
}

interface Outcome {
  outcome: "applied" | "rejected";
  reason: string | null;
  detail: string | null;
}

export async function applyPush(tx: Tx, ctx: PushContext, mutations: readonly Mutation[]): Promise<PushResult> {
  const { userId } = ctx;
  const zone = ctx.timeZone && isTimeZone(ctx.timeZone) ? ctx.timeZone : null;
  await tx.run(`UPDATE users SET push_count = push_count + 1, time_zone = COALESCE(?, time_zone) WHERE id = ?`, [zone, userId]);
  if (ctx.stillWanted && !(await ctx.stillWanted(tx))) return { applied: [], rejected: [], seq: null, dropped: true };
  if (ctx.expectedSeq !== undefined) {
    const [row] = await tx.all<{ seq: number | null }>(`SELECT MAX(seq) AS seq FROM workspace_rows WHERE user_id = ?`, [userId]);
    if (Number(row?.seq ?? 0) !== ctx.expectedSeq) return { applied: [], rejected: [], seq: null, moved: true };
  }
  const known = await knownOutcomes(tx, userId, [...new Set(mutations.map((m) => m.id))]);
  const state = await currentRows(tx, userId, mutations.filter((m) => !known.has(m.id)));
  const now = ctx.now.toISOString();

  const outcomes = new Map<string, Outcome>();
  const dirty = new Set<string>();
  const result: PushResult = { applied: [], rejected: [], seq: null };
  const answer = (id: string, o: Outcome) => {
    if (o.outcome === "applied") result.applied.push(id);
    else result.rejected.push({ mutationId: id, reason: o.reason ?? "rejected", detail: o.detail });
  };

  for (const m of mutations) {
    const before = known.get(m.id) ?? outcomes.get(m.id);
    if (before) {
      answer(m.id, before);
      continue;
    }
    const slot = slotOf(m.table, m.key);
    const stored = state.get(slot);
    const rowJson = m.op === "upsert" && m.row != null ? JSON.stringify(m.row) : null;
    const o = decide(m, rowJson, stored, now);
    outcomes.set(m.id, o);
    answer(m.id, o);
    if (o.outcome === "applied") {
      state.set(slot, {
        row_json: rowJson,
        changed_at: momentOf(m, now),
        mutation_id: m.id,
      });
      dirty.add(slot);
    } else if (stored) {
      dirty.add(slot);
    }
  }

  if (dirty.size > 0) {
    const [{ value }] = await tx.all<{ value: number }>(`UPDATE counters SET value = value + ? WHERE name = 'seq' RETURNING value`, [dirty.size]);
    const last = Number(value);
    let seq = last - dirty.size;
    const writes: Array<[string, Stored, number]> = [];
    for (const slot of dirty) writes.push([slot, state.get(slot)!, ++seq]);
    for (let i = 0; i < writes.length; i += WRITE_CHUNK) await writeRows(tx, userId, writes.slice(i, i + WRITE_CHUNK));
    result.seq = last;
    tx.poke({ userId, seq: last, sessionId: ctx.sessionId, deviceId: ctx.deviceId });
  }
  await recordOutcomes(tx, userId, outcomes, now);
  return result;
}

function decide(m: Mutation, rowJson: string | null, stored: Stored | undefined, now: string): Outcome {
  const problem = mutationProblem(m, rowJson);
  if (problem) return { outcome: "rejected", reason: "invalid", detail: problem };
  if (stored) {
    const at = momentOf(m, now);
    const wins = at > stored.changed_at || (at === stored.changed_at && m.id > stored.mutation_id);
    if (!wins) {
      return { outcome: "rejected", reason: "stale", detail: `a later change of this row (${stored.changed_at}) is on the service` };
    }
  }
  return { outcome: "applied", reason: null, detail: null };
}

function mutationProblem(m: Mutation, rowJson: string | null): string | null {
  if (readMoment(m.at) === null) return `"at" must be an ISO-8601 moment, got ${JSON.stringify(m.at)}`;
  if (m.key === "") return "the key is empty";
  if (m.op === "purge") return null;
  if (m.row === undefined || m.row === null) return "an upsert must carry its row";
  const problem = rowProblem(m.table, m.key, m.row);
  if (problem) return problem;
  if (rowJson !== null && Buffer.byteLength(rowJson) > MAX_ROW_BYTES) return `the row is larger than ${MAX_ROW_BYTES} bytes`;
  return null;
}

function momentOf(m: Mutation, now: string): string {
  const at = readMoment(m.at) ?? now;
  return at > now ? now : at;
}

/** One text per (table, key); a table name never holds the separator. */
function slotOf(table: string, key: string): string {
  return table + "\u0000" + key;
}

function splitSlot(slot: string): [string, string] {
  const at = slot.indexOf("\u0000");
  return [slot.slice(0, at), slot.slice(at + 1)];
}

async function knownOutcomes(tx: Tx, userId: string, ids: readonly string[]): Promise<Map<string, Outcome>> {
  const known = new Map<string, Outcome>();
  for (let i = 0; i < ids.length; i += READ_CHUNK) {
    const chunk = ids.slice(i, i + READ_CHUNK);
    const rows = await tx.all<{ mutation_id: string } & Outcome>(
      `SELECT mutation_id, outcome, reason, detail FROM mutation_outcomes WHERE user_id = ? AND mutation_id IN (${marks(chunk.length)})`,
      [userId, ...chunk],
    );
    for (const r of rows) known.set(r.mutation_id, { outcome: r.outcome, reason: r.reason, detail: r.detail });
  }
  return known;
}

async function currentRows(tx: Tx, userId: string, mutations: readonly Mutation[]): Promise<Map<string, Stored>> {
  const state = new Map<string, Stored>();
  for (const table of TABLES) {
    const keys = [...new Set(mutations.filter((m) => m.table === table).map((m) => m.key))];
    for (let i = 0; i < keys.length; i += READ_CHUNK) {
      const chunk = keys.slice(i, i + READ_CHUNK);
      const rows = await tx.all<{ row_key: string } & Stored>(
        `SELECT row_key, row_json, changed_at, mutation_id FROM workspace_rows WHERE user_id = ? AND tbl = ? AND row_key IN (${marks(chunk.length)})`,
        [userId, table, ...chunk],
      );
      for (const r of rows) state.set(slotOf(table, r.row_key), { row_json: r.row_json, changed_at: r.changed_at, mutation_id: r.mutation_id });
    }
  }
  return state;
}

async function writeRows(tx: Tx, userId: string, writes: ReadonlyArray<[string, Stored, number]>): Promise<void> {
  const params: Array<string | number | null> = [];
  for (const [slot, s, seq] of writes) {
    const [table, key] = splitSlot(slot);
    params.push(userId, table, key, s.row_json, s.changed_at, s.mutation_id, seq);
  }
  await tx.run(
    `INSERT INTO workspace_rows (user_id, tbl, row_key, row_json, changed_at, mutation_id, seq)
     VALUES ${Array.from({ length: writes.length }, () => "(?, ?, ?, ?, ?, ?, ?)").join(", ")}
     ON CONFLICT (user_id, tbl, row_key) DO UPDATE SET
       row_json = excluded.row_json, changed_at = excluded.changed_at, mutation_id = excluded.mutation_id, seq = excluded.seq`,
    params,
  );
}

async function recordOutcomes(tx: Tx, userId: string, outcomes: Map<string, Outcome>, now: string): Promise<void> {
  const entries = [...outcomes];
  for (let i = 0; i < entries.length; i += WRITE_CHUNK) {
    const chunk = entries.slice(i, i + WRITE_CHUNK);
    const params: Array<string | null> = [];
    for (const [id, o] of chunk) params.push(userId, id, o.outcome, o.reason, o.detail, now);
    await tx.run(
      `INSERT INTO mutation_outcomes (user_id, mutation_id, outcome, reason, detail, recorded_at)
       VALUES ${Array.from({ length: chunk.length }, () => "(?, ?, ?, ?, ?, ?)").join(", ")}`,
      params,
    );
  }
}

/** Outcomes are kept this long: a device that replays an older push gets its mutations judged again, which stores nothing twice. */
export const OUTCOME_DAYS = 30;

export async function pruneOutcomes(db: Queryable, now: Date): Promise<number> {
  return db.run(`DELETE FROM mutation_outcomes WHERE recorded_at < ?`, [new Date(now.getTime() - OUTCOME_DAYS * 86_400_000).toISOString()]);
}

export function isTimeZone(zone: string): boolean {
  try {
    new Intl.DateTimeFormat("en", { timeZone: zone });
    return true;
  } catch {
    return false;
  }
}

function marks(n: number): string {
  return Array.from({ length: n }, () => "?").join(", ");
}
