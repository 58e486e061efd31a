// @vitest-environment jsdom
import { describe, expect, it, vi } from "vitest";
import { STORE_COMMANDS, createCommandRunner, dispatchCommand } from "../../src/store/commands";
import { createLookups } from "../../src/store/lookups";
import { makeStore, settle } from "./helpers";

async function setup() {
  const { store } = await makeStore();
  const runner = createCommandRunner(store);
  const refreshes = vi.fn();
  window.addEventListener("norla:refresh", refreshes);
  return { store, ...runner, refreshes, done: () => window.removeEventListener("norla:refresh", refreshes) };
}

describe("runCommand", () => {
  it("has the 35 store commands, each a method of the store", async () => {
    const { store } = await makeStore();
    expect(STORE_COMMANDS).toHaveLength(35);
    for (const c of STORE_COMMANDS) expect(typeof store[c.method]).toBe("function");
  });

  it("fills missing arguments with null and passes the store's error text unchanged", async () => {
    const { runCommand, commandClient, done } = await setup();
    const item = await runCommand<{ title: null; type: string }>("create_item", { itemType: "todo" });
    expect(item.title).toBeNull();
    await expect(commandClient.getItem("nope")).rejects.toThrow("Item not found: nope");
    await expect(commandClient.updateItem("nope")).rejects.toThrow("Item not found: nope");
    done();
  });

  it("announces one refresh per turn, none for reads, none inside a batch, none after a failure", async () => {
    const { runCommand, commandClient, runBatch, refreshes, done } = await setup();
    await Promise.all([commandClient.createTag("a"), commandClient.createTag("b"), commandClient.createItem("todo")]);
    await settle();
    expect(refreshes).toHaveBeenCalledTimes(1);

    await commandClient.listItems();
    await commandClient.createChat("chats are quiet");
    await expect(runCommand("create_tag", { name: "a" })).rejects.toThrow("UNIQUE constraint failed: tags.name (a)");
    await settle();
    expect(refreshes).toHaveBeenCalledTimes(1);

    await runBatch(async () => {
      await commandClient.createTag("c");
      await commandClient.createTag("d");
    });
    await expect(runBatch(() => Promise.reject(new Error("stopped")))).rejects.toThrow("stopped");
    await settle();
    expect(refreshes).toHaveBeenCalledTimes(1);
    await commandClient.createTag("e");
    await settle();
    expect(refreshes).toHaveBeenCalledTimes(2);
    done();
  });

  it("outside the shell a native command warns and answers nothing", async () => {
    const { runCommand, done } = await setup();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(await runCommand("save_export_archive", { bytes: [] })).toBeUndefined();
    expect(warn.mock.calls[0].join(" ")).toContain("save_export_archive");
    warn.mockRestore();
    done();
  });

  it("the dispatcher refuses an unknown name over any client", async () => {
    const { store } = await makeStore();
    await expect(dispatchCommand(store, "drop_tables", {})).rejects.toThrow("unknown command: drop_tables");
    expect(await dispatchCommand(store, "list_tags")).toEqual([]);
  });
});

describe("cached lookups", () => {
  it.each(["norla:refresh", "norla:status-change", "norla:undo"])("are dropped on %s", async (event) => {
    const { store } = await makeStore();
    const { runCommand } = createCommandRunner(store);
    const lookups = createLookups(runCommand);
    const project = store.createItem("project");
    const todo = store.createItem("todo");
    const first = await lookups.itemLookup();
    expect(await lookups.itemLookup()).toBe(first);
    store.createRelation(project.id, todo.id, "parent");
    window.dispatchEvent(new Event(event));
    expect(await lookups.itemLookup()).not.toBe(first);
    expect((await lookups.parentGraph()).childrenOf.get(project.id)).toEqual([todo.id]);
  });
});
