// Scale benchmark (not a pass/fail test; run with `npm run bench:scale`).
//
// Two service nodes (child processes) on one PostgreSQL, then one node on
// SQLite, in the same run. 25 users × 2 devices push small batches and pull
// on every poke for NORLA_BENCH_SECONDS (60). Each user's two devices talk to
// different nodes in the PostgreSQL run, so every poke crosses nodes. At the
// end every device syncs once more and must hold exactly the service's rows,
// every mutation must be answered exactly once, and every row made must be
// there. Then the budget figures: pushes of 500 mutations and pulls of 1,000
// changes, on each engine.

import { afterAll, describe, it } from "vitest";
import { spawn } from "node:child_process";
import type { ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { randomUUID } from "node:crypto";
import { fileURLToPath } from "node:url";
import { startCluster } from "../tests/support/postgres";
import type { Cluster } from "../tests/support/postgres";
import { openSqlite } from "../src/storage/sqlite";
import { openPostgres } from "../src/storage/postgres";
import { Accounts } from "../src/auth/accounts";
import type { Db } from "../src/storage/db";

const SECONDS = Number(process.env.NORLA_BENCH_SECONDS ?? 60);
const USERS = 25;
const MAIN = fileURLToPath(new URL("../dist/main.mjs", import.meta.url));

interface NodeProcess {
  url: string;
  child: ChildProcess;
}

async function startNodeProcess(env: Record<string, string>): Promise<NodeProcess> {
  const child = spawn(process.execPath, [MAIN], { env: { ...process.env, NORLA_SERVICE_PORT: "0", NORLA_LOG_LEVEL: "warn", ...env }, stdio: ["ignore", "pipe", "inherit"] });
  const url = await new Promise<string>((resolve, reject) => {
    let out = "";
    child.stdout!.on("data", (chunk: Buffer) => {
      out += chunk.toString();
      const match = /listening on (http:\/\/\S+)/.exec(out);
      if (match) resolve(match[1]);
    });
    child.on("exit", (code) => reject(new Error(`node exited with ${code}: ${out}`)));
  });
  return { url, child };
}

async function stopNode(node: NodeProcess): Promise<void> {
  if (node.child.exitCode !== null) return;
  const exited = new Promise((resolve) => node.child.once("exit", resolve));
  node.child.kill("SIGTERM");
  await exited;
}

// ---- Devices ---------------------------------------------------------------

interface Stats {
  pushes: number;
  mutations: number;
  pushMs: number[];
  pokeMs: number[];
  /** Each push as its partner saw it: when it was sent, answered, and poked. */
  timings: Array<{ start: number; answered?: number; poked?: number }>;
  sent: Set<string>;
  answered: Map<string, number>;
  made: Set<string>;
}

class Device {
  rows = new Map<string, string>();
  seq = 0;
  private pushStarts: Array<{ start: number; answered?: number; poked?: number }> = [];
  private pulling: Promise<void> | null = null;
  private again = false;
  private stream: AbortController | null = null;
  own: string[] = [];

  constructor(
    readonly name: string,
    readonly url: string,
    readonly token: string,
    readonly stats: Stats,
    readonly shared: string[],
  ) {}

  private async call(path: string, init: RequestInit = {}): Promise<any> {
    const res = await fetch(this.url + path, {
      ...init,
      headers: { authorization: `Bearer ${this.token}`, "content-type": "application/json", ...(init.headers as Record<string, string>) },
    });
    if (!res.ok) throw new Error(`${path}: ${res.status} ${await res.text()}`);
    return res.status === 204 ? null : res.json();
  }

  async openStream(): Promise<void> {
    this.stream = new AbortController();
    const res = await fetch(this.url + "/sync/stream", { headers: { authorization: `Bearer ${this.token}`, accept: "text/event-stream" }, signal: this.stream.signal });
    const reader = res.body!.pipeThrough(new TextDecoderStream()).getReader();
    let ready!: () => void;
    const isReady = new Promise<void>((r) => (ready = r));
    void (async () => {
      let buffer = "";
      try {
        for (;;) {
          const { value, done } = await reader.read();
          if (done) return;
          buffer += value;
          let at: number;
          while ((at = buffer.indexOf("\n\n")) >= 0) {
            const block = buffer.slice(0, at);
            buffer = buffer.slice(at + 2);
            if (block.startsWith("event: ready")) ready();
            if (block.startsWith("event: poke")) this.onPoke();
          }
        }
      } catch {
        /* closed */
      }
    })();
    await isReady;
  }

  /** The partner's push start, matched to pokes in order. */
  notePartnerPush(timing: { start: number }): void {
    this.pushStarts.push(timing);
  }

  private onPoke(): void {
    const timing = this.pushStarts.shift();
    if (timing) {
      timing.poked = performance.now();
      this.stats.pokeMs.push(timing.poked - timing.start);
    }
    void this.pull();
  }

  pull(): Promise<void> {
    if (this.pulling) {
      this.again = true;
      return this.pulling;
    }
    this.pulling = (async () => {
      do {
        this.again = false;
        for (;;) {
          const page = await this.call(`/sync/pull?since=${this.seq}&limit=1000`);
          for (const c of page.changes) {
            const key = `${c.table}/${c.key}`;
            if (c.row === undefined) this.rows.delete(key);
            else this.rows.set(key, JSON.stringify(c.row));
          }
          this.seq = page.nextSeq;
          if (!page.hasMore) break;
        }
      } while (this.again);
      this.pulling = null;
    })();
    return this.pulling;
  }

  async pushOnce(partner: Device, random: () => number, ids?: string[]): Promise<void> {
    const mutations = [];
    const n = ids?.length ?? 1 + Math.floor(random() * 20);
    const at = new Date().toISOString();
    for (let i = 0; i < n; i++) {
      const r = random();
      // Mostly new rows, some edits of this device's rows, a few of rows both devices edit.
      const id = ids ? ids[i] : r < 0.6 || this.own.length === 0 ? randomUUID() : r < 0.9 ? this.own[Math.floor(random() * this.own.length)] : this.shared[Math.floor(random() * this.shared.length)];
      if (!this.own.includes(id) && !this.shared.includes(id)) {
        this.own.push(id);
        this.stats.made.add(id);
      }
      const row = { id, type: "todo", title: `${this.name} ${random()}`, properties: '{"status":"todo","priority":"none"}', deleted: false, deleted_at: null, created_by: "user", created_at: at, updated_at: at, sort_order: null };
      mutations.push({ id: randomUUID(), table: "items", op: "upsert", key: id, row, at });
    }
    for (const m of mutations) this.stats.sent.add(m.id);
    const timing: { start: number; answered?: number; poked?: number } = { start: performance.now() };
    this.stats.timings.push(timing);
    partner.notePartnerPush(timing);
    const answer = await this.call("/sync/push", { method: "POST", body: JSON.stringify({ deviceId: this.name, mutations }) });
    timing.answered = performance.now();
    this.stats.pushMs.push(timing.answered - timing.start);
    this.stats.pushes++;
    this.stats.mutations += mutations.length;
    for (const id of answer.applied) this.stats.answered.set(id, (this.stats.answered.get(id) ?? 0) + 1);
    for (const r of answer.rejected) this.stats.answered.set(r.mutationId, (this.stats.answered.get(r.mutationId) ?? 0) + 1);
  }

  close(): void {
    this.stream?.abort();
  }
}

// ---- Runs ------------------------------------------------------------------

interface RunResult {
  label: string;
  pushesPerSecond: number;
  mutationsPerSecond: number;
  pushP50: number;
  pushP99: number;
  pokeP50: number;
  pokeP99: number;
  /** From the pusher's answer to the partner's poke (negative: the poke came first). */
  afterAnswerP50: number;
  devicesEqual: boolean;
  lost: number;
  duplicated: number;
  missingRows: number;
}

async function sessions(db: Db, n: number): Promise<string[]> {
  const accounts = new Accounts(db);
  const tokens: string[] = [];
  for (let i = 0; i < n; i++) {
    const user = await accounts.userFor("bench", `user${i}`, `user${i}@bench.example`, null);
    tokens.push((await accounts.createSession(user.userId)).token, (await accounts.createSession(user.userId)).token);
  }
  return tokens;
}

async function runLoad(label: string, urls: [string, string], tokens: string[]): Promise<RunResult> {
  let seed = 42;
  const random = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
  const stats: Stats = { pushes: 0, mutations: 0, pushMs: [], pokeMs: [], timings: [], sent: new Set(), answered: new Map(), made: new Set() };
  const pairs: Array<[Device, Device]> = [];
  for (let u = 0; u < USERS; u++) {
    const shared = Array.from({ length: 5 }, () => randomUUID());
    for (const id of shared) stats.made.add(id);
    const a = new Device(`u${u}a`, urls[0], tokens[2 * u], stats, shared);
    const b = new Device(`u${u}b`, urls[1], tokens[2 * u + 1], stats, shared);
    pairs.push([a, b]);
  }
  const devices = pairs.flat();
  await Promise.all(devices.map((d) => d.openStream()));
  // Seed the shared rows so both devices can edit them.
  await Promise.all(pairs.map(([a, b]) => a.pushOnce(b, random, a.shared)));

  const deadline = performance.now() + SECONDS * 1000;
  const loop = async (self: Device, partner: Device) => {
    while (performance.now() < deadline) {
      await self.pushOnce(partner, random);
      await new Promise((r) => setTimeout(r, 100 + random() * 400));
    }
  };
  const started = performance.now();
  await Promise.all(pairs.flatMap(([a, b]) => [loop(a, b), loop(b, a)]));
  const elapsed = (performance.now() - started) / 1000;
  await new Promise((r) => setTimeout(r, 500));
  await Promise.all(devices.map((d) => d.pull()));
  devices.forEach((d) => d.close());

  // Every device against the service's snapshot of its user.
  let devicesEqual = true;
  let missingRows = 0;
  for (const [a, b] of pairs) {
    const snap = await (await fetch(urls[0] + "/sync/snapshot", { headers: { authorization: `Bearer ${a.token}` } })).json();
    const service = new Map<string, string>(snap.items.map((r: { id: string }) => [`items/${r.id}`, JSON.stringify(r)]));
    for (const d of [a, b]) {
      if (d.rows.size !== service.size || [...service].some(([k, v]) => d.rows.get(k) !== v)) devicesEqual = false;
    }
    for (const id of [...a.own, ...b.own, ...a.shared]) if (!service.has(`items/${id}`)) missingRows++;
  }
  const lost = [...stats.sent].filter((id) => !stats.answered.has(id)).length;
  const duplicated = [...stats.answered.values()].filter((n) => n !== 1).length;
  return {
    label,
    pushesPerSecond: stats.pushes / elapsed,
    mutationsPerSecond: stats.mutations / elapsed,
    pushP50: pct(stats.pushMs, 50),
    pushP99: pct(stats.pushMs, 99),
    pokeP50: pct(stats.pokeMs, 50),
    pokeP99: pct(stats.pokeMs, 99),
    afterAnswerP50: pct(stats.timings.filter((t) => t.answered !== undefined && t.poked !== undefined).map((t) => t.poked! - t.answered!), 50),
    devicesEqual,
    lost,
    duplicated,
    missingRows,
  };
}

/** Median time from a one-row push being sent (device A) to the poke reaching device B, with nothing else running. */
async function quietPoke(urlA: string, tokenA: string, urlB: string, tokenB: string): Promise<number> {
  const stats: Stats = { pushes: 0, mutations: 0, pushMs: [], pokeMs: [], timings: [], sent: new Set(), answered: new Map(), made: new Set() };
  const a = new Device("quiet-a", urlA, tokenA, stats, []);
  const b = new Device("quiet-b", urlB, tokenB, stats, []);
  await b.openStream();
  let seed = 7;
  const random = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
  for (let i = 0; i < 30; i++) {
    await a.pushOnce(b, random, [randomUUID()]);
    const deadline = performance.now() + 2000;
    while (stats.pokeMs.length <= i && performance.now() < deadline) await new Promise((r) => setTimeout(r, 2));
    await new Promise((r) => setTimeout(r, 50));
  }
  b.close();
  return pct(stats.pokeMs, 50);
}

/** Medians of pushes of 500 new rows and of pulls of 1,000 changes for one user. */
async function budgets(url: string, token: string): Promise<{ push500: number; pull1000: number }> {
  const headers = { authorization: `Bearer ${token}`, "content-type": "application/json" };
  const pushTimes: number[] = [];
  for (let i = 0; i < 20; i++) {
    const at = new Date().toISOString();
    const mutations = Array.from({ length: 500 }, () => {
      const id = randomUUID();
      return { id: randomUUID(), table: "items", op: "upsert", key: id, at, row: { id, type: "todo", title: "A to-do of the budget run", properties: '{"status":"todo","priority":"none"}', deleted: false, deleted_at: null, created_by: "user", created_at: at, updated_at: at, sort_order: null } };
    });
    const body = JSON.stringify({ deviceId: "budget", mutations });
    const start = performance.now();
    const res = await fetch(url + "/sync/push", { method: "POST", headers, body });
    await res.json();
    pushTimes.push(performance.now() - start);
  }
  const everything = await (await fetch(url + `/sync/pull?since=0&limit=5000`, { headers })).json();
  const firstSeq = everything.nextSeq - everything.changes.length;
  const pullTimes: number[] = [];
  for (let i = 0; i < 20; i++) {
    const start = performance.now();
    const page = await (await fetch(url + `/sync/pull?since=${firstSeq + i * 400}&limit=1000`, { headers })).json();
    pullTimes.push(performance.now() - start);
    if (page.changes.length !== 1000) throw new Error("the budget pull did not find 1,000 changes");
  }
  return { push500: pct(pushTimes, 50), pull1000: pct(pullTimes, 50) };
}

function pct(values: number[], p: number): number {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

const cleanups: Array<() => Promise<void>> = [];
afterAll(async () => {
  for (const c of cleanups.reverse()) await c().catch(() => undefined);
});

describe("scale", () => {
  it(`runs 50 devices for ${SECONDS} s on two PostgreSQL nodes and on one SQLite node`, async () => {
    const results: RunResult[] = [];
    const figures: Array<[string, { push500: number; pull1000: number }]> = [];

    // PostgreSQL with its durable defaults: every commit survives a crash of the server.
    const cluster: Cluster = await startCluster({ durable: true });
    cleanups.push(() => cluster.stop());
    const pgUrl = await cluster.createDatabase("bench");
    const pgDb = await openPostgres({ connectionString: pgUrl, max: 2 });
    cleanups.push(() => pgDb.close());
    const pgTokens = await sessions(pgDb, USERS + 1);
    const data1 = mkdtempSync(join(tmpdir(), "norla-bench-"));
    cleanups.push(async () => rmSync(data1, { recursive: true, force: true }));
    const n1 = await startNodeProcess({ NORLA_DATABASE_URL: pgUrl, NORLA_DATA_DIR: data1 });
    const n2 = await startNodeProcess({ NORLA_DATABASE_URL: pgUrl, NORLA_DATA_DIR: data1 });
    cleanups.push(() => stopNode(n1), () => stopNode(n2));
    results.push(await runLoad("PostgreSQL, 2 nodes (pokes cross nodes)", [n1.url, n2.url], pgTokens));
    figures.push(["PostgreSQL", await budgets(n1.url, pgTokens[2 * USERS])]);
    const pokes: Array<[string, number]> = [["PostgreSQL, across nodes", await quietPoke(n1.url, pgTokens[2 * USERS], n2.url, pgTokens[2 * USERS + 1])]];
    await stopNode(n1);
    await stopNode(n2);

    const data2 = mkdtempSync(join(tmpdir(), "norla-bench-"));
    cleanups.push(async () => rmSync(data2, { recursive: true, force: true }));
    const sqliteDb = await openSqlite({ file: join(data2, "norla.db") });
    const sqliteTokens = await sessions(sqliteDb, USERS + 1);
    await sqliteDb.close();
    const n3 = await startNodeProcess({ NORLA_DATA_DIR: data2 });
    cleanups.push(() => stopNode(n3));
    results.push(await runLoad("SQLite, 1 node", [n3.url, n3.url], sqliteTokens));
    figures.push(["SQLite", await budgets(n3.url, sqliteTokens[2 * USERS])]);
    pokes.push(["SQLite, one node", await quietPoke(n3.url, sqliteTokens[2 * USERS], n3.url, sqliteTokens[2 * USERS + 1])]);

    const f = (n: number) => n.toFixed(1);
    console.log(`\nScale: ${USERS} users × 2 devices, ${SECONDS} s, batches of 1–20 mutations every 100–500 ms per device`);
    console.log("run | pushes/s | mutations/s | push p50 / p99 ms | poke from push sent p50 / p99 ms | poke after answer p50 ms | devices = service | lost | duplicated | rows missing");
    for (const r of results) {
      console.log(`${r.label} | ${f(r.pushesPerSecond)} | ${f(r.mutationsPerSecond)} | ${f(r.pushP50)} / ${f(r.pushP99)} | ${f(r.pokeP50)} / ${f(r.pokeP99)} | ${f(r.afterAnswerP50)} | ${r.devicesEqual} | ${r.lost} | ${r.duplicated} | ${r.missingRows}`);
    }
    console.log("engine | push of 500 mutations p50 ms | pull of 1,000 changes p50 ms");
    for (const [engine, b] of figures) console.log(`${engine} | ${f(b.push500)} | ${f(b.pull1000)}`);
    for (const [where, ms] of pokes) console.log(`quiet poke (one-row push sent → poke at the other device) p50, ${where}: ${f(ms)} ms`);
    const pg = figures[0][1];
    const lite = figures[1][1];
    console.log(`ratios PostgreSQL ÷ SQLite: push500 ${(pg.push500 / lite.push500).toFixed(2)}, pull1000 ${(pg.pull1000 / lite.pull1000).toFixed(2)}`);
  });
});
