import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LocalStore } from "../../src/store/localStore";
import { MemoryPersistence } from "../../src/store/persistence";
import { MemoryStorage } from "../store/helpers";

/** A web-lock manager whose first grant can be stolen; later requests wait forever. */
function fakeLocks() {
  let steal: ((error: unknown) => void) | null = null;
  const locks = {
    request(name: string, a: unknown, b?: unknown) {
      const callback = (typeof a === "function" ? a : b) as (lock: unknown) => Promise<unknown>;
      if (steal === null) {
        return new Promise((_, reject) => {
          steal = reject;
          void callback({ name });
        });
      }
      return new Promise(() => {});
    },
  };
  return { locks, steal: () => steal?.(new DOMException("The lock was stolen", "AbortError")) };
}

beforeEach(() => {
  vi.resetModules();
  vi.stubGlobal("sessionStorage", new MemoryStorage());
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("losing the workspace lock", () => {
  it("stops sync, saves, then stops saving for good", async () => {
    const { locks, steal } = fakeLocks();
    vi.stubGlobal("navigator", { locks });
    const { startWorkspaceLock, workspaceLockState } = await import("../../src/platform/workspaceLock");
    const persistence = new MemoryPersistence();
    const store = new LocalStore(persistence);
    await store.ready;
    const steps: string[] = [];
    startWorkspaceLock({
      stopSync: () => steps.push("stop sync"),
      flush: async () => {
        steps.push("flush");
        await store.flush();
      },
      stopSaving: () => {
        steps.push("stop saving");
        store.stopSaving();
      },
      reload: () => steps.push("reload"),
    });
    await vi.waitUntil(() => workspaceLockState() === "leader");
    const before = store.createItem("todo", "before");
    steal();
    await vi.waitUntil(() => workspaceLockState() === "blocked");
    expect(steps).toEqual(["stop sync", "flush", "stop saving"]);
    const saves = persistence.saves;
    store.createItem("todo", "after the other tab took over");
    await new Promise((r) => setTimeout(r, 0));
    expect(persistence.saves).toBe(saves);
    expect(persistence.snapshot!.items.map((i) => i.id)).toEqual([before.id]);
  });

  it("stops saving even when the last save fails", async () => {
    const { locks, steal } = fakeLocks();
    vi.stubGlobal("navigator", { locks });
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { startWorkspaceLock, workspaceLockState } = await import("../../src/platform/workspaceLock");
    const stopSaving = vi.fn();
    startWorkspaceLock({ flush: () => Promise.reject(new Error("disk full")), stopSaving, reload: () => {} });
    await vi.waitUntil(() => workspaceLockState() === "leader");
    steal();
    await vi.waitUntil(() => workspaceLockState() === "blocked");
    expect(stopSaving).toHaveBeenCalledTimes(1);
  });
});
