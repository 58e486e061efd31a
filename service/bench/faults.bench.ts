// Fault script (not part of the suites; run with `npm run bench:faults`, as
// root for the full-disk case). Service nodes run as child processes:
//   1. kill -9 a node while it applies a push, start it again;
//   2. restart PostgreSQL (an immediate stop, as a crash) under pushes;
//   3. fill the disk under the SQLite file (a 4 MiB tmpfs), then make room.
// After each: no applied mutation lost, no batch half applied, and the client
// got errors it retried until the service answered.

import { afterAll, describe, expect, it } from "vitest";
import { execFileSync, spawn } from "node:child_process";
import type { ChildProcess } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { randomUUID } from "node:crypto";
import { fileURLToPath } from "node:url";
import { startCluster } from "../tests/support/postgres";
import { openSqlite } from "../src/storage/sqlite";
import { openPostgres } from "../src/storage/postgres";
import { Accounts } from "../src/auth/accounts";
import type { Db } from "../src/storage/db";

const MAIN = fileURLToPath(new URL("../dist/main.mjs", import.meta.url));
const cleanups: Array<() => Promise<void> | void> = [];
afterAll(async () => {
  for (const c of cleanups.reverse()) await Promise.resolve(c()).catch(() => undefined);
});

class NodeProcess {
  child!: ChildProcess;
  url = "";
  constructor(private env: Record<string, string>) {}

  async start(port = "0"): Promise<void> {
    this.child = spawn(process.execPath, [MAIN], { env: { ...process.env, NORLA_SERVICE_PORT: port, NORLA_LOG_LEVEL: "error", ...this.env }, stdio: ["ignore", "pipe", "inherit"] });
    this.url = await new Promise<string>((resolve, reject) => {
      let out = "";
      this.child.stdout!.on("data", (chunk: Buffer) => {
        out += chunk.toString();
        if (process.env.NORLA_BENCH_ECHO) for (const line of chunk.toString().split("\n")) if (line.includes("request failed")) console.log(line.slice(0, 600));
        const match = /listening on (http:\/\/\S+)/.exec(out);
        if (match) resolve(match[1]);
      });
      this.child.on("exit", (code, signal) => {
        if (signal === null && code !== 0) console.log(`node exited with ${code ?? signal}`);
        reject(new Error(`node exited with ${code}: ${out}`));
      });
    });
  }

  kill9(): Promise<void> {
    const exited = new Promise<void>((resolve) => this.child.once("exit", () => resolve()));
    this.child.kill("SIGKILL");
    return exited;
  }

  async stop(): Promise<void> {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const exited = new Promise((resolve) => this.child.once("exit", resolve));
    this.child.kill("SIGTERM");
    await exited;
  }
}

function batch(n: number) {
  const at = new Date().toISOString();
  return Array.from({ length: n }, () => {
    const id = randomUUID();
    const row = { id, type: "todo", title: "A to-do that must survive " + "x".repeat(200), properties: '{"status":"todo","priority":"none"}', deleted: false, deleted_at: null, created_by: "user", created_at: at, updated_at: at, sort_order: null };
    return { id: randomUUID(), table: "items", op: "upsert", key: id, row, at };
  });
}

/** Pushes until the service answers 200, as the sync engine does; counts the failures it retried. */
async function pushWithRetry(url: () => string, token: string, mutations: unknown[], errors: string[]): Promise<{ applied: string[]; rejected: unknown[] }> {
  for (let attempt = 0; attempt < 200; attempt++) {
    try {
      const res = await fetch(url() + "/sync/push", { method: "POST", headers: { authorization: `Bearer ${token}`, "content-type": "application/json" }, body: JSON.stringify({ deviceId: "faulty", mutations }) });
      if (res.ok) return res.json();
      errors.push(`${res.status} ${(await res.json().catch(() => ({}))).error ?? ""}`);
    } catch (error) {
      errors.push(String((error as Error).cause ?? error));
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("the service never answered the push; last failures: " + errors.slice(-3).join(" | "));
}

/** How many rows of each batch the database holds: every batch all or nothing. */
async function rowsOf(db: Db, userId: string, batches: Array<Array<{ key: string }>>): Promise<number[]> {
  const held = new Set((await db.all<{ row_key: string }>(`SELECT row_key FROM workspace_rows WHERE user_id = ?`, [userId])).map((r) => r.row_key));
  return batches.map((b) => b.filter((m) => held.has(m.key)).length);
}

async function user(db: Db): Promise<{ userId: string; token: string }> {
  const accounts = new Accounts(db);
  const u = await accounts.userFor("faults", randomUUID(), "faults@example.com", null);
  return { userId: u.userId, token: (await accounts.createSession(u.userId)).token };
}

describe("faults", () => {
  it("survives kill -9 of a node mid-push and a PostgreSQL restart", async () => {
    const cluster = await startCluster({ durable: true });
    cleanups.push(() => cluster.stop());
    const url = await cluster.createDatabase("faults");
    const db = await openPostgres({ connectionString: url, max: 2 });
    cleanups.push(() => db.close());
    const { userId, token } = await user(db);
    const data = mkdtempSync(join(tmpdir(), "norla-faults-"));
    cleanups.push(() => rmSync(data, { recursive: true, force: true }));
    const node = new NodeProcess({ NORLA_DATABASE_URL: url, NORLA_DATA_DIR: data });
    await node.start();
    cleanups.push(() => node.stop());
    const port = new URL(node.url).port;
    const errors: string[] = [];
    const batches: Array<ReturnType<typeof batch>> = [];

    // 1. kill -9 while a push of 500 is being applied; the client retries the same batch.
    for (let round = 0; round < 5; round++) {
      const b = batch(500);
      batches.push(b);
      const pushing = pushWithRetry(() => node.url, token, b, errors);
      await new Promise((r) => setTimeout(r, 5 + round * 7));
      await node.kill9();
      const counts = await rowsOf(db, userId, batches);
      expect(counts.every((n) => n === 0 || n === 500)).toBe(true);
      await node.start(port);
      const answer = await pushWithRetry(() => node.url, token, b, errors);
      await pushing.catch(() => undefined);
      expect(answer.applied).toHaveLength(500);
    }

    // 2. PostgreSQL stops at once and comes back while pushes go on.
    const during = Promise.all(
      Array.from({ length: 6 }, async (_, i) => {
        await new Promise((r) => setTimeout(r, i * 150));
        const b = batch(200);
        batches.push(b);
        return pushWithRetry(() => node.url, token, b, errors);
      }),
    );
    await new Promise((r) => setTimeout(r, 200));
    await cluster.restart();
    for (const answer of await during) expect(answer.applied.length + answer.rejected.length).toBe(200);
    const health = await fetch(node.url + "/health");
    expect(health.status).toBe(200);

    const counts = await rowsOf(db, userId, batches);
    expect(counts).toEqual(batches.map((b) => b.length));
    console.log(`kill -9 and PostgreSQL restart: ${batches.length} batches all stored; the client retried ${errors.length} failures:`, [...new Set(errors)].slice(0, 6));
  });

  it.skipIf(process.getuid?.() !== 0)("answers a full disk with errors, stores no half batch, and goes on once there is room", async () => {
    const mount = mkdtempSync(join(tmpdir(), "norla-full-"));
    execFileSync("mount", ["-t", "tmpfs", "-o", "size=4m", "tmpfs", mount]);
    cleanups.push(() => {
      execFileSync("umount", ["-l", mount]);
      rmSync(mount, { recursive: true, force: true });
    });
    const data = join(mount, "data");
    mkdirSync(data);
    const setup = await openSqlite({ file: join(data, "norla.db") });
    const { userId, token } = await user(setup);
    await setup.close();
    const node = new NodeProcess({ NORLA_DATA_DIR: data });
    await node.start();
    cleanups.push(() => node.stop());

    const errors: string[] = [];
    const batches: Array<ReturnType<typeof batch>> = [];
    let full = false;
    for (let i = 0; i < 200 && !full; i++) {
      const b = batch(100);
      const res = await fetch(node.url + "/sync/push", { method: "POST", headers: { authorization: `Bearer ${token}`, "content-type": "application/json" }, body: JSON.stringify({ deviceId: "d", mutations: b }) });
      batches.push(b);
      if (!res.ok) {
        full = true;
        errors.push(`${res.status} ${(await res.json()).error}`);
      }
    }
    expect(full).toBe(true);
    // Still serving everyone: reads answer while the disk is full.
    expect((await fetch(node.url + "/health")).status).toBe(200);
    const check = await openSqlite({ file: join(data, "norla.db") }).catch(() => null);
    if (check) {
      const counts = await rowsOf(check, userId, batches);
      await check.close();
      expect(counts.every((n) => n === 0 || n === 100)).toBe(true);
    }
    execFileSync("mount", ["-o", "remount,size=64m", mount]);
    const answer = await pushWithRetry(() => node.url, token, batches[batches.length - 1], errors);
    expect(answer.applied).toHaveLength(100);
    await node.stop();
    const after = await openSqlite({ file: join(data, "norla.db") });
    const counts = await rowsOf(after, userId, batches);
    await after.close();
    expect(counts).toEqual(batches.map((b) => b.length));
    console.log(`full disk: ${batches.length} batches, the full one refused with "${errors[0]}", then stored on retry`);
  });
});
