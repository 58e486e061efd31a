// The schema, as numbered migrations applied in order, each in one
// transaction with its number recorded. Only portable SQL: TEXT, BIGINT,
// primary and unique keys, plain indexes; moments are ISO-8601 UTC text and
// compare as text; JSON rows are stored as the text the device sent.

import type { Db } from "./db";

export const MIGRATIONS: ReadonlyArray<{ version: number; statements: readonly string[] }> = [
  {
    version: 1,
    statements: [
      // The one change counter of the whole service; see sync/push.ts for why it is taken last.
      `CREATE TABLE counters (name TEXT PRIMARY KEY, value BIGINT NOT NULL)`,
      `INSERT INTO counters (name, value) VALUES ('seq', 0)`,
      `CREATE TABLE users (
         id TEXT PRIMARY KEY,
         issuer TEXT NOT NULL,
         subject TEXT NOT NULL,
         email TEXT NOT NULL,
         name TEXT,
         created_at TEXT NOT NULL,
         -- The zone the user's devices last reported, for the service's own work on their days.
         time_zone TEXT,
         -- Written at the start of every push: the row lock orders one user's pushes.
         push_count BIGINT NOT NULL DEFAULT 0,
         UNIQUE (issuer, subject)
       )`,
      `CREATE TABLE sessions (
         id TEXT PRIMARY KEY,
         user_id TEXT NOT NULL REFERENCES users (id),
         token_hash TEXT NOT NULL UNIQUE,
         created_at TEXT NOT NULL,
         expires_at TEXT NOT NULL,
         revoked_at TEXT
       )`,
      `CREATE INDEX sessions_by_user ON sessions (user_id)`,
      `CREATE TABLE api_keys (
         id TEXT PRIMARY KEY,
         user_id TEXT NOT NULL REFERENCES users (id),
         name TEXT NOT NULL,
         prefix TEXT NOT NULL,
         key_hash TEXT NOT NULL UNIQUE,
         created_at TEXT NOT NULL,
         last_used_at TEXT,
         revoked_at TEXT
       )`,
      `CREATE INDEX api_keys_by_user ON api_keys (user_id)`,
      `CREATE TABLE auth_codes (
         code_hash TEXT PRIMARY KEY,
         user_id TEXT NOT NULL REFERENCES users (id),
         expires_at TEXT NOT NULL,
         used_at TEXT
       )`,
      `CREATE TABLE sign_in_states (
         state_hash TEXT PRIMARY KEY,
         data TEXT NOT NULL,
         expires_at TEXT NOT NULL
       )`,
      // The workspace: the current content of every row a user ever had, a
      // purged row as a tombstone (row_json NULL), each under the sequence
      // number of its last change.
      `CREATE TABLE workspace_rows (
         user_id TEXT NOT NULL REFERENCES users (id),
         tbl TEXT NOT NULL,
         row_key TEXT NOT NULL,
         row_json TEXT,
         changed_at TEXT NOT NULL,
         mutation_id TEXT NOT NULL,
         seq BIGINT NOT NULL,
         PRIMARY KEY (user_id, tbl, row_key)
       )`,
      `CREATE INDEX workspace_rows_by_seq ON workspace_rows (user_id, seq)`,
      // Every mutation id a user pushed and what became of it, so a replayed push answers the same.
      `CREATE TABLE mutation_outcomes (
         user_id TEXT NOT NULL REFERENCES users (id),
         mutation_id TEXT NOT NULL,
         outcome TEXT NOT NULL,
         reason TEXT,
         detail TEXT,
         recorded_at TEXT NOT NULL,
         PRIMARY KEY (user_id, mutation_id)
       )`,
    ],
  },
  {
    version: 2,
    statements: [`CREATE INDEX mutation_outcomes_by_time ON mutation_outcomes (recorded_at)`],
  },
  {
    version: 3,
    // The last of the user's days whose roll-over and routine spawn ran (see sync/daily.ts).
    statements: [`ALTER TABLE users ADD COLUMN last_turn_day TEXT`],
  },
  {
    version: 4,
    // Assistant runs in progress on any node, so a confirmation reaching another node finds its owner.
    statements: [
      `CREATE TABLE ai_runs (
         id TEXT PRIMARY KEY,
         user_id TEXT NOT NULL REFERENCES users (id),
         started_at TEXT NOT NULL
       )`,
      `CREATE INDEX ai_runs_by_time ON ai_runs (started_at)`,
    ],
  },
];

/** Brings the schema up to date. Engines that run several nodes hold a lock around it. */
export async function migrate(db: Db): Promise<void> {
  await db.run(`CREATE TABLE IF NOT EXISTS schema_migrations (version BIGINT PRIMARY KEY, applied_at TEXT NOT NULL)`);
  const done = new Set((await db.all<{ version: number }>(`SELECT version FROM schema_migrations`)).map((r) => Number(r.version)));
  const newest = MIGRATIONS[MIGRATIONS.length - 1].version;
  const beyond = [...done].filter((v) => v > newest);
  if (beyond.length > 0) {
    throw new Error(`the database has schema version ${Math.max(...beyond)}, newer than this service knows (${newest}); run a newer service`);
  }
  for (const migration of MIGRATIONS) {
    if (done.has(migration.version)) continue;
    await db.transaction(async (tx) => {
      for (const statement of migration.statements) await tx.run(statement);
      await tx.run(`INSERT INTO schema_migrations (version, applied_at) VALUES (?, ?)`, [migration.version, new Date().toISOString()]);
    });
  }
}
