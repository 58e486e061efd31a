// Real services on real ports for the contract suites: SQLite in a temp
// folder, or a fresh database of the run's PostgreSQL cluster.

import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { randomUUID } from "node:crypto";
import { inject } from "vitest";
import pg from "pg";
import type { ServiceConfig } from "../../src/config";
import type { Db } from "../../src/storage/db";
import { openSqlite } from "../../src/storage/sqlite";
import { openPostgres } from "../../src/storage/postgres";
import { startService } from "../../src/service";
import type { RunningService, StartOptions } from "../../src/service";

export type Engine = "sqlite" | "postgres";

/** The engines this run tests: PostgreSQL unless the run skips it. */
export function engines(): Engine[] {
  return inject("pgSocket") ? ["sqlite", "postgres"] : ["sqlite"];
}

export interface TestStore {
  engine: Engine;
  open(): Promise<Db>;
  /** Removes the files or the database. */
  drop(): Promise<void>;
  dataDir: string;
}

/** A place for one workspace database; `open` may be called for several nodes. */
export async function testStore(engine: Engine): Promise<TestStore> {
  const dataDir = mkdtempSync(join(tmpdir(), "norla-service-"));
  if (engine === "sqlite") {
    return {
      engine,
      dataDir,
      open: () => openSqlite({ file: join(dataDir, "norla.db") }),
      drop: async () => rmSync(dataDir, { recursive: true, force: true }),
    };
  }
  const socket = inject("pgSocket");
  const name = "t_" + randomUUID().replace(/-/g, "");
  const admin = `postgresql://norla@localhost/postgres?host=${encodeURIComponent(socket)}`;
  await withClient(admin, (c) => c.query(`CREATE DATABASE ${name}`));
  const url = `postgresql://norla@localhost/${name}?host=${encodeURIComponent(socket)}`;
  return {
    engine,
    dataDir,
    open: () => openPostgres({ connectionString: url }),
    drop: async () => {
      await withClient(admin, (c) => c.query(`DROP DATABASE IF EXISTS ${name} WITH (FORCE)`));
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

async function withClient(url: string, work: (c: pg.Client) => Promise<unknown>): Promise<void> {
  const client = new pg.Client({ connectionString: url });
  await client.connect();
  try {
    await work(client);
  } finally {
    await client.end();
  }
}

export function testConfig(dataDir: string, overrides: Partial<ServiceConfig> = {}): ServiceConfig {
  return {
    host: "127.0.0.1",
    port: 0,
    publicUrl: "http://127.0.0.1:0",
    dataDir,
    databaseUrl: null,
    webRoot: null,
    releaseDir: null,
    oidc: null,
    corsOrigins: [],
    trustProxy: false,
    heartbeatMs: 15_000,
    logLevel: "silent",
    ...overrides,
  };
}

export interface Node extends RunningService {
  /** A signed-in session for a user of that email (made on first use). */
  session(email: string): Promise<Session>;
}

export interface Session {
  token: string;
  userId: string;
  sessionId: string;
  fetch(path: string, init?: RequestInit): Promise<Response>;
  json<T = any>(path: string, init?: Omit<RequestInit, "body"> & { body?: unknown }): Promise<{ status: number; body: T }>;
}

/** Starts a node on `db`; its public address is the one it listens on. */
export async function startNode(db: Db, dataDir: string, overrides: Partial<ServiceConfig> = {}, options: StartOptions = {}): Promise<Node> {
  const running = await startService(testConfig(dataDir, overrides), { db, ...options });
  // The address is known only once listening; sign-in pages build addresses from it.
  (running.services.config as { publicUrl: string }).publicUrl = running.url;
  const session = async (email: string): Promise<Session> => {
    const user = await running.services.accounts.userFor("test", email, email, null);
    const s = await running.services.accounts.createSession(user.userId);
    return client(running.url, s.token, user.userId, s.sessionId);
  };
  return Object.assign(running, { session });
}

export function client(base: string, token: string, userId = "", sessionId = ""): Session {
  const call = (path: string, init: RequestInit = {}) =>
    fetch(base + path, { ...init, headers: { authorization: `Bearer ${token}`, ...(init.headers as Record<string, string> | undefined) } });
  return {
    token,
    userId,
    sessionId,
    fetch: call,
    async json(path, init = {}) {
      const hasBody = init.body !== undefined;
      const { body: payload, ...rest } = init;
      const res = await call(path, {
        ...rest,
        headers: { ...(hasBody ? { "content-type": "application/json" } : {}), ...(init.headers as Record<string, string> | undefined) },
        body: hasBody ? (typeof payload === "string" ? payload : JSON.stringify(payload)) : undefined,
      });
      const text = await res.text();
      let body: any = text;
      try {
        body = text ? JSON.parse(text) : null;
      } catch {
        /* not JSON: the text */
      }
      return { status: res.status, body };
    },
  };
}

// ---- Planner rows and mutations -------------------------------------------

let clock = Date.now() - 86_400_000;
/** Increasing moments in the recent past, so tests never depend on the wall clock's resolution. */
export function moment(): string {
  clock += 1000;
  return new Date(clock).toISOString();
}

export function itemRow(id = randomUUID(), title = "A to-do", at = moment()) {
  return {
    id,
    type: "todo",
    title,
    properties: JSON.stringify({ status: "todo", priority: "none" }),
    deleted: false,
    deleted_at: null,
    created_by: "user",
    created_at: at,
    updated_at: at,
    sort_order: null,
  };
}

export function upsert(row: { [field: string]: unknown; id?: string; updated_at?: string; item_id?: string; tag_id?: string }, at = row.updated_at ?? moment(), table = "items") {
  const key = table === "item_tags" ? `${row.item_id}:${row.tag_id}` : row.id!;
  return { id: randomUUID(), table, op: "upsert", key, row, at };
}

export function purge(key: string, at = moment(), table = "items") {
  return { id: randomUUID(), table, op: "purge", key, at };
}

/** Reads server-sent events as they come; `next` waits for the next one of a name. */
export async function openStream(session: Session, query = "") {
  const controller = new AbortController();
  const res = await session.fetch("/sync/stream" + query, { headers: { accept: "text/event-stream" }, signal: controller.signal });
  const events: Array<{ event: string; data: string }> = [];
  let comments = 0;
  const waiters: Array<() => void> = [];
  let ended = false;
  (async () => {
    const reader = res.body!.pipeThrough(new TextDecoderStream()).getReader();
    let buffer = "";
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffer += value;
        let at: number;
        while ((at = buffer.indexOf("\n\n")) >= 0) {
          const block = buffer.slice(0, at);
          buffer = buffer.slice(at + 2);
          let event = "message";
          const data: string[] = [];
          for (const line of block.split("\n")) {
            if (line.startsWith(":")) {
              comments++;
              continue;
            }
            if (line.startsWith("event: ")) event = line.slice(7);
            if (line.startsWith("data: ")) data.push(line.slice(6));
          }
          if (data.length) events.push({ event, data: data.join("\n") });
          waiters.splice(0).forEach((w) => w());
        }
      }
    } catch {
      /* aborted */
    }
    ended = true;
    waiters.splice(0).forEach((w) => w());
  })();
  return {
    res,
    events,
    get ended() {
      return ended;
    },
    /** Comment lines (heartbeats) seen so far. */
    get comments() {
      return comments;
    },
    /** The events of a name seen so far. */
    count: (name: string) => events.filter((e) => e.event === name).length,
    /** Waits until `n` events of that name came, or the time is up; answers whether they did. */
    async waitFor(name: string, n = 1, ms = 5000): Promise<boolean> {
      const deadline = Date.now() + ms;
      while (events.filter((e) => e.event === name).length < n) {
        if (ended || Date.now() > deadline) return false;
        await new Promise<void>((resolve) => {
          waiters.push(resolve);
          setTimeout(resolve, 50);
        });
      }
      return true;
    },
    /** Waits until the stream ends, or the time is up. */
    async waitEnd(ms = 5000): Promise<boolean> {
      const deadline = Date.now() + ms;
      while (!ended && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
      return ended;
    },
    close: () => controller.abort(),
  };
}
