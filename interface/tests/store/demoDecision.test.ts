import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FaultyIdb } from "./faultyIdb";
import { MemoryStorage } from "./helpers";

beforeEach(() => {
  vi.resetModules();
  vi.stubGlobal("localStorage", new MemoryStorage());
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("demo mode is decided once, when the page loads", () => {
  it("the flag turning up after load never wipes the real workspace", async () => {
    const idb = new FaultyIdb();
    vi.stubGlobal("indexedDB", idb.factory);
    const { localStore, startStore } = await import("../../src/store/instance");
    const { IndexedDbPersistence } = await import("../../src/store/indexedDb");
    expect(localStore.persistence).toBeInstanceOf(IndexedDbPersistence);
    await localStore.ready;
    const mine = localStore.createItem("todo", "my own");
    await localStore.durable();

    localStorage.setItem("norla_demo", "on");
    await startStore();
    await localStore.durable();
    expect(localStore.db.items.map((i) => i.id)).toEqual([mine.id]);
    expect(localStore.peekOutbox().some((m) => m.op === "purge")).toBe(false);
    expect((await idb.onDisk())!.snapshot.items.map((i) => i.id)).toEqual([mine.id]);
  });

  it("chosen at load, demo mode seeds the sample workspace in memory", async () => {
    localStorage.setItem("norla_demo", "on");
    const { localStore, startStore } = await import("../../src/store/instance");
    const { MemoryPersistence } = await import("../../src/store/persistence");
    localStorage.removeItem("norla_demo");
    await startStore();
    expect(localStore.persistence).toBeInstanceOf(MemoryPersistence);
    expect(localStore.db.items.length).toBeGreaterThan(0);
  });
});
