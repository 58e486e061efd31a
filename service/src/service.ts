// Starting and stopping one service node: open the database, make the
// local sign-in secret when that page is on, build the app and listen.

import { mkdir, readFile, writeFile, chmod } from "node:fs/promises";
import { join } from "node:path";
import type { FastifyInstance } from "fastify";
import type { ServiceConfig } from "./config";
import type { Db } from "./storage/db";
import { openSqlite } from "./storage/sqlite";
import { Accounts, secret } from "./auth/accounts";
import type { AccountOptions } from "./auth/accounts";
import { StreamHub } from "./http/streams";
import { pruneOutcomes } from "./sync/push";
import { pruneRuns } from "./ai/runs";
import { buildApp } from "./http/app";
import type { LoggerSettings } from "./http/app";
import type { Services } from "./http/context";

export interface RunningService {
  app: FastifyInstance;
  services: Services;
  /** The address it listens on, e.g. http://127.0.0.1:8787. */
  url: string;
  /** Finishes requests in flight, ends streams cleanly, closes the database. */
  stop(): Promise<void>;
}

export interface StartOptions {
  /** An open database to use instead of the one the settings name. */
  db?: Db;
  accounts?: AccountOptions;
  logger?: boolean | LoggerSettings;
  now?: () => Date;
}

export const LOCAL_SECRET_FILE = "local-sign-in-secret";

export async function openDatabase(config: ServiceConfig): Promise<Db> {
  if (config.databaseUrl) {
    const { openPostgres } = await import("./storage/postgres");
    return openPostgres({ connectionString: config.databaseUrl });
  }
  await mkdir(config.dataDir, { recursive: true, mode: 0o700 });
  return openSqlite({ file: join(config.dataDir, "norla.db") });
}

export async function startService(config: ServiceConfig, options: StartOptions = {}): Promise<RunningService> {
  const db = options.db ?? (await openDatabase(config));
  try {
    const now = options.now ?? (() => new Date());
    const localSecret = config.oidc ? null : await loadLocalSecret(config.dataDir);
    const streams = new StreamHub(db, config.heartbeatMs);
    const services: Services = { db, accounts: new Accounts(db, { now, ...options.accounts }), config, streams, localSecret, now };
    const app = await buildApp(services, { logger: options.logger });
    const sweep = setInterval(() => {
      void services.accounts.sweep().catch(() => undefined);
      void pruneOutcomes(db, now()).catch(() => undefined);
      void pruneRuns(db, now()).catch(() => undefined);
    }, 3_600_000);
    sweep.unref();
    await app.listen({ host: config.host, port: config.port });
    const address = app.server.address();
    const port = typeof address === "object" && address ? address.port : config.port;
    const host = config.host.includes(":") ? `[${config.host}]` : config.host;
    const url = `http://${host}:${port}`;
    // A service started on port 0 is reached where it landed.
    if (new URL(config.publicUrl).port === "0") config.publicUrl = url;
    let stopping: Promise<void> | null = null;
    return {
      app,
      services,
      url,
      stop: () =>
        (stopping ??= (async () => {
          clearInterval(sweep);
          await app.close();
          await db.close();
        })()),
    };
  } catch (error) {
    if (!options.db) await db.close().catch(() => undefined);
    throw error;
  }
}

/** The local page's secret: made once, readable only by the account that runs the service. */
async function loadLocalSecret(dataDir: string): Promise<string> {
  await mkdir(dataDir, { recursive: true, mode: 0o700 });
  const file = join(dataDir, LOCAL_SECRET_FILE);
  try {
    const text = (await readFile(file, "utf8")).trim();
    if (text.length >= 32) {
      await chmod(file, 0o600);
      return text;
    }
  } catch (error) {
    if ((error as NodeJS.ErrnoException).code !== "ENOENT") throw error;
  }
  const made = secret("");
  await writeFile(file, made, { mode: 0o600 });
  await chmod(file, 0o600);
  return made;
}
