// How long the midnight spawn takes over 1,000 routines, on a workspace that
// also holds 2,000 to-dos: once when every routine is due (a day's first run),
// once when none is (every later run that day), directly on the LocalStore and
// through the commandClient the interface uses.
// Run: npx vitest bench --run bench/routines.bench.ts

import { bench, describe } from "vitest";
import { LocalStore } from "../src/store/localStore";
import { MemoryPersistence } from "../src/store/persistence";
import { createCommandRunner } from "../src/store/commands";
import type { StoreClient } from "../src/store/commands";
import type { StoreSnapshot } from "../src/store/snapshot";
import { addDays } from "../src/store/model";
import { spawnDueRoutines } from "../src/store/routines";

const TODAY = "2024-03-10";
const ROUTINES = 1_000;

const RULES = [
  "FREQ=DAILY;INTERVAL=1",
  "FREQ=WEEKLY;INTERVAL=1;BYDAY=MO,TU,WE,TH,FR,SA,SU",
  "FREQ=WEEKLY;INTERVAL=2;BYDAY=SU,MO,TU,WE,TH,FR,SA",
  "FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=1,10,20",
];

async function workspace(): Promise<StoreSnapshot> {
  const persistence = new MemoryPersistence();
  const store = new LocalStore(persistence);
  await store.ready;
  for (let i = 0; i < 2_000; i++) {
    store.createItem("todo", "Todo " + i, JSON.stringify({ status: "todo", priority: "none", schedule: { kind: "dated", date: addDays(TODAY, (i % 30) - 15) } }));
  }
  for (let i = 0; i < ROUTINES; i++) {
    // Each routine is a week or more behind, so every one has something due today.
    store.createItem(
      "routine",
      "Routine " + i,
      JSON.stringify({
        trigger: { type: "schedule_based", rrule: RULES[i % RULES.length], first_run: "2024-01-10" },
        instance_defaults: { default_priority: "low" },
        last_generated_at: addDays(TODAY, -7 - (i % 20)),
        paused: false,
      }),
    );
  }
  await store.flush();
  return persistence.snapshot!;
}

const base = await workspace();

async function freshStore(): Promise<LocalStore> {
  const store = new LocalStore(new MemoryPersistence(base));
  await store.ready;
  return store;
}

type Via = (store: LocalStore) => StoreClient;
const direct: Via = (store) => store;
const viaCommands: Via = (store) => createCommandRunner(store).commandClient;

// vitest's table has no median; print one per case from a plain timed loop,
// each run on its own copy of the workspace so every run finds the same work.
async function median(via: Via, allDue: boolean, runs = 21): Promise<{ ms: number; spawned: number }> {
  const times: number[] = [];
  let spawned = 0;
  for (let i = 0; i < runs + 3; i++) {
    const store = await freshStore();
    if (!allDue) await spawnDueRoutines(store, { today: TODAY });
    const client = via(store);
    const start = performance.now();
    spawned = await spawnDueRoutines(client, { today: TODAY });
    const elapsed = performance.now() - start;
    await store.flush();
    if (i >= 3) times.push(elapsed);
  }
  times.sort((a, b) => a - b);
  return { ms: times[Math.floor(times.length / 2)], spawned };
}

for (const [name, via] of [
  ["LocalStore", direct],
  ["commandClient", viaCommands],
] as const) {
  for (const allDue of [true, false]) {
    const { ms, spawned } = await median(via, allDue);
    if (spawned !== (allDue ? ROUTINES : 0)) throw new Error(`expected ${allDue ? ROUTINES : 0} spawned, got ${spawned}`);
    console.log(`median spawnDueRoutines over ${ROUTINES} routines (${allDue ? "all due" : "none due"}, ${name}): ${ms.toFixed(2)} ms`);
  }
}

const settled = await freshStore();
await spawnDueRoutines(settled, { today: TODAY });

describe("spawnDueRoutines over 1,000 routines, none due", () => {
  bench("LocalStore", async () => {
    await spawnDueRoutines(settled, { today: TODAY });
  });
  const client = viaCommands(settled);
  bench("commandClient", async () => {
    await spawnDueRoutines(client, { today: TODAY });
  });
});
