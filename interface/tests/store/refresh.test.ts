// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Mock } from "vitest";
import { createCommandRunner } from "../../src/store/commands";
import { startMidnightTimer } from "../../src/store/midnight";
import { makeStore, settle } from "./helpers";

let refreshes: Mock<() => void>;
beforeEach(() => {
  refreshes = vi.fn();
  window.addEventListener("norla:refresh", refreshes);
});
afterEach(() => {
  window.removeEventListener("norla:refresh", refreshes);
  vi.restoreAllMocks();
});

function gate() {
  let open!: () => void;
  const shut = new Promise<void>((resolve) => (open = resolve));
  return { shut, open };
}

describe("batches and other writers", () => {
  it("a write by someone else while a batch is open is announced when the batch ends", async () => {
    const { store } = await makeStore();
    const { commandClient, runBatch } = createCommandRunner(store);
    const { shut, open } = gate();
    const batch = runBatch(async () => {
      await shut;
      return 0;
    });
    await commandClient.createItem("todo", "made by an agent meanwhile");
    await settle();
    expect(refreshes).not.toHaveBeenCalled();
    open();
    await batch;
    await settle();
    expect(refreshes).toHaveBeenCalledTimes(1);
  });

  it("a batch in which nothing changed announces nothing; nested batches announce once, at the outer end", async () => {
    const { store } = await makeStore();
    const { commandClient, runBatch } = createCommandRunner(store);
    await runBatch(async () => commandClient.listItems());
    await settle();
    expect(refreshes).not.toHaveBeenCalled();
    await runBatch(async () => {
      await runBatch(async () => commandClient.createTag("inner"));
      await settle();
      expect(refreshes).not.toHaveBeenCalled();
      await commandClient.createTag("outer");
    });
    await settle();
    expect(refreshes).toHaveBeenCalledTimes(1);
  });

  it("a create_item during the midnight run's start-up is announced", async () => {
    const { store } = await makeStore();
    const { commandClient, runBatch } = createCommandRunner(store);
    const { shut, open } = gate();
    const stop = startMidnightTimer({
      store: commandClient,
      batch: runBatch,
      waitForSeeding: () => Promise.resolve(),
      account: { isSignedIn: () => false, syncNow: () => undefined },
    });
    // The run's batch is open while it reads the planner; hold it there.
    const listItems = commandClient.listItems;
    vi.spyOn(commandClient, "listItems").mockImplementation(async (...args) => {
      await shut;
      return listItems(...args);
    });
    await settle();
    await commandClient.createItem("todo", "from an agent");
    open();
    await settle();
    await settle();
    expect(refreshes).toHaveBeenCalledTimes(1);
    stop();
  });
});
