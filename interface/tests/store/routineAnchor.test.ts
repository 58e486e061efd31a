import { describe, expect, it } from "vitest";
import { addDays, localDay } from "../../src/store/model";
import { describeRoutine } from "../../src/store/recurrence";
import { spawnDueRoutines } from "../../src/store/routines";
import { itemRow, makeStore } from "./helpers";

/** Noon local time of a day, as a stored moment. */
const noonOf = (day: string) => new Date(Number(day.slice(0, 4)), Number(day.slice(5, 7)) - 1, Number(day.slice(8, 10)), 12).toISOString();

// Agents create routines through create_item, where `first_run` is optional:
// such a routine keeps the day it was made as its anchor.
describe("a schedule-based routine without a first run is anchored on the day it was made", () => {
  it.each([
    // rule, made on, days walked, spawn days, description
    ["FREQ=WEEKLY", "2024-03-06", 22, ["2024-03-06", "2024-03-13", "2024-03-20", "2024-03-27"], "Every Wednesday"],
    ["FREQ=WEEKLY;INTERVAL=2", "2024-03-06", 22, ["2024-03-06", "2024-03-20"], "Every 2 weeks on Wednesday"],
    ["FREQ=MONTHLY", "2024-01-15", 70, ["2024-01-15", "2024-02-15", "2024-03-15"], "Every month on the 15th"],
    ["FREQ=YEARLY", "2024-02-10", 40, ["2024-02-10"], "Every February 10"],
  ])("%s made on %s spawns only on its own days and keeps its description", async (rrule, made, days, expected, description) => {
    const { store } = await makeStore();
    const routine = itemRow("r", "routine", { trigger: { type: "schedule_based", rrule }, instance_defaults: {}, paused: false }, {
      title: "Water",
      created_at: noonOf(made),
      updated_at: noonOf(made),
    });
    store.importData({ items: [routine] }, "upsert");
    const spawnedOn: string[] = [];
    for (let i = 0; i < days; i++) {
      const today = addDays(made, i);
      expect(describeRoutine(store.getItem("r"), today)).toBe(description);
      if ((await spawnDueRoutines(store, { today })) > 0) spawnedOn.push(today);
    }
    expect(spawnedOn).toEqual(expected);
  });

  it("made through create_item today, it reads as anchored on today", async () => {
    const { store } = await makeStore();
    const today = localDay();
    const routine = store.createItem("routine", "Stretch", JSON.stringify({ trigger: { type: "schedule_based", rrule: "FREQ=WEEKLY" } }));
    expect(await spawnDueRoutines(store, { today })).toBe(1);
    for (let i = 1; i < 7; i++) expect(await spawnDueRoutines(store, { today: addDays(today, i) })).toBe(0);
    expect(await spawnDueRoutines(store, { today: addDays(today, 7) })).toBe(1);
    expect(describeRoutine(store.getItem(routine.id), addDays(today, 3))).toBe(describeRoutine(store.getItem(routine.id), today));
  });

  it("a given first run still leads", async () => {
    const { store } = await makeStore();
    const routine = itemRow("r", "routine", { trigger: { type: "schedule_based", rrule: "FREQ=WEEKLY", first_run: "2024-03-07" } }, { created_at: noonOf("2024-03-01") });
    store.importData({ items: [routine] }, "upsert");
    expect(describeRoutine(store.getItem("r"), "2024-03-01")).toBe("Every Thursday");
  });
});
