// The store's persistence in a real WebKitGTK page. Driven by run.mjs through
// shell/bench/webkit_page.cpp; reports figures, passes or fails nothing.
//
//   ?phase=seed&n=20000            import a synthetic planner, wait until durable
//   ?phase=run&writes=200&gap=20   time the load at start, then agent-paced writes
//   &durable=1 [&strict=1]          each write waits for durable(), as an agent's tool call does,
//                                   with the database's strict durability or its default

import { LocalStore } from "../../src/store/localStore";
import { IndexedDbPersistence } from "../../src/store/indexedDb";
import type { LoadResult, SaveBatch } from "../../src/store/persistence";
import { createCommandRunner } from "../../src/store/commands";
import { planner } from "../planner";

declare global {
  interface Window {
    webkit?: { messageHandlers: { bench?: { postMessage(message: string): Promise<unknown> } } };
  }
}

const startedAt = performance.now();
const params = new URLSearchParams(location.search);
const phase = params.get("phase") ?? "run";
const num = (name: string, fallback: number) => Number(params.get(name) ?? fallback);

function post(text: string): Promise<unknown> {
  const handler = window.webkit?.messageHandlers.bench;
  if (handler) return handler.postMessage(text);
  console.log(text);
  return Promise.resolve();
}

function fail(error: unknown): void {
  const text = error instanceof Error ? `${error.message}\n${error.stack ?? ""}` : String(error);
  void post("done error " + text.replace(/\n/g, " | "));
}
window.addEventListener("error", (e) => fail(e.error ?? e.message));
window.addEventListener("unhandledrejection", (e) => fail(e.reason));

// ---- Main-thread time inside IndexedDB calls (the structured clone is in put).

const idb = { ms: 0, puts: 0, deletes: 0, transactions: 0, byKind: { puts: 0, deletes: 0, transactions: 0 } };
function timeCalls<K extends string>(proto: Record<K, unknown>, name: K, count: "puts" | "deletes" | "transactions"): void {
  const original = proto[name] as (...a: unknown[]) => unknown;
  proto[name] = function (this: unknown, ...args: unknown[]) {
    const t = performance.now();
    try {
      return original.apply(this, args);
    } finally {
      const ms = performance.now() - t;
      idb.ms += ms;
      idb.byKind[count] += ms;
      idb[count] += 1;
    }
  } as unknown as Record<K, unknown>[K];
}
timeCalls(IDBObjectStore.prototype as unknown as Record<"put", unknown>, "put", "puts");
timeCalls(IDBObjectStore.prototype as unknown as Record<"delete", unknown>, "delete", "deletes");
timeCalls(IDBDatabase.prototype as unknown as Record<"transaction", unknown>, "transaction", "transactions");

/** Times the load and how long each save takes to become durable. */
class TimedPersistence extends IndexedDbPersistence {
  loadStart = 0;
  loadEnd = 0;
  durableMs: number[] = [];

  override async load(): Promise<LoadResult | null> {
    this.loadStart = performance.now();
    const result = await super.load();
    this.loadEnd = performance.now();
    return result;
  }

  override save(batch: SaveBatch): Promise<void> {
    const t = performance.now();
    const done = super.save(batch);
    done.then(
      () => this.durableMs.push(performance.now() - t),
      () => undefined,
    );
    return done;
  }
}

// ---- A 16 ms interval whose late ticks show the page frozen.

class Ticks {
  private last = 0;
  private id = 0;
  gaps: number[] = [];
  start(): void {
    this.last = performance.now();
    this.gaps = [];
    this.id = window.setInterval(() => {
      const now = performance.now();
      this.gaps.push(now - this.last);
      this.last = now;
    }, 16);
  }
  stop(): number[] {
    window.clearInterval(this.id);
    this.gaps.push(performance.now() - this.last);
    return this.gaps;
  }
}

const channel = new MessageChannel();
let wake: ((t: number) => void) | null = null;
channel.port1.onmessage = () => wake?.(performance.now());
/** The time when the next task runs: after this task and its microtasks. */
function nextTask(): Promise<number> {
  return new Promise((resolve) => {
    wake = resolve;
    channel.port2.postMessage(0);
  });
}

/** The smallest step of performance.now(); WebKit coarsens it outside cross-origin isolation. */
function clockStep(): number {
  let step = Infinity;
  let last = performance.now();
  for (let i = 0; i < 200_000 && step === Infinity; i++) {
    const now = performance.now();
    if (now > last) step = now - last;
    last = now;
  }
  return step;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, Math.max(0, ms)));

function stats(samples: number[]) {
  const s = samples.slice().sort((a, b) => a - b);
  const at = (q: number) => s[Math.min(s.length - 1, Math.floor(q * s.length))] ?? 0;
  const r = (v: number) => Math.round(v * 1000) / 1000;
  return { n: s.length, median: r(at(0.5)), p95: r(at(0.95)), max: r(s[s.length - 1] ?? 0), sum: r(s.reduce((a, b) => a + b, 0)) };
}

/** Each object store read alone: where the load's time goes. */
async function readEachStore(): Promise<Record<string, { rows: number; ms: number }>> {
  const t0 = performance.now();
  const db = await new Promise<IDBDatabase>((resolve, reject) => {
    const req = indexedDB.open("norla");
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
  const out: Record<string, { rows: number; ms: number }> = { open: { rows: 0, ms: performance.now() - t0 } };
  for (const name of Array.from(db.objectStoreNames)) {
    const start = performance.now();
    const rows = await new Promise<number>((resolve, reject) => {
      const req = db.transaction(name, "readonly").objectStore(name).getAll();
      req.onsuccess = () => resolve((req.result as unknown[]).length);
      req.onerror = () => reject(req.error);
    });
    out[name] = { rows, ms: performance.now() - start };
  }
  db.close();
  return out;
}

async function seed(): Promise<void> {
  const n = num("n", 20_000);
  const store = new LocalStore(new IndexedDbPersistence(indexedDB));
  await store.ready;
  const payload = planner(n);
  const t0 = performance.now();
  const report = store.importData(payload, "replace");
  const t1 = performance.now();
  await store.durable();
  const t2 = performance.now();
  const rows = Object.values(payload).reduce((a, rows) => a + (rows as unknown[]).length, 0);
  if (params.get("ack") === "1") {
    // A planner whose changes all reached the service: the outbox is empty.
    store.ackOutbox(store.peekOutbox().map((m) => m.id));
    await store.durable();
  }
  await post("result " + JSON.stringify({ phase, n, rows, created: report.created, errors: report.errors.length, importMs: t1 - t0, durableMs: t2 - t1, outbox: store.peekOutbox().length }));
}

async function run(): Promise<void> {
  const writes = num("writes", 200);
  const gap = num("gap", 20);

  // CPU time of the page's and the storage process across the load (the runner samples it).
  await post("sync before-load");
  const ticks = new Ticks();
  ticks.start();
  const persistence = new TimedPersistence(indexedDB);
  const t0 = performance.now();
  const store = new LocalStore(persistence);
  const awaitDurable = params.get("durable") === "1";
  // Saves are strict as the product ships them unless the run asks otherwise.
  if (params.has("strict")) store.strictDurability = params.get("strict") === "1";
  await store.ready;
  const t1 = performance.now();
  const loadGaps = ticks.stop();
  // The second after ready, before any use: the loaded outbox is put in order in idle time then.
  ticks.start();
  await post("sync after-load");
  await sleep(t1 + 1000 - performance.now());
  const afterReadyGaps = ticks.stop();
  const db = store.db;
  const load = {
    items: db.items.length,
    rows: db.items.length + db.relations.length + db.tags.length + db.itemTags.length,
    outbox: db.outbox.length,
    moduleStartMs: startedAt,
    readyMs: t1 - t0,
    idbMs: persistence.loadEnd - persistence.loadStart,
    indexMs: t1 - persistence.loadEnd,
    sinceNavigationMs: t1,
    maxGapMs: Math.max(...loadGaps),
    afterReadyMaxGapMs: Math.max(...afterReadyGaps),
  };
  const clock = { isolated: globalThis.crossOriginIsolated === true, stepMs: clockStep() };
  if (load.items === 0) throw new Error("nothing loaded: seed first");

  const { runCommand } = createCommandRunner(store);
  const todos = db.items.filter((i) => i.type === "todo" && !i.deleted).map((i) => i.id);
  const ids = Array.from({ length: writes }, (_, i) => todos[Math.floor((i * todos.length) / writes)]);
  // Warm the command path and let start-up settle before measuring.
  await runCommand("update_item", { id: ids[0], title: "warm-up" });
  await store.durable();
  await sleep(500);

  ticks.start();
  await sleep(300);
  const idleGaps = ticks.stop().slice();
  await post("sync before-writes");

  const cmdMs: number[] = [];
  const untilDurableMs: number[] = [];
  const idbMs: number[] = [];
  const taskMs: number[] = [];
  const syncMs: number[] = [];
  const puts: number[] = [];
  const txBefore = persistence.transactions;
  persistence.durableMs = [];
  ticks.start();
  const begin = performance.now() + gap;
  let idbMark = idb.ms;
  let putMark = idb.puts;
  let txMark = idb.byKind.transactions;
  const txCallMs: number[] = [];
  for (let i = 0; i < writes; i++) {
    await sleep(begin + i * gap - performance.now());
    if (i > 0) {
      // IndexedDB work of the previous write ran in its later microtasks.
      idbMs.push(idb.ms - idbMark);
      puts.push(idb.puts - putMark);
      txCallMs.push(idb.byKind.transactions - txMark);
      syncMs.push(cmdMs[i - 1] + idbMs[i - 1]);
    }
    idbMark = idb.ms;
    putMark = idb.puts;
    txMark = idb.byKind.transactions;
    const start = performance.now();
    await runCommand("update_item", { id: ids[i], title: `agent edit ${i}` });
    cmdMs.push(performance.now() - start);
    if (awaitDurable) {
      await store.durable();
      untilDurableMs.push(performance.now() - start);
    }
    taskMs.push((await nextTask()) - start);
  }
  const lastWrite = performance.now();
  await store.durable();
  const durableAfterLast = performance.now() - lastWrite;
  idbMs.push(idb.ms - idbMark);
  puts.push(idb.puts - putMark);
  txCallMs.push(idb.byKind.transactions - txMark);
  syncMs.push(cmdMs[writes - 1] + idbMs[writes - 1]);
  await sleep(300);
  const writeGaps = ticks.stop();
  const transactions = persistence.transactions - txBefore;
  await post("sync after-writes");
  const worst = syncMs.indexOf(Math.max(...syncMs));
  const over = { syncOver2Ms: syncMs.filter((v) => v >= 2).length, gapsOver50Ms: writeGaps.filter((v) => v >= 50).length };
  const worstWrite = { index: worst, syncMs: syncMs[worst], commandMs: cmdMs[worst], idbCallsMs: idbMs[worst], transactionCallMs: txCallMs[worst], taskMs: taskMs[worst] };
  const reads = await readEachStore();

  const result = {
    phase,
    writes,
    gap,
    clock,
    load,
    write: {
      syncMs: stats(syncMs),
      commandMs: stats(cmdMs),
      idbCallsMs: stats(idbMs),
      transactionCallMs: stats(txCallMs),
      taskMs: stats(taskMs),
      putsPerWrite: stats(puts),
      transactions,
      durableMs: stats(persistence.durableMs),
      durableAfterLastMs: durableAfterLast,
      untilDurableMs: stats(untilDurableMs),
      strict: store.strictDurability,
    },
    worstWrite,
    over,
    reads,
    interval: { idle: stats(idleGaps), duringWrites: stats(writeGaps) },
  };
  await post("result " + JSON.stringify(result));
}

(phase === "seed" ? seed() : run()).then(
  () => post("done"),
  (error: unknown) => fail(error),
);
