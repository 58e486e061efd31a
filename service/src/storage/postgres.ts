// The engine for several service nodes: PostgreSQL through `pg`. Nodes
// share nothing but the database; a poke is a NOTIFY sent inside the
// committing transaction (so it is delivered exactly when the change is
// visible) and every node LISTENs for them on a connection of its own.

import pg from "pg";
import type { Db, Poke, PokeListener, SqlValue, Tx } from "./db";
import { PokeFanout, decodePoke, encodePoke } from "./db";
import { migrate } from "./migrations";

export interface PostgresOptions {
  connectionString: string;
  /** Connections of this node's pool. */
  max?: number;
}

const CHANNEL = "norla_poke";
/** Any one number all nodes agree on: held while a node migrates the schema. */
const MIGRATION_LOCK = 7_220_431;
/** Serialisation failures and deadlocks: the transaction is run again. */
const RETRYABLE = new Set(["40001", "40P01"]);
const ATTEMPTS = 5;

/** A poke to every user: sent after this node may have missed some. */
export const EVERYONE = "*";

export async function openPostgres(options: PostgresOptions): Promise<Db> {
  const types = {
    getTypeParser: ((oid: number, format?: string) =>
      // BIGINT arrives as a number: sequence numbers stay far below 2^53.
      oid === 20 ? (text: string) => Number(text) : pg.types.getTypeParser(oid, format as "text")) as typeof pg.types.getTypeParser,
  };
  const pool = new pg.Pool({ connectionString: options.connectionString, max: options.max ?? 10, types });
  pool.on("error", (error) => console.error("[service] idle database connection failed:", error.message));
  const db = new PostgresDb(pool, options.connectionString, types);
  try {
    const lock = await pool.connect();
    try {
      await lock.query(`SELECT pg_advisory_lock($1)`, [MIGRATION_LOCK]);
      await migrate(db);
    } finally {
      await lock.query(`SELECT pg_advisory_unlock($1)`, [MIGRATION_LOCK]).catch(() => undefined);
      lock.release();
    }
    await db.listen();
  } catch (error) {
    await db.close();
    throw error;
  }
  return db;
}

class PostgresDb implements Db {
  readonly engine = "postgres" as const;
  private pokes = new PokeFanout();
  private listener: pg.Client | null = null;
  private closed = false;
  private retry: NodeJS.Timeout | null = null;

  constructor(
    private pool: pg.Pool,
    private connectionString: string,
    private types: pg.CustomTypesConfig,
  ) {}

  async all<T>(sql: string, params: readonly SqlValue[] = []): Promise<T[]> {
    return (await this.pool.query(numbered(sql), params as SqlValue[])).rows as T[];
  }

  async run(sql: string, params: readonly SqlValue[] = []): Promise<number> {
    return (await this.pool.query(numbered(sql), params as SqlValue[])).rowCount ?? 0;
  }

  async transaction<T>(work: (tx: Tx) => Promise<T>): Promise<T> {
    for (let attempt = 1; ; attempt++) {
      const client = await this.pool.connect();
      // A connection lost mid-transaction fails the running query; without a
      // listener its error event would also end the process.
      const lost = (error: Error) => console.error("[service] database connection lost in a transaction:", error.message);
      client.on("error", lost);
      const pokes: Poke[] = [];
      const tx: Tx = {
        all: async <R>(sql: string, params: readonly SqlValue[] = []) => (await client.query(numbered(sql), params as SqlValue[])).rows as R[],
        run: async (sql: string, params: readonly SqlValue[] = []) => (await client.query(numbered(sql), params as SqlValue[])).rowCount ?? 0,
        poke: (poke) => pokes.push(poke),
      };
      let broken = false;
      try {
        await client.query("BEGIN");
        const result = await work(tx);
        for (const poke of pokes) await client.query(`SELECT pg_notify($1, $2)`, [CHANNEL, encodePoke(poke)]);
        await client.query("COMMIT");
        return result;
      } catch (error) {
        await client.query("ROLLBACK").catch(() => {
          broken = true;
        });
        const code = (error as { code?: string }).code;
        if (code && RETRYABLE.has(code) && attempt < ATTEMPTS) continue;
        throw error;
      } finally {
        client.off("error", lost);
        client.release(broken);
      }
    }
  }

  onPoke(listener: PokeListener): () => void {
    return this.pokes.add(listener);
  }

  /** Keeps one connection listening; after it is lost and made again, every stream is poked once. */
  async listen(): Promise<void> {
    const client = new pg.Client({ connectionString: this.connectionString, types: this.types });
    client.on("notification", (message) => {
      const poke = message.payload ? decodePoke(message.payload) : null;
      if (poke) this.pokes.emit(poke);
    });
    const lost = () => {
      if (this.listener !== client) return;
      this.listener = null;
      client.end().catch(() => undefined);
      this.reconnectLater(500);
    };
    client.on("error", lost);
    client.on("end", lost);
    await client.connect();
    await client.query(`LISTEN ${CHANNEL}`);
    this.listener = client;
  }

  async close(): Promise<void> {
    if (this.closed) return;
    this.closed = true;
    if (this.retry) clearTimeout(this.retry);
    const listener = this.listener;
    this.listener = null;
    await listener?.end().catch(() => undefined);
    await this.pool.end();
  }

  private reconnectLater(ms: number): void {
    if (this.closed || this.retry) return;
    this.retry = setTimeout(() => {
      this.retry = null;
      if (this.closed) return;
      this.listen().then(
        () => this.pokes.emit({ userId: EVERYONE, seq: 0 }),
        () => this.reconnectLater(Math.min(ms * 2, 10_000)),
      );
    }, ms);
    this.retry.unref();
  }
}

/** "?" placeholders as PostgreSQL's $1, $2, …; our SQL has no "?" inside literals. */
function numbered(sql: string): string {
  let n = 0;
  return sql.replace(/\?/g, () => "$" + ++n);
}
