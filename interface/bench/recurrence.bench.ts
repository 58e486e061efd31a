// How long the roll-forward of a long-idle routine takes: a daily routine
// whose last todo was spawned ten years ago walks about 3,650 occurrences.
// Run: npx vitest bench --run bench/recurrence.bench.ts

import { bench, describe } from "vitest";
import { addDays } from "../src/store/model";
import { latestDueOccurrence, nextOccurrence, anchorRecurrence, parseRecurrence } from "../src/store/recurrence";

const TODAY = "2024-03-10";
const TEN_YEARS_AGO = addDays(TODAY, -3653);

function routine(rrule: string, firstRun: string, lastGenerated: string) {
  return {
    deleted: false,
    properties: JSON.stringify({
      trigger: { type: "schedule_based", rrule, first_run: firstRun },
      instance_defaults: {},
      last_generated_at: lastGenerated,
    }),
  };
}

const daily = routine("FREQ=DAILY;INTERVAL=1", TEN_YEARS_AGO, TEN_YEARS_AGO);
const weekdays = routine("FREQ=WEEKLY;INTERVAL=1;BYDAY=MO,TU,WE,TH,FR", TEN_YEARS_AGO, TEN_YEARS_AGO);
const lastFriday = routine("FREQ=MONTHLY;INTERVAL=1;BYDAY=-1FR", TEN_YEARS_AGO, TEN_YEARS_AGO);

if (latestDueOccurrence(daily, TODAY) !== TODAY) throw new Error("daily routine should be due today");

// vitest's table has no median; print one per case from a plain timed loop.
function median(fn: () => void, runs = 201): number {
  for (let i = 0; i < 20; i++) fn();
  const times: number[] = [];
  for (let i = 0; i < runs; i++) {
    const start = performance.now();
    fn();
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

for (const [name, r] of [
  ["daily", daily],
  ["every weekday", weekdays],
  ["last Friday of the month", lastFriday],
] as const) {
  console.log(`median latestDueOccurrence (${name}, last spawned ten years ago): ${median(() => latestDueOccurrence(r, TODAY)).toFixed(3)} ms`);
}

describe("latestDueOccurrence, last spawned ten years ago", () => {
  bench("daily", () => {
    latestDueOccurrence(daily, TODAY);
  });
  bench("every weekday", () => {
    latestDueOccurrence(weekdays, TODAY);
  });
  bench("last Friday of the month", () => {
    latestDueOccurrence(lastFriday, TODAY);
  });
});

describe("nextOccurrence, single step", () => {
  const rule = anchorRecurrence(parseRecurrence("FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TH"), "2024-03-06");
  bench("bi-weekly", () => {
    nextOccurrence(TODAY, "2024-03-06", rule, false);
  });
});
