// @vitest-environment jsdom
import { describe, expect, it, vi } from "vitest";
import { STORE_COMMANDS, createCommandRunner, dispatchCommand } from "../../src/store/commands";
import type { CommandRunner } from "../../src/store/commands";
import type { LocalStore } from "../../src/store/localStore";
import type { Item } from "../../src/store/types";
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

  it("announces one refresh per turn, none for reads or chats, one at a batch's end, none after a failure", async () => {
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
      await settle();
      expect(refreshes).toHaveBeenCalledTimes(1);
      await commandClient.createTag("d");
    });
    await settle();
    expect(refreshes).toHaveBeenCalledTimes(2);
    await expect(runBatch(() => Promise.reject(new Error("stopped")))).rejects.toThrow("stopped");
    await settle();
    expect(refreshes).toHaveBeenCalledTimes(2);
    await commandClient.createTag("e");
    await settle();
    expect(refreshes).toHaveBeenCalledTimes(3);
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
  const changes: [string, (store: LocalStore, runner: CommandRunner, project: Item, todo: Item) => Promise<unknown> | void][] = [
    ["a local command", (_s, r, project, todo) => r.commandClient.createRelation(project.id, todo.id, "parent")],
    ["a change by the undo stack", (_s, r, project, todo) => r.undoClient.createRelation(project.id, todo.id, "parent")],
    ["a pulled change", (s, _r, project, todo) =>
      s.applyRemote([{ table: "relations", key: "r1", row: { id: "r1", from_id: project.id, to_id: todo.id, rel_type: "parent", created_at: "x", updated_at: "x" } }])],
    ["a full download", (s, _r, project, todo) =>
      s.replaceAll({ items: [project, todo], relations: [{ id: "r1", from_id: project.id, to_id: todo.id, rel_type: "parent", created_at: "x", updated_at: "x" }] }, 1)],
  ];

  it.each(changes)("are dropped on %s", async (_what, change) => {
    const { store } = await makeStore();
    const runner = createCommandRunner(store);
    const lookups = createLookups(runner.runCommand, store);
    const project = store.createItem("project");
    const todo = store.createItem("todo");
    const first = await lookups.itemLookup();
    expect(await lookups.itemLookup()).toBe(first);
    expect((await lookups.parentGraph()).childrenOf.get(project.id)).toBeUndefined();
    await change(store, runner, project, todo);
    expect(await lookups.itemLookup()).not.toBe(first);
    expect((await lookups.parentGraph()).childrenOf.get(project.id)).toEqual([todo.id]);
  });

  it("hear each change with its source", async () => {
    const { store } = await makeStore();
    const runner = createCommandRunner(store);
    const heard: string[] = [];
    store.onChange((c) => heard.push(c.source + " " + c.tables.join(",")));
    await runner.commandClient.createItem("todo");
    await runner.undoClient.createTag("t");
    store.applyRemote([{ table: "chats", key: "c", row: { id: "c", title: null, created_at: "x", updated_at: "x" } }]);
    store.createItem("goal");
    expect(heard).toEqual(["local items", "undo tags", "remote chats", "local items"]);
  });

  it("pulled changes to the planner bring a refresh; chats do not", async () => {
    const { store } = await makeStore();
    createCommandRunner(store);
    const refreshes = vi.fn();
    window.addEventListener("norla:refresh", refreshes);
    store.applyRemote([{ table: "chats", key: "c", row: { id: "c", title: null, created_at: "x", updated_at: "x" } }]);
    await settle();
    expect(refreshes).not.toHaveBeenCalled();
    store.applyRemote([{ table: "tags", key: "t", row: { id: "t", name: "t", color: null, created_at: "x", updated_at: "x" } }]);
    await settle();
    expect(refreshes).toHaveBeenCalledTimes(1);
    window.removeEventListener("norla:refresh", refreshes);
  });
});
