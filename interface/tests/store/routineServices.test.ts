// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { localStore } from "../../src/store/instance";
import { setAccountSeam } from "../../src/store/midnight";
import { installRoutineServices, spawnOnRoutinesOpen } from "../../src/store/routineServices";
import { parseProperties, today } from "../../src/store/model";

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const routineTodos = (routineId: string) => localStore.listItems("todo", false).filter((t) => parseProperties(t).routine_id === routineId);

afterEach(async () => {
  setAccountSeam(null);
  await localStore.ready;
  localStore.wipeAllData();
});

describe("the planner's routine services", () => {
  it("spawn the next to-do of a finished routine to-do over the interface's store, and announce it", async () => {
    await localStore.ready;
    const routine = localStore.createItem(
      "routine",
      "Stretch",
      JSON.stringify({ trigger: { type: "completion_based", completion_offset: { amount: 1, unit: "day" } }, instance_defaults: {}, last_generated_at: "2024-01-01" }),
    );
    const done = localStore.createItem("todo", "Stretch", JSON.stringify({ status: "done", routine_id: routine.id }));
    const refreshes = vi.fn();
    window.addEventListener("norla:refresh", refreshes);
    const stop = installRoutineServices();
    await settle();
    refreshes.mockClear();

    window.dispatchEvent(new CustomEvent("norla:status-change", { detail: { itemId: done.id, status: "done" } }));
    await settle();
    stop();
    window.removeEventListener("norla:refresh", refreshes);

    expect(routineTodos(routine.id)).toHaveLength(2);
    expect(refreshes).toHaveBeenCalled();
  });

  it.each([
    [false, 1],
    [true, 0],
  ])("opening the Routines list spawns only when nobody is signed in (signed in: %s)", async (signedIn, expected) => {
    await localStore.ready;
    setAccountSeam({ isSignedIn: () => signedIn, syncNow: () => undefined });
    const routine = localStore.createItem(
      "routine",
      "Daily",
      JSON.stringify({ trigger: { type: "schedule_based", rrule: "FREQ=DAILY", first_run: today() }, instance_defaults: {} }),
    );
    expect(await spawnOnRoutinesOpen()).toBe(expected);
    expect(routineTodos(routine.id)).toHaveLength(expected);
  });
});
