// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ShellBridge } from "../../src/platform";
import { createCommandRunner } from "../../src/store/commands";
import type { BridgeOptions } from "../../src/agent/mcpBridge";
import { LocalStore } from "../../src/store/localStore";
import { FaultyIdb } from "../store/faultyIdb";
import { makeStore, settle } from "../store/helpers";

interface Answer {
  callId: string;
  ok: boolean;
  payload: string;
}

/** A stand-in for the shell's page bridge that records what the page does. */
function fakeShell() {
  const steps: string[] = [];
  const handlers = new Map<string, (payload: unknown) => void>();
  const answers: Answer[] = [];
  let registered: unknown = null;
  let failRegistration = false;
  let failAnswers = false;
  const bridge: ShellBridge = {
    invoke: async (name, args = {}) => {
      steps.push("invoke " + name);
      if (name === "register_mcp_tools") {
        if (failRegistration) throw new Error("invalid tool schema: broken");
        registered = args.tools;
        return (args.tools as unknown[]).length;
      }
      if (name === "mcp_tool_result") {
        if (failAnswers) throw new Error("window is closing");
        answers.push(args as unknown as Answer);
        return null;
      }
      throw new Error("unexpected command " + name);
    },
    listen: (event, handler) => {
      steps.push("listen " + event);
      handlers.set(event, handler);
      return () => handlers.delete(event);
    },
  };
  window.__NORLA_IPC__ = bridge;
  return {
    steps,
    answers,
    registered: () => registered,
    failRegistration: () => (failRegistration = true),
    failAnswers: () => (failAnswers = true),
    /** Emits one "mcp:tool-call" the way the shell does. */
    call(callId: string, name: string, input?: unknown) {
      const handler = handlers.get("mcp:tool-call");
      if (!handler) throw new Error("the page is not listening");
      handler(input === undefined ? { callId, name } : { callId, name, input });
    },
    async answerOf(callId: string): Promise<Answer> {
      for (let i = 0; i < 100; i++) {
        const found = answers.find((a) => a.callId === callId);
        if (found) return found;
        await settle();
      }
      throw new Error("no answer for " + callId);
    },
  };
}

async function start(options: BridgeOptions = {}) {
  const { store, persistence } = await makeStore();
  const { commandClient } = createCommandRunner(store);
  // A fresh module per test: the bridge starts once per page load.
  const { initMcpBridge } = await import("../../src/agent/mcpBridge");
  const init = (more: BridgeOptions = {}) => initMcpBridge({ client: commandClient, durable: () => store.durable(), ...options, ...more });
  return { store, persistence, init };
}

beforeEach(() => vi.resetModules());
afterEach(() => {
  delete window.__NORLA_IPC__;
  vi.restoreAllMocks();
});

describe("starting", () => {
  it("does nothing outside the shell", async () => {
    const errors = vi.spyOn(console, "error");
    const { init } = await start();
    await expect(init()).resolves.toBeUndefined();
    // Registering would have been refused outside the shell and logged.
    expect(errors).not.toHaveBeenCalled();
  });

  it("listens before it registers the MCP form of the catalogue, once per page load", async () => {
    const shell = fakeShell();
    const { init } = await start();
    await init();
    await init();
    expect(shell.steps).toEqual(["listen mcp:tool-call", "invoke register_mcp_tools"]);
    const tools = shell.registered() as { name: string; inputSchema: unknown; annotations: unknown }[];
    expect(tools).toHaveLength(26);
    expect(tools[0]).toMatchObject({ name: "search_items", inputSchema: { type: "object" }, annotations: { readOnlyHint: true } });
  });

  it("keeps listening when the registration fails, and does not retry it", async () => {
    const shell = fakeShell();
    shell.failRegistration();
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const { init } = await start();
    await init();
    expect(errors).toHaveBeenCalledWith("[mcp] failed to register tools:", expect.any(Error));
    shell.call("c1", "list_tags");
    expect(await shell.answerOf("c1")).toEqual({ callId: "c1", ok: true, payload: "[]" });
    expect(shell.steps.filter((s) => s === "invoke register_mcp_tools")).toHaveLength(1);
  });
});

describe("answering", () => {
  it("answers each call once with its result, or with the error's message", async () => {
    const shell = fakeShell();
    const { store, init } = await start();
    await init();
    const item = store.createItem("todo", "Pay rent", '{"status":"todo","priority":"none"}');
    shell.call("ok", "get_item", { id: item.id });
    shell.call("missing", "get_item", { id: "nope" });
    shell.call("unknown", "make_coffee", {});
    shell.call("no-input", "list_tags");
    expect(JSON.parse((await shell.answerOf("ok")).payload).title).toBe("Pay rent");
    expect(await shell.answerOf("missing")).toEqual({ callId: "missing", ok: false, payload: "Item not found: nope" });
    expect(await shell.answerOf("unknown")).toEqual({
      callId: "unknown",
      ok: false,
      payload: "Unknown tool: make_coffee. Re-check the tool name against the provided tool list.",
    });
    expect(await shell.answerOf("no-input")).toEqual({ callId: "no-input", ok: true, payload: "[]" });
    await settle();
    expect(shell.answers).toHaveLength(4);
  });

  it("answers a write only once its save is durable; a read at once", async () => {
    const shell = fakeShell();
    let markDurable: () => void = () => {};
    const durable = vi.fn(() => new Promise<void>((resolve) => (markDurable = resolve)));
    const { init } = await start({ durable });
    await init();
    shell.call("write", "create_tag", { name: "Focus" });
    await settle();
    expect(durable).toHaveBeenCalledTimes(1);
    shell.call("read", "list_tags");
    expect(JSON.parse((await shell.answerOf("read")).payload)).toEqual([expect.objectContaining({ name: "Focus" })]);
    expect(shell.answers.map((a) => a.callId)).toEqual(["read"]);
    markDurable();
    expect((await shell.answerOf("write")).ok).toBe(true);
    expect(durable).toHaveBeenCalledTimes(1);
  });

  it("answers a write only after a strict save, though the save began before the bridge asked for durability", async () => {
    const shell = fakeShell();
    const idb = new FaultyIdb();
    const store = new LocalStore(idb.persistence());
    await store.ready;
    await store.flush();
    const { commandClient } = createCommandRunner(store);
    const { initMcpBridge } = await import("../../src/agent/mcpBridge");
    await initMcpBridge({ client: commandClient, durable: () => store.durable() });
    const before = idb.durabilities.length;
    shell.call("w", "create_item", { item_type: "todo", title: "Stored strictly" });
    expect((await shell.answerOf("w")).ok).toBe(true);
    const used = idb.durabilities.slice(before);
    expect(used.length).toBeGreaterThan(0);
    expect(used.every((d) => d === "strict")).toBe(true);
  });

  it("answers a write whose save fails with an error, never with success", async () => {
    const shell = fakeShell();
    const { store, persistence, init } = await start();
    await init();
    vi.spyOn(persistence, "save").mockRejectedValue(new Error("QuotaExceededError: disk full"));
    vi.spyOn(console, "error").mockImplementation(() => {});
    shell.call("w", "create_item", { item_type: "todo", title: "Unsaved" });
    const answer = await shell.answerOf("w");
    expect(answer.ok).toBe(false);
    expect(answer.payload).toBe(
      "The change could not be saved: QuotaExceededError: disk full. It shows in the open planner but is not stored yet.",
    );
    // Once saving works again the next write carries the earlier one to disk.
    vi.mocked(persistence.save).mockRestore();
    shell.call("w2", "create_item", { item_type: "todo", title: "Saved" });
    expect((await shell.answerOf("w2")).ok).toBe(true);
    const saved = persistence.snapshot?.items.map((i) => i.title).sort();
    expect(saved).toEqual(["Saved", "Unsaved"]);
    expect(store.listItems("todo")).toHaveLength(2);
  });

  it("survives a tool that throws: the page answers the next call", async () => {
    const shell = fakeShell();
    const { store, init } = await start();
    const item = store.createItem("todo", "Tag me", '{"status":"todo","priority":"none"}');
    vi.spyOn(store, "listTags").mockImplementationOnce(() => {
      throw new TypeError("cannot read the tag table");
    });
    await init();
    shell.call("bad", "tag_item", { item_id: item.id, tag_name: "x" });
    expect(await shell.answerOf("bad")).toEqual({ callId: "bad", ok: false, payload: "cannot read the tag table" });
    shell.call("good", "tag_item", { item_id: item.id, tag_name: "x" });
    expect((await shell.answerOf("good")).ok).toBe(true);
    expect(store.getItemTags(item.id).map((t) => t.name)).toEqual(["x"]);
  });

  it("passes a thrown value that is not an error as text", async () => {
    const shell = fakeShell();
    const { store, init } = await start();
    vi.spyOn(store, "listTags").mockImplementationOnce(() => {
      throw "plain text failure";
    });
    await init();
    shell.call("odd", "list_tags");
    expect(await shell.answerOf("odd")).toEqual({ callId: "odd", ok: false, payload: "plain text failure" });
  });

  it("logs an answer the shell refuses and carries on", async () => {
    const shell = fakeShell();
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const { init } = await start();
    await init();
    shell.failAnswers();
    shell.call("lost", "list_tags");
    for (let i = 0; i < 20 && errors.mock.calls.length === 0; i++) await settle();
    expect(errors).toHaveBeenCalledWith("[mcp] failed to report tool result:", expect.any(Error));
  });

  it("ignores an event without a call id, since it cannot be answered", async () => {
    const shell = fakeShell();
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const { init } = await start();
    await init();
    shell.call(undefined as unknown as string, "list_tags");
    await settle();
    expect(shell.answers).toEqual([]);
    expect(errors).toHaveBeenCalledWith("[mcp] ignored a malformed tool call:", expect.anything());
  });
});
