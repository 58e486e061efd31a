import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { makeStore } from "./helpers";
import type { LocalStore } from "../../src/store/localStore";
import type { StoreClient } from "../../src/store/commands";
import { addDays, localDateTime, localDay, parseProperties } from "../../src/store/model";
import { nextTickDelay, startMidnightTimer, type AccountSeam, type MidnightOptions } from "../../src/store/midnight";

describe("next tick", () => {
  it.each([
    ["late evening", [2024, 2, 10, 23, 59, 59, 900]],
    ["just after the last tick", [2024, 2, 10, 0, 0, 5, 0]],
    ["just before the tick time", [2024, 2, 10, 0, 0, 4, 500]],
    ["noon", [2024, 5, 15, 12, 0, 0, 0]],
    ["year end", [2024, 11, 31, 18, 0, 0, 0]],
    ["before New York springs forward", [2024, 2, 9, 22, 0, 0, 0]],
    ["before Berlin springs forward", [2024, 2, 30, 22, 0, 0, 0]],
    ["before Berlin falls back", [2024, 9, 26, 22, 0, 0, 0]],
    ["before Lord Howe moves back half an hour", [2024, 3, 6, 22, 0, 0, 0]],
    ["before Lord Howe moves forward half an hour", [2024, 9, 5, 22, 0, 0, 0]],
    ["on a day that springs forward in New York", [2024, 2, 10, 1, 0, 0, 0]],
  ])("%s: 00:00:05 of the next local day", (_name, parts) => {
    const [y, mo, d, h, mi, s, ms] = parts;
    const now = new Date(y, mo, d, h, mi, s, ms);
    const delay = nextTickDelay(now);
    expect(delay).toBeGreaterThanOrEqual(1000);
    expect(localDateTime(new Date(now.getTime() + delay))).toBe(addDays(localDay(now), 1) + "T00:00:05");
  });

  it("waits a day when the clock reads no time", () => {
    expect(nextTickDelay(new Date(NaN))).toBe(86_400_000);
  });
});

describe("midnight timer", () => {
  let store: LocalStore;
  let stop: (() => void) | undefined;

  beforeEach(async () => {
    ({ store } = await makeStore());
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    // A quarter to midnight, local time, on the day before a new day.
    vi.setSystemTime(new Date(2024, 2, 10, 23, 45, 0));
  });
  afterEach(() => {
    stop?.();
    stop = undefined;
    vi.useRealTimers();
  });

  const toTick = () => nextTickDelay(new Date());
  const todo = (date: string) => store.createItem("todo", "T", JSON.stringify({ status: "todo", schedule: { kind: "dated", date } }));
  const dayOf = (id: string) => (parseProperties(store.getItem(id)).schedule as { date: string }).date;
  const spawnedCount = () => store.listItems("todo", false).filter((t) => parseProperties(t).routine_id).length;
  const signedOut = (): AccountSeam & { checks: number } => {
    const seam = { checks: 0, isSignedIn: () => (seam.checks++, false), syncNow: vi.fn() };
    return seam;
  };

  function start(options: Partial<MidnightOptions> = {}) {
    const refresh = vi.fn();
    stop = startMidnightTimer({ store, refresh, account: signedOut(), ...options });
    return refresh;
  }

  it("runs at start, then at 00:00:05 of the next local day, each time rolling over and spawning", async () => {
    const late = todo("2024-03-09");
    store.createItem("routine", "Stretch", JSON.stringify({ trigger: { type: "schedule_based", rrule: "FREQ=DAILY", first_run: "2024-03-01" }, instance_defaults: {} }));
    const refresh = start();

    await vi.advanceTimersByTimeAsync(0);
    expect(dayOf(late.id)).toBe("2024-03-10");
    expect(spawnedCount()).toBe(1);
    expect(refresh).toHaveBeenCalledTimes(1);

    await vi.advanceTimersByTimeAsync(toTick() - 1);
    expect(dayOf(late.id)).toBe("2024-03-10");
    expect(refresh).toHaveBeenCalledTimes(1);

    await vi.advanceTimersByTimeAsync(1);
    expect(localDateTime(new Date())).toBe("2024-03-11T00:00:05");
    expect(dayOf(late.id)).toBe("2024-03-11");
    expect(spawnedCount()).toBe(2);
    expect(refresh).toHaveBeenCalledTimes(2);
    expect(vi.getTimerCount()).toBe(1);
  });

  it("catches up within an hour when the device slept through midnight", async () => {
    vi.setSystemTime(new Date(2024, 2, 10, 0, 30, 0));
    const late = todo("2024-03-09");
    start();
    await vi.advanceTimersByTimeAsync(0);
    expect(dayOf(late.id)).toBe("2024-03-10");

    // Asleep: the wall clock moves on, the timers do not.
    vi.setSystemTime(new Date(2024, 2, 11, 7, 0, 0));
    await vi.advanceTimersByTimeAsync(3_600_000);
    expect(dayOf(late.id)).toBe("2024-03-11");
    expect(vi.getTimerCount()).toBe(1);
  });

  it("announces nothing when nothing changed", async () => {
    const refresh = start();
    await vi.advanceTimersByTimeAsync(0);
    await vi.advanceTimersByTimeAsync(toTick());
    expect(refresh).not.toHaveBeenCalled();
  });

  it("waits for the demo workspace to be seeded", async () => {
    let seeded!: () => void;
    const seeding = new Promise<void>((resolve) => (seeded = resolve));
    const late = todo("2024-03-09");
    start({ waitForSeeding: () => seeding });

    await vi.advanceTimersByTimeAsync(0);
    expect(dayOf(late.id)).toBe("2024-03-09");
    seeded();
    await vi.advanceTimersByTimeAsync(0);
    expect(dayOf(late.id)).toBe("2024-03-10");
  });

  it("while signed in changes nothing locally; a tick refreshes and syncs", async () => {
    const late = todo("2024-03-09");
    const routine = store.createItem("routine", "R", JSON.stringify({ trigger: { type: "schedule_based", rrule: "FREQ=DAILY", first_run: "2024-03-01" }, instance_defaults: {} }));
    const syncNow = vi.fn();
    const refresh = start({ account: { isSignedIn: () => true, syncNow } });

    await vi.advanceTimersByTimeAsync(0);
    expect(refresh).not.toHaveBeenCalled();
    expect(syncNow).not.toHaveBeenCalled();

    await vi.advanceTimersByTimeAsync(toTick());
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(syncNow).toHaveBeenCalledTimes(1);
    expect(dayOf(late.id)).toBe("2024-03-09");
    expect(store.getItem(routine.id).properties).toBe(routine.properties);
    expect(spawnedCount()).toBe(0);
  });

  const failing: [string, (store: LocalStore) => Partial<MidnightOptions>][] = [
    ["the store fails every call", (s) => ({ store: failingClient(s) })],
    ["the seeding fails", () => ({ waitForSeeding: () => Promise.reject(new Error("seed")) })],
    ["the refresh throws", () => ({ refresh: () => { throw new Error("refresh"); } })],
    ["the batch fails", () => ({ batch: () => Promise.reject(new Error("batch")) })],
    ["the sign-in check throws", () => ({ account: { isSignedIn: () => { throw new Error("account"); }, syncNow: () => undefined } })],
    ["syncing fails", () => ({ account: { isSignedIn: () => true, syncNow: () => Promise.reject(new Error("offline")) } })],
  ];

  it.each(failing)("keeps ticking when %s", async (_name, make) => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    let runs = 0;
    const counting = { ...make(store) };
    const seed = counting.waitForSeeding;
    counting.waitForSeeding = () => {
      runs += 1;
      return seed ? seed() : Promise.resolve();
    };
    todo("2024-03-09");
    start(counting);

    for (let day = 0; day < 3; day++) {
      await vi.advanceTimersByTimeAsync(0);
      await vi.advanceTimersByTimeAsync(toTick());
    }
    expect(runs).toBe(4);
    expect(vi.getTimerCount()).toBe(1);
  });

  it("stops for good", async () => {
    const account = signedOut();
    start({ account });
    await vi.advanceTimersByTimeAsync(0);
    stop!();
    await vi.advanceTimersByTimeAsync(3 * 86_400_000);
    expect(account.checks).toBe(1);
    expect(vi.getTimerCount()).toBe(0);
  });
});

function failingClient(store: LocalStore): StoreClient {
  return new Proxy(store, {
    get(target, key: string) {
      const value = Reflect.get(target, key, target);
      return typeof value === "function" ? () => Promise.reject(new Error("store down")) : value;
    },
  }) as unknown as StoreClient;
}
