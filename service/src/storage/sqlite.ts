// The embedded engine: one SQLite file in WAL mode through better-sqlite3.
// better-sqlite3 is synchronous and this process is its only writer, so
// transactions are serialised by a promise chain: while one runs (its awaits
// are those of our own code, never of I/O), no other statement reaches the
// connection and sees its uncommitted rows.

import Database from "better-sqlite3";
import type { Db, Poke, PokeListener, SqlValue, Tx } from "./db";
import { PokeFanout } from "./db";
import { migrate } from "./migrations";

export interface SqliteOptions {
  /** File name, or ":memory:". */
  file: string;
}

export async function openSqlite(options: SqliteOptions): Promise<Db> {
  const raw = new Database(options.file);
  raw.pragma("journal_mode = WAL");
  // NORMAL in WAL mode keeps every commit across a crash of the process; only
  // a power loss can take the last commits, never corrupt the file.
  raw.pragma("synchronous = NORMAL");
  raw.pragma("foreign_keys = ON");
  // A workspace's hot pages stay in memory (64 MiB at most).
  raw.pragma("cache_size = -65536");
  // Checkpoint the log after about 64 MiB instead of 4 MiB: pushes of 500
  // mutations took 0.71–0.78 of the time (two runs, alternating in one
  // process); the log is cut back to that size after each checkpoint.
  raw.pragma("wal_autocheckpoint = 16384");
  raw.pragma("journal_size_limit = 67108864");
  raw.pragma("busy_timeout = 5000");
  const db = new SqliteDb(raw);
  await migrate(db);
  return db;
}

class SqliteDb implements Db {
  readonly engine = "sqlite" as const;
  private statements = new Map<string, Database.Statement>();
  private queue: Promise<unknown> = Promise.resolve();
  private pokes = new PokeFanout();
  private closed = false;

  constructor(private raw: Database.Database) {}

  all<T>(sql: string, params: readonly SqlValue[] = []): Promise<T[]> {
    return this.serial(async () => this.allNow<T>(sql, params));
  }

  run(sql: string, params: readonly SqlValue[] = []): Promise<number> {
    return this.serial(async () => this.runNow(sql, params));
  }

  transaction<T>(work: (tx: Tx) => Promise<T>): Promise<T> {
    return this.serial(async () => {
      const pokes: Poke[] = [];
      const tx: Tx = {
        all: async <R>(sql: string, params: readonly SqlValue[] = []) => this.allNow<R>(sql, params),
        run: async (sql: string, params: readonly SqlValue[] = []) => this.runNow(sql, params),
        poke: (poke) => pokes.push(poke),
      };
      this.raw.exec("BEGIN IMMEDIATE");
      let result: T;
      try {
        result = await work(tx);
        this.raw.exec("COMMIT");
      } catch (error) {
        if (this.raw.inTransaction) this.raw.exec("ROLLBACK");
        throw error;
      }
      for (const poke of pokes) this.pokes.emit(poke);
      return result;
    });
  }

  onPoke(listener: PokeListener): () => void {
    return this.pokes.add(listener);
  }

  async close(): Promise<void> {
    await this.serial(async () => {
      if (this.closed) return;
      this.closed = true;
      this.raw.close();
    });
  }

  private serial<T>(work: () => Promise<T>): Promise<T> {
    const next = this.queue.then(() => {
      if (this.closed) throw new Error("the database is closed");
      return work();
    });
    this.queue = next.catch(() => undefined);
    return next;
  }

  private prepare(sql: string): Database.Statement {
    let statement = this.statements.get(sql);
    if (!statement) {
      statement = this.raw.prepare(sql);
      this.statements.set(sql, statement);
    }
    return statement;
  }

  private allNow<T>(sql: string, params: readonly SqlValue[]): T[] {
    const statement = this.prepare(sql);
    if (!statement.reader) {
      statement.run(...params);
      return [];
    }
    return statement.all(...params) as T[];
  }

  private runNow(sql: string, params: readonly SqlValue[]): number {
    const statement = this.prepare(sql);
    if (statement.reader) return statement.all(...params).length;
    return statement.run(...params).changes;
  }
}
