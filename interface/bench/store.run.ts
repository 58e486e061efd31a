// Store benchmark on a synthetic planner of 50,000 items, 40,000 relations
// and 200 tags. Prints medians; it passes or fails nothing.
//   npm run bench:store

import { it } from "vitest";
import { IDBFactory } from "fake-indexeddb";
import { LocalStore } from "../src/store/localStore";
import { MemoryPersistence } from "../src/store/persistence";
import { IndexedDbPersistence } from "../src/store/indexedDb";
import type { ExportPayload } from "../src/store/snapshot";
import type { Item, Relation } from "../src/store/types";
import { planner } from "./planner";

function median(samples: number[]): number {
  const s = samples.slice().sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

function time(runs: number, work: (i: number) => void): number {
  const samples: number[] = [];
  for (let i = 0; i < runs; i++) {
    const start = performance.now();
    work(i);
    samples.push(performance.now() - start);
  }
  return median(samples);
}

async function timeAsync(runs: number, work: (i: number) => Promise<void>): Promise<number> {
  const samples: number[] = [];
  for (let i = 0; i < runs; i++) {
    const start = performance.now();
    await work(i);
    samples.push(performance.now() - start);
  }
  return median(samples);
}

async function loaded(payload: ExportPayload): Promise<LocalStore> {
  const store = new LocalStore(new MemoryPersistence());
  await store.ready;
  store.importData(payload, "replace");
  await store.flush();
  store.ackOutbox(store.peekOutbox().map((m) => m.id));
  await store.flush();
  return store;
}

const report: [string, number, string][] = [];
const row = (name: string, ms: number, budget: string) => report.push([name, ms, budget]);

it("store benchmark", async () => {
  const payload = planner(50_000);
  const store = await loaded(payload);

  const todoIds = store.db.items.filter((i) => i.type === "todo").map((i) => i.id);

  store.searchItems("warm-up", false);
  row("search_items 'report' (warm)", time(30, () => store.searchItems("report", false)), "< 10 ms");
  row("search_items 'pla' (warm)", time(30, () => store.searchItems("pla", false)), "< 10 ms");
  row("search_items after a write", time(10, (i) => {
    store.updateItem(todoIds[i], "changed " + i, null);
    store.searchItems("review", false);
  }), "");
  store.listItems("todo", false);
  row("list_items after a write", time(10, (i) => {
    store.updateItem(todoIds[100 + i], "again " + i, null);
    store.listItems("todo", false);
  }), "");
  row("list_items todo", time(30, () => store.listItems("todo", false)), "< 5 ms");
  row("list_items all with archived", time(30, () => store.listItems(null, true)), "< 5 ms");
  row("create_item", time(200, () => store.createItem("todo", "new", '{"status":"todo"}')), "< 1 ms");
  row("update_item", time(200, (i) => store.updateItem(todoIds[i], "t" + i, null)), "< 1 ms");
  await store.flush();

  // A goal with 10 projects of 49 to-dos each: 500 descendants.
  row("delete_items goal with 500 descendants", await timeAsync(10, async (n) => {
    const goal = store.createItem("goal", "big " + n);
    const kids: Item[] = [];
    const rels: Relation[] = [];
    for (let p = 0; p < 10; p++) {
      const project = { ...store.db.items[0], id: `p-${n}-${p}`, type: "project", deleted: false };
      kids.push(project);
      rels.push({ id: `rp-${n}-${p}`, from_id: goal.id, to_id: project.id, rel_type: "parent", created_at: "x", updated_at: "x" });
      for (let t = 0; t < 49; t++) {
        const todo = { ...store.db.items[0], id: `t-${n}-${p}-${t}`, type: "todo", deleted: false };
        kids.push(todo);
        rels.push({ id: `rt-${n}-${p}-${t}`, from_id: project.id, to_id: todo.id, rel_type: "parent", created_at: "x", updated_at: "x" });
      }
    }
    store.importData({ items: kids, relations: rels }, "upsert");
    const start = performance.now();
    const ids = store.deleteItems([goal.id]);
    const ms = performance.now() - start;
    if (ids.length !== 501) throw new Error("cascade missed rows");
    samplesOfDelete.push(ms);
  }).then(() => median(samplesOfDelete)), "");

  // 100,000 rows: 60,000 items (half of them new) and 40,000 relations.
  const upsert: ExportPayload = {
    items: [
      ...payload.items.slice(0, 30_000).map((i) => ({ ...i, title: i.title + " v2", updated_at: "2030-01-01T00:00:00.000Z" })),
      ...payload.items.slice(0, 30_000).map((i) => ({ ...i, id: "n-" + i.id })),
    ],
    relations: payload.relations.map((r) => ({ ...r, updated_at: "2030-01-01T00:00:00.000Z" })),
    tags: [],
    item_tags: [],
    chats: [],
    chat_messages: [],
  };
  row("import_data upsert of 100,000 rows", time(5, () => store.importData(upsert, "upsert")), "< 2 s");

  // Full load from memory and from (fake) IndexedDB.
  const memory = new MemoryPersistence();
  const seeded = new LocalStore(memory);
  await seeded.ready;
  seeded.importData(payload, "replace");
  await seeded.flush();
  const prepared = await memory.load();
  const handOver = { load: async () => prepared, save: async () => {} };
  row("full load, store side only (rows handed over)", await timeAsync(5, async () => {
    await new LocalStore(handOver).ready;
  }), "");
  row("full load (memory back-end)", await timeAsync(5, async () => {
    await new LocalStore(memory).ready;
  }), "");

  const factory = new IDBFactory();
  const idb = new IndexedDbPersistence(factory);
  const writer = new LocalStore(idb);
  await writer.ready;
  const importStart = performance.now();
  writer.importData(payload, "replace");
  const syncPart = performance.now() - importStart;
  await writer.flush();
  row("import 92,200 rows into IndexedDB: main-thread part", syncPart, "");
  row("full load (fake-indexeddb)", await timeAsync(3, async () => {
    await new LocalStore(new IndexedDbPersistence(factory)).ready;
  }), "");

  // 200 single-row writes, each saved: the synchronous part and the whole transaction.
  const writes: number[] = [];
  const durable: number[] = [];
  const ids = writer.db.items.filter((i) => i.type === "todo").map((i) => i.id);
  for (let i = 0; i < 200; i++) {
    const start = performance.now();
    writer.updateItem(ids[i], "w" + i, null);
    const flushing = writer.flush();
    writes.push(performance.now() - start);
    await flushing;
    durable.push(performance.now() - start);
  }
  row("single-row write + save issue (fake-indexeddb), main thread", median(writes), "< 2 ms");
  row("single-row write until durable (fake-indexeddb)", median(durable), "");
  row("transactions for 200 writes", idb.transactions, "");

  console.log("\nmedian ms   budget    operation");
  for (const [name, ms, budget] of report) console.log(`${ms.toFixed(3).padStart(9)}   ${budget.padEnd(8)}  ${name}`);
}, 600_000);

const samplesOfDelete: number[] = [];
