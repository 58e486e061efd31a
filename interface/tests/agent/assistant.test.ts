// One assistant turn against a fake provider on loopback: the real Anthropic
// SDK and the real fetch, the real executor over a real in-memory store.

import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { runLocalAssistant } from "../../src/agent/assistant/run";
import { TEST_BASE_URL_KEY } from "../../src/agent/assistant/endpoints";
import { MAX_STEPS_REPLY } from "../../src/agent/assistant/openai";
import { NO_CONFIRMATION_UI, STOPPED_BEFORE_RUN, USER_DECLINED } from "../../src/agent/assistant/queue";
import type { AssistantOptions, ConversationMessage, ProviderSettings } from "../../src/agent/assistant/types";
import { plannerTools, toOpenAiTools } from "../../src/agent/tools";
import { createCommandRunner } from "../../src/store/commands";
import type { LocalStore } from "../../src/store/localStore";
import { parseProperties } from "../../src/store/model";
import { MemoryStorage, makeStore } from "../store/helpers";
import {
  FakeProvider,
  anthropicError,
  anthropicTurn,
  openAiCall,
  openAiFrames,
  openAiTurn,
  resplit,
} from "../fakes/providers";

const fake = new FakeProvider();

beforeAll(async () => {
  await fake.start();
  (globalThis as { localStorage?: unknown }).localStorage = new MemoryStorage();
  localStorage.setItem(TEST_BASE_URL_KEY, fake.url);
});
afterAll(async () => {
  await fake.stop();
  delete (globalThis as { localStorage?: unknown }).localStorage;
});
beforeEach(() => fake.reset());
afterEach(() => expect(fake.pending, "every scripted answer was asked for").toBe(0));

const ANTHROPIC: ProviderSettings = { provider: "anthropic", apiKey: "sk-ant-test", model: "claude-test" };
const OPENAI: ProviderSettings = { provider: "openai", apiKey: "sk-test", model: "gpt-test" };
const ask = (text: string): ConversationMessage[] => [{ role: "user", content: text }];

/** Every handler call of a turn, in order, as [name, ...args]. */
function recorder(extra: Partial<AssistantOptions> = {}) {
  const calls: unknown[][] = [];
  const log =
    (name: string) =>
    (...args: unknown[]) => {
      calls.push([name, ...args]);
    };
  const options: AssistantOptions = {
    onAwaitingResponse: log("awaiting"),
    onTextDelta: log("text"),
    onThinkingDelta: log("thinkingDelta"),
    onThinkingBlock: log("thinking"),
    onRedactedThinking: log("redacted"),
    onToolUse: log("toolUse"),
    onToolResult: log("toolResult"),
    onUsage: log("usage"),
    ...extra,
  };
  const of = (name: string) => calls.filter((c) => c[0] === name).map((c) => c.slice(1));
  return { calls, options, of };
}

async function setup() {
  const { store } = await makeStore();
  const { commandClient } = createCommandRunner(store);
  const run = (settings: ProviderSettings, messages: ConversationMessage[], options: AssistantOptions = {}, profile = "") =>
    runLocalAssistant(commandClient, settings, messages, profile, options);
  return { store, client: commandClient, run };
}

const titles = (store: LocalStore, type = "todo") => store.listItems(type).map((i) => i.title);

describe("a key that is not there", () => {
  it.each([
    [ANTHROPIC, "Please set your Anthropic API key in Settings to use the AI assistant."],
    [OPENAI, "Please set your OpenAI API key in Settings to use the AI assistant."],
  ])("answers with the reminder and sends nothing (%#)", async (settings, reminder) => {
    const { run } = await setup();
    expect(await run({ ...settings, apiKey: "" }, ask("hi"))).toBe(reminder);
    expect(fake.requests).toHaveLength(0);
  });
});

describe("Anthropic", () => {
  it("streams text to the page and asks with the prompt, the tools and the key", async () => {
    const { store, run } = await setup();
    store.createItem("goal", "Run a marathon", '{"status":"active"}');
    store.createTag("health");
    fake.script(anthropicTurn([{ type: "text", text: "Hello there", pieces: ["Hel", "lo ", "there"] }], { usage: { input: 42, output: 7 } }));
    const { calls, options } = recorder();
    const reply = await run({ ...ANTHROPIC, model: "  claude-test  " }, ask("hi"), options, "I run at dawn.");
    expect(reply).toBe("Hello there");
    expect(calls).toEqual([["awaiting", true], ["awaiting", false], ["text", "Hel"], ["text", "lo "], ["text", "there"], ["usage", { inputTokens: 42, outputTokens: 7 }]]);
    const [request] = fake.turns();
    expect(request.headers["x-api-key"]).toBe("sk-ant-test");
    expect(request.body).toMatchObject({ model: "claude-test", max_tokens: 8192, stream: true, messages: [{ role: "user", content: "hi" }] });
    expect(request.body.tools).toEqual(JSON.parse(JSON.stringify(plannerTools)));
    expect(request.body.system).toContain("User profile:\nI run at dawn.\n");
    expect(request.body.system).toContain("User's goals:\n- Run a marathon (active)\n");
    expect(request.body.system).toContain("(use these names verbatim when applying matching tags):\n- health\n");
  });

  it("runs a tool call, announces it with display keys, and sends its result back", async () => {
    const { store, run } = await setup();
    const project = store.createItem("project", "Kitchen", '{"status":"in_progress"}');
    fake.script(
      anthropicTurn([
        { type: "text", text: "Adding it." },
        { type: "tool_use", id: "toolu_1", name: "create_item", input: { item_type: "todo", title: "Buy paint", parent_id: project.id } },
        { type: "tool_use", id: "toolu_2", name: "get_item", input: { id: project.id } },
      ]),
      anthropicTurn([{ type: "text", text: " Done." }]),
    );
    const { options, of } = recorder();
    expect(await run(ANTHROPIC, ask("add a todo"), options)).toBe("Adding it. Done.");
    expect(titles(store)).toEqual(["Buy paint"]);
    expect(of("toolUse").map(([id]) => id)).toEqual(["toolu_1", "toolu_2"]);
    // The project's status follows its one open to-do once the agent links it.
    expect(of("toolUse")[1][2]).toMatchObject({ id: project.id, _title: "Kitchen", _item_type: "project", _status: "not_started" });
    const results = of("toolResult");
    expect(results.map(([id, ok]) => [id, ok])).toEqual([["toolu_1", true], ["toolu_2", true]]);

    const second = fake.turns()[1].body.messages;
    expect(second).toHaveLength(3);
    expect(second[1].role).toBe("assistant");
    expect(second[1].content.map((b: { type: string }) => b.type)).toEqual(["text", "tool_use", "tool_use"]);
    expect(second[2]).toEqual({
      role: "user",
      content: [
        { type: "tool_result", tool_use_id: "toolu_1", content: results[0][2] },
        { type: "tool_result", tool_use_id: "toolu_2", content: results[1][2] },
      ],
    });
  });

  it("starts a tool while the model is still streaming", async () => {
    const { store, run } = await setup();
    let ran!: () => void;
    const toolRan = new Promise<void>((resolve) => (ran = resolve));
    const turn = anthropicTurn([
      { type: "tool_use", id: "toolu_1", name: "create_item", input: { item_type: "todo", title: "Early" } },
      { type: "text", text: "still talking" },
    ]);
    // The text block is held back until the tool has run (or a second has passed).
    const textStart = turn.frames!.findIndex((f) => f.includes('"type":"text"'));
    fake.script({ ...turn, gate: { at: textStart, wait: () => Promise.race([toolRan, new Promise<void>((r) => setTimeout(r, 1000))]) } }, anthropicTurn([{ type: "text", text: "." }]));
    const { options, calls } = recorder();
    const report = options.onToolResult!;
    options.onToolResult = (...args) => {
      report(...args);
      ran();
    };
    await run(ANTHROPIC, ask("go"), options);
    expect(titles(store)).toEqual(["Early"]);
    const firstText = calls.findIndex((c) => c[0] === "text");
    const result = calls.findIndex((c) => c[0] === "toolResult");
    expect(result).toBeGreaterThanOrEqual(0);
    expect(result).toBeLessThan(firstText);
  });

  describe("guarded tools", () => {
    async function deleting() {
      const ctx = await setup();
      const todo = ctx.store.createItem("todo", "Old plan", '{"status":"todo","priority":"none"}');
      return { ...ctx, todo };
    }

    it("refused: nothing changes and the model is told, flagged as an error", async () => {
      const { store, run, todo } = await deleting();
      fake.script(anthropicTurn([{ type: "tool_use", id: "toolu_d", name: "delete_item", input: { id: todo.id } }]), anthropicTurn([{ type: "text", text: "Kept." }]));
      const asked: unknown[][] = [];
      const { options, of } = recorder({ onConfirmDestructive: async (...args) => (asked.push(args), false) });
      expect(await run(ANTHROPIC, ask("delete it"), options)).toBe("Kept.");
      expect(store.getItem(todo.id).deleted).toBe(false);
      expect(asked).toEqual([["toolu_d", "delete_item", expect.objectContaining({ id: todo.id, _title: "Old plan", _item_type: "todo" })]]);
      expect(of("toolResult")).toEqual([]);
      expect(fake.turns()[1].body.messages[2].content).toEqual([
        { type: "tool_result", tool_use_id: "toolu_d", content: JSON.stringify({ error: USER_DECLINED }), is_error: true },
      ]);
    });

    it("approved: the call runs and its result is reported", async () => {
      const { store, run, todo } = await deleting();
      fake.script(anthropicTurn([{ type: "tool_use", id: "toolu_d", name: "delete_item", input: { id: todo.id } }]), anthropicTurn([{ type: "text", text: "Gone." }]));
      const { options, of } = recorder({ onConfirmDestructive: async () => true });
      await run(ANTHROPIC, ask("delete it"), options);
      expect(store.getItem(todo.id).deleted).toBe(true);
      expect(of("toolResult")).toEqual([["toolu_d", true, '{"success":true}']]);
    });

    it("without a confirmation handler: refused with its own text, the turn goes on", async () => {
      const { store, run, todo } = await deleting();
      fake.script(anthropicTurn([{ type: "tool_use", id: "toolu_d", name: "delete_item", input: { id: todo.id } }]), anthropicTurn([{ type: "text", text: "ok" }]));
      const { options, of } = recorder();
      await run(ANTHROPIC, ask("delete it"), options);
      expect(store.getItem(todo.id).deleted).toBe(false);
      expect(of("toolResult")).toEqual([["toolu_d", false, JSON.stringify({ error: NO_CONFIRMATION_UI })]]);
    });

    it("a stop while the card waits: refused, the calls behind it do not run, the text so far is the reply", async () => {
      const { store, run, todo } = await deleting();
      fake.script(
        anthropicTurn([
          { type: "text", text: "Deleting now." },
          { type: "tool_use", id: "toolu_d", name: "delete_item", input: { id: todo.id } },
          { type: "tool_use", id: "toolu_c", name: "create_item", input: { item_type: "todo", title: "After stop" } },
        ]),
      );
      const stop = new AbortController();
      const { options, of } = recorder({
        signal: stop.signal,
        onConfirmDestructive: () => {
          setTimeout(() => stop.abort(), 10);
          return new Promise<boolean>(() => {});
        },
      });
      expect(await run(ANTHROPIC, ask("delete it"), options)).toBe("Deleting now.");
      expect(store.getItem(todo.id).deleted).toBe(false);
      expect(titles(store)).toEqual(["Old plan"]);
      expect(of("toolResult")).toEqual([["toolu_c", false, JSON.stringify({ error: STOPPED_BEFORE_RUN })]]);
      expect(fake.turns()).toHaveLength(1);
    });
  });

  it("stops after ten requests with the maximum-steps reply", async () => {
    const { run } = await setup();
    for (let i = 0; i < 10; i++) fake.script(anthropicTurn([{ type: "tool_use", id: `toolu_${i}`, name: "list_tags", input: {} }]));
    expect(await run(ANTHROPIC, ask("loop"), recorder().options)).toBe(MAX_STEPS_REPLY);
    expect(fake.turns()).toHaveLength(10);
  });

  it("keeps thinking with its signature and replays it, and passes redacted reasoning on", async () => {
    const { run } = await setup();
    fake.script(
      anthropicTurn([
        { type: "thinking", thinking: "The user wants tags.", signature: "sig-1" },
        { type: "redacted_thinking", data: "opaque==" },
        { type: "tool_use", id: "toolu_t", name: "list_tags", input: {} },
      ]),
      anthropicTurn([{ type: "text", text: "No tags." }]),
    );
    const { options, of } = recorder();
    await run(ANTHROPIC, ask("tags?"), options);
    expect(of("thinkingDelta")).toEqual([["The user wants tags."]]);
    expect(of("thinking")).toEqual([["The user wants tags.", "sig-1"]]);
    expect(of("redacted")).toEqual([["opaque=="]]);
    expect(fake.turns()[1].body.messages[1].content.slice(0, 2)).toEqual([
      { type: "thinking", thinking: "The user wants tags.", signature: "sig-1" },
      { type: "redacted_thinking", data: "opaque==" },
    ]);
  });

  it("replays a stored reply: groups, signed thinking, results without display keys, the legacy note", async () => {
    const { run } = await setup();
    fake.script(anthropicTurn([{ type: "text", text: "ok" }]));
    const history: ConversationMessage[] = [
      { role: "user", content: "first" },
      {
        role: "assistant",
        content: "Made it. All set.",
        segments: [
          { type: "thinking", content: "plan", signature: "sig-9" },
          { type: "thinking", content: "unsigned is dropped" },
          { type: "text", content: "Made it." },
          { type: "tool", call: { id: "t1", name: "create_item", input: { item_type: "todo", title: "A", _title: "A" }, status: "done", result: '{"id":"x"}' } },
          { type: "tool", call: { id: "t2", name: "list_tags", input: {}, status: "pending" } },
          { type: "text", content: "All set." },
        ],
      },
      { role: "user", content: "second" },
    ];
    await run(ANTHROPIC, history);
    expect(fake.turns()[0].body.messages).toEqual([
      { role: "user", content: "first" },
      {
        role: "assistant",
        content: [
          { type: "thinking", thinking: "plan", signature: "sig-9" },
          { type: "text", text: "Made it." },
          { type: "tool_use", id: "t1", name: "create_item", input: { item_type: "todo", title: "A" } },
          { type: "tool_use", id: "t2", name: "list_tags", input: {} },
        ],
      },
      {
        role: "user",
        content: [
          { type: "tool_result", tool_use_id: "t1", content: '{"id":"x"}' },
          { type: "tool_result", tool_use_id: "t2", content: '{"note":"result not persisted for legacy segment"}' },
        ],
      },
      { role: "assistant", content: [{ type: "text", text: "All set." }] },
      { role: "user", content: "second" },
    ]);
  });

  describe("failures end the turn with a readable message", () => {
    it.each([
      ["a refused key", [anthropicError(401, "authentication_error", "invalid x-api-key")], "Anthropic request failed (401): invalid x-api-key"],
      ["a bad request", [anthropicError(400, "invalid_request_error", "model: not found")], "Anthropic request failed (400): model: not found"],
    ])("%s", async (_name, steps, message) => {
      const { run } = await setup();
      fake.script(...steps);
      await expect(run(ANTHROPIC, ask("hi"), recorder().options)).rejects.toThrow(message);
    });

    it("a stream cut mid-way", async () => {
      const { run } = await setup();
      const turn = anthropicTurn([{ type: "text", text: "partial answer" }]);
      fake.script({ frames: turn.frames!.slice(0, 3), end: "cut" });
      await expect(run(ANTHROPIC, ask("hi"), recorder().options)).rejects.toThrow(/^The Anthropic stream was interrupted: /);
    });

    it("a malformed event", async () => {
      const { run } = await setup();
      const turn = anthropicTurn([{ type: "text", text: "x" }]);
      fake.script({ frames: [...turn.frames!.slice(0, 2), "event: content_block_delta\ndata: {not json\n\n"] });
      await expect(run(ANTHROPIC, ask("hi"), recorder().options)).rejects.toThrow(/^Anthropic sent an unreadable stream event: /);
    });

    it("an error event in the stream", async () => {
      const { run } = await setup();
      const turn = anthropicTurn([{ type: "text", text: "x" }]);
      fake.script({ frames: [...turn.frames!.slice(0, 2), 'event: error\ndata: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}}\n\n'] });
      await expect(run(ANTHROPIC, ask("hi"), recorder().options)).rejects.toThrow(/Overloaded/);
    });
  });

  it("a stop mid-stream returns the text so far", async () => {
    const { run } = await setup();
    const turn = anthropicTurn([{ type: "text", text: "x", pieces: ["Once upon", " a time"] }]);
    const stop = new AbortController();
    const cut = turn.frames!.findIndex((f) => f.includes(" a time"));
    fake.script({ frames: turn.frames!.slice(0, cut), end: "hold" });
    const { options } = recorder({ signal: stop.signal, onTextDelta: () => stop.abort() });
    expect(await run(ANTHROPIC, ask("story"), options)).toBe("Once upon");
  });
});

describe("OpenAI", () => {
  it("reads split lines, tool-call argument deltas across chunks and usage, then sends results back", async () => {
    const { store, run } = await setup();
    const args = JSON.stringify({ item_type: "todo", title: "Call mum" });
    const frames = openAiFrames({
      text: ["On ", "it."],
      calls: [
        { index: 0, id: "call_a", name: "create_item", arguments: args.slice(0, 9) },
        { index: 0, arguments: args.slice(9, 20) },
        { index: 0, arguments: args.slice(20) },
      ],
      usage: { prompt: 100, completion: 20 },
    });
    fake.script({ frames: resplit(frames, 7) }, openAiTurn({ text: [" Added."], usage: null }));
    const { options, of } = recorder();
    expect(await run(OPENAI, ask("remind me"), options)).toBe("On it. Added.");
    expect(titles(store)).toEqual(["Call mum"]);
    expect(of("usage")).toEqual([[{ inputTokens: 100, outputTokens: 20 }]]);
    const [first, second] = fake.turns("/v1/chat/completions");
    expect(first.headers.authorization).toBe("Bearer sk-test");
    expect(first.body).toMatchObject({ model: "gpt-test", tool_choice: "auto", stream: true, stream_options: { include_usage: true } });
    expect(first.body.tools).toEqual(JSON.parse(JSON.stringify(toOpenAiTools())));
    expect(first.body.messages[0].role).toBe("system");
    const tail = second.body.messages.slice(2);
    expect(tail[0]).toEqual({ role: "assistant", content: "On it.", tool_calls: [{ id: "call_a", type: "function", function: { name: "create_item", arguments: args } }] });
    expect(tail[1]).toEqual({ role: "tool", tool_call_id: "call_a", content: of("toolResult")[0][2] });
  });

  it.each([
    ["text that is not JSON", '{"item_type": "todo",', /^Invalid tool arguments \(not valid JSON\): .+\. Re-emit the call with valid JSON arguments\.$/],
    ["a JSON array", '["todo"]', /^Invalid tool arguments \(not valid JSON\): arguments must be a JSON object\. Re-emit/],
  ])("arguments that are %s are not executed", async (_name, text, message) => {
    const { store, run } = await setup();
    fake.script(openAiTurn({ calls: [{ index: 0, id: "call_x", name: "create_item", arguments: text }] }), openAiTurn({ text: ["sorry"] }));
    const { options, of } = recorder();
    await run(OPENAI, ask("x"), options);
    expect(titles(store)).toEqual([]);
    const [[id, ok, result]] = of("toolResult");
    expect([id, ok]).toEqual(["call_x", false]);
    expect(JSON.parse(result as string).error).toMatch(message);
  });

  it("a refused delete_items reaches the model as the plain error text", async () => {
    const { store, run } = await setup();
    const a = store.createItem("todo", "A", "{}");
    fake.script(openAiTurn({ calls: [openAiCall(0, "call_d", "delete_items", { ids: [a.id] })] }), openAiTurn({ text: ["fine"] }));
    const asked: unknown[] = [];
    await run(OPENAI, ask("x"), recorder({ onConfirmDestructive: async (_id, _name, input) => (asked.push(input), false) }).options);
    expect(asked).toEqual([{ ids: [a.id], _items: [expect.objectContaining({ id: a.id, _title: "A", _item_type: "todo" })] }]);
    expect(store.getItem(a.id).deleted).toBe(false);
    expect(fake.turns("/v1/chat/completions")[1].body.messages.at(-1)).toEqual({ role: "tool", tool_call_id: "call_d", content: JSON.stringify({ error: USER_DECLINED }) });
  });

  it("retries a rate limit, then goes on", async () => {
    const { run } = await setup();
    fake.script({ status: 429, json: { error: { message: "slow down" } } }, openAiTurn({ text: ["hi"] }));
    expect(await run(OPENAI, ask("x"))).toBe("hi");
    expect(fake.turns("/v1/chat/completions")).toHaveLength(2);
  });

  describe("failures end the turn with a readable message", () => {
    it("a refused key", async () => {
      const { run } = await setup();
      fake.script({ status: 401, json: { error: { message: "Incorrect API key provided" } } });
      await expect(run(OPENAI, ask("x"))).rejects.toThrow('OpenAI request failed (401): {"error":{"message":"Incorrect API key provided"}}');
    });

    it("a stream cut mid-way", async () => {
      const { run } = await setup();
      fake.script({ frames: openAiFrames({ text: ["part", "ial"] }).slice(0, 2), end: "cut" });
      await expect(run(OPENAI, ask("x"))).rejects.toThrow(/^The OpenAI stream (was interrupted|ended before the reply was complete)/);
    });

    it("a body that ends without its closing event", async () => {
      const { run } = await setup();
      fake.script({ frames: openAiFrames({ text: ["part"] }).slice(0, 2) });
      await expect(run(OPENAI, ask("x"))).rejects.toThrow("The OpenAI stream ended before the reply was complete.");
    });

    it("a malformed event", async () => {
      const { run } = await setup();
      fake.script({ frames: ["data: {oops\n\n"] });
      await expect(run(OPENAI, ask("x"))).rejects.toThrow(/^OpenAI sent an unreadable stream event: /);
    });

    it("an error in the stream", async () => {
      const { run } = await setup();
      fake.script({ frames: ['data: {"error":{"message":"The server had an error"}}\n\n'] });
      await expect(run(OPENAI, ask("x"))).rejects.toThrow("OpenAI stream error: The server had an error");
    });
  });

  it("a stop mid-stream returns the text so far", async () => {
    const { run } = await setup();
    const stop = new AbortController();
    fake.script({ frames: openAiFrames({ text: ["Half", " more"] }).slice(0, 2), end: "hold" });
    expect(await run(OPENAI, ask("x"), recorder({ signal: stop.signal, onTextDelta: () => stop.abort() }).options)).toBe("Half");
  });

  it("stops after ten requests with the maximum-steps reply", async () => {
    const { run } = await setup();
    for (let i = 0; i < 10; i++) fake.script(openAiTurn({ calls: [openAiCall(0, `c${i}`, "list_tags", {})] }));
    expect(await run(OPENAI, ask("loop"))).toBe(MAX_STEPS_REPLY);
  });
});

it("an update waits for approval and merges the patch", async () => {
  const { store, run } = await setup();
  const todo = store.createItem("todo", "Pay rent", JSON.stringify({ status: "todo", priority: "none", due_date: "2026-01-01" }));
  fake.script(
    anthropicTurn([{ type: "tool_use", id: "u", name: "update_item", input: { id: todo.id, properties: { priority: "high" } } }]),
    anthropicTurn([{ type: "text", text: "ok" }]),
  );
  await run(ANTHROPIC, ask("make it high"), recorder({ onConfirmDestructive: async () => true }).options);
  expect(parseProperties(store.getItem(todo.id))).toMatchObject({ priority: "high", due_date: "2026-01-01" });
});
