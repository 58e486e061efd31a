// A private PostgreSQL cluster for tests and benchmarks: initdb into a temp
// folder, listening only on a Unix socket in that folder. PostgreSQL refuses
// to run as root, so under root the cluster belongs to the `postgres` user.

import { execFile } from "node:child_process";
import { chownSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import pg from "pg";

const run = promisify(execFile);
export const PG_BIN = process.env.NORLA_PG_BIN ?? "/usr/lib/postgresql/15/bin";

export interface Cluster {
  /** Folder of the socket, for connection texts. */
  socketDir: string;
  /** A connection text for a database of this cluster. */
  url(database: string): string;
  createDatabase(name: string): Promise<string>;
  /** Stops the server at once, as a crash would, and starts it again on the same files. */
  restart(): Promise<void>;
  stop(): Promise<void>;
}

export interface ClusterOptions {
  /**
   * PostgreSQL's own durable defaults (fsync, synchronous commit): a commit
   * survives a crash of the server. Off (tests): no fsync at all.
   */
  durable?: boolean;
}

export async function startCluster(options: ClusterOptions = {}): Promise<Cluster> {
  const dir = mkdtempSync("/tmp/norla-pg-");
  const data = join(dir, "data");
  const log = join(dir, "log");
  const asRoot = process.getuid?.() === 0;
  const owner = asRoot ? await ids("postgres") : null;
  if (owner) chownSync(dir, owner.uid, owner.gid);
  const as = (cmd: string, args: string[]) => (asRoot ? run("runuser", ["-u", "postgres", "--", join(PG_BIN, cmd), ...args]) : run(join(PG_BIN, cmd), args));

  await as("initdb", ["-D", data, "-A", "trust", "-U", "norla", "-E", "UTF8", "--locale=C", "--no-sync"]);
  const durability = options.durable ? "" : "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n";
  writeFileSync(join(data, "postgresql.auto.conf"), `listen_addresses = ''\nunix_socket_directories = '${dir}'\n${durability}max_connections = 200\n`);
  if (owner) chownSync(join(data, "postgresql.auto.conf"), owner.uid, owner.gid);
  const start = () => as("pg_ctl", ["-D", data, "-l", log, "-w", "-t", "60", "start"]);
  await start();

  const url = (database: string) => `postgresql://norla@localhost/${database}?host=${encodeURIComponent(dir)}`;
  return {
    socketDir: dir,
    url,
    async createDatabase(name) {
      const client = new pg.Client({ connectionString: url("postgres") });
      await client.connect();
      try {
        await client.query(`CREATE DATABASE ${name.replace(/[^a-z0-9_]/g, "_")}`);
      } finally {
        await client.end();
      }
      return url(name);
    },
    async restart() {
      await as("pg_ctl", ["-D", data, "-m", "immediate", "-w", "stop"]);
      await start();
    },
    async stop() {
      await as("pg_ctl", ["-D", data, "-m", "immediate", "-w", "stop"]).catch(() => undefined);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

async function ids(user: string): Promise<{ uid: number; gid: number }> {
  const uid = Number((await run("id", ["-u", user])).stdout.trim());
  const gid = Number((await run("id", ["-g", user])).stdout.trim());
  return { uid, gid };
}
