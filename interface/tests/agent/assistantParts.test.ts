// The assistant's pure parts: history replay and trimming, titles, stored
// metadata, the retry schedule, the system prompt and the order of the tool
// call queue.

import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { generateChatTitle } from "../../src/agent/assistant/assistant";
import { TEST_BASE_URL_KEY, anthropicBaseUrl, openAiChatUrl } from "../../src/agent/assistant/endpoints";
import {
  HISTORY_TOKEN_BUDGET,
  TRUNCATED_TOOL_ACTIVITY,
  estimateTokens,
  toAnthropicHistory,
  toOpenAiHistory,
  trimAnthropicHistory,
  trimOpenAiHistory,
} from "../../src/agent/assistant/history";
import type { AnthropicMessage } from "../../src/agent/assistant/history";
import { buildMetadata, messageFromRow } from "../../src/agent/assistant/metadata";
import { fetchWithRetry } from "../../src/agent/assistant/openai";
import { buildSystemPrompt } from "../../src/agent/assistant/prompt";
import { ToolCallQueue } from "../../src/agent/assistant/queue";
import { cleanTitle, titlePrompt } from "../../src/agent/assistant/title";
import type { ConversationMessage, MessageSegment } from "../../src/agent/assistant/types";
import { createCommandRunner } from "../../src/store/commands";
import type { StoreClient } from "../../src/store/commands";
import type { ChatMessage } from "../../src/store/types";
import { MemoryStorage, makeStore } from "../store/helpers";
import { FakeProvider, anthropicMessage, openAiMessage } from "../fakes/providers";

afterEach(() => {
  vi.useRealTimers();
});

const tool = (id: string, result?: string): MessageSegment => ({
  type: "tool",
  call: { id, name: "get_item", input: { id: "x", _title: "X" }, status: "done", ...(result === undefined ? {} : { result }) },
});

describe("replayed tool results", () => {
  it("cuts a 4,500-character result to 4000 and says how much went", () => {
    const result = "r".repeat(4500);
    const history = toOpenAiHistory("sys", [{ role: "user", content: "q" }, { role: "assistant", content: "", segments: [tool("t", result)] }]);
    expect(history[3]).toEqual({ role: "tool", tool_call_id: "t", content: "r".repeat(4000) + "… [truncated 500 chars]" });
    expect(history[2]).toEqual({
      role: "assistant",
      content: null,
      tool_calls: [{ id: "t", type: "function", function: { name: "get_item", arguments: '{"id":"x"}' } }],
    });
  });

  it("leaves thinking out for OpenAI and joins a group's texts with a blank line", () => {
    const history = toOpenAiHistory("sys", [
      {
        role: "assistant",
        content: "",
        segments: [{ type: "thinking", content: "hmm", signature: "s" }, { type: "text", content: "One" }, { type: "text", content: "Two" }],
      },
    ]);
    expect(history).toEqual([{ role: "system", content: "sys" }, { role: "assistant", content: "One\n\nTwo" }]);
  });

  it("a refused call is replayed as the refusal, not as a missing result", () => {
    const denied: MessageSegment = { type: "tool", call: { id: "d", name: "delete_item", input: { id: "x" }, status: "denied" } };
    const [, , results] = toAnthropicHistory([{ role: "user", content: "q" }, { role: "assistant", content: "", segments: [denied] }]);
    expect(JSON.parse((results.content as { content: string }[])[0].content).error).toMatch(/^User declined/);
  });
});

describe("trimming the history", () => {
  // About 10,000 estimated tokens each.
  const big = (n: number) => "x".repeat(40_000 - 50) + n;

  it("drops the oldest messages of a 70,000-token history and starts at a user message with no tool results", () => {
    const history: AnthropicMessage[] = [];
    for (let i = 0; i < 4; i++) {
      history.push({ role: "user", content: big(i) });
      history.push({ role: "assistant", content: [{ type: "tool_use", id: `t${i}`, name: "list_tags", input: {} }] });
      history.push({ role: "user", content: [{ type: "tool_result", tool_use_id: `t${i}`, content: "[]" }] });
      history.push({ role: "assistant", content: big(i + 10) });
    }
    history.splice(history.length - 1, 1, { role: "assistant", content: "short" }, { role: "user", content: big(99) });
    const total = (h: readonly unknown[]) => h.reduce<number>((sum, m) => sum + estimateTokens(m), 0);
    expect(total(history)).toBeGreaterThan(HISTORY_TOKEN_BUDGET + 9_000);
    const kept = trimAnthropicHistory(history);
    expect(total(kept)).toBeLessThanOrEqual(HISTORY_TOKEN_BUDGET);
    expect(kept[0].role).toBe("user");
    expect(typeof kept[0].content).toBe("string");
    expect(kept.at(-1)).toEqual(history.at(-1));
  });

  it("a lone answer to tool calls loses its results for a marker", () => {
    const only: AnthropicMessage[] = [{ role: "user", content: [{ type: "tool_result", tool_use_id: "t", content: "x".repeat(300_000) }] }];
    expect(trimAnthropicHistory(only)).toEqual([{ role: "user", content: [{ type: "text", text: TRUNCATED_TOOL_ACTIVITY }] }]);
  });

  it("OpenAI keeps the system prompt and starts the rest at a user message", () => {
    const kept = trimOpenAiHistory([
      { role: "system", content: "sys" },
      { role: "user", content: big(1) },
      { role: "assistant", content: big(2) },
      { role: "user", content: big(3) },
      { role: "assistant", content: null, tool_calls: [{ id: "t", type: "function", function: { name: "list_tags", arguments: "{}" } }] },
      { role: "tool", tool_call_id: "t", content: big(4) },
      { role: "assistant", content: big(5) },
      { role: "user", content: big(6) },
      { role: "assistant", content: big(7) },
      { role: "user", content: "now" },
    ]);
    const rest = kept.slice(1);
    expect(kept[0]).toEqual({ role: "system", content: "sys" });
    expect(rest.reduce((sum, m) => sum + estimateTokens(m), 0)).toBeLessThanOrEqual(HISTORY_TOKEN_BUDGET);
    expect(rest[0].role).toBe("user");
    expect(rest.length).toBeLessThan(9);
    expect(kept.at(-1)).toEqual({ role: "user", content: "now" });
  });

  it("merges consecutive messages of one role into one of blocks", () => {
    expect(
      toAnthropicHistory([
        { role: "user", content: "a" },
        { role: "user", content: "b" },
        { role: "assistant", content: "   " },
      ]),
    ).toEqual([{ role: "user", content: [{ type: "text", text: "a" }, { type: "text", text: "b" }] }]);
  });
});

describe("cleanTitle", () => {
  it.each([
    ['"Weekly Plan."\nsecond line', "Weekly Plan"],
    ["  `Trip to Rome`  ", "Trip to Rome"],
    ["'Budget Review?!'", "Budget Review"],
    ["'Budget Review'?!", "Budget Review'"],
    ["Groceries,;:", "Groceries"],
    ['""', null],
    ["", null],
    ["\n\n Late title \nmore", "Late title"],
    ["A".repeat(50), "A".repeat(40)],
    ["Thirty-nine characters then a space and more", "Thirty-nine characters then a space and"],
  ])("%j → %j", (raw, title) => {
    expect(cleanTitle(raw)).toBe(title);
  });
});

describe("titles through the provider", () => {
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

  it("asks Anthropic once with the title prompt and cleans the answer", async () => {
    fake.reset();
    fake.script(anthropicMessage('"Kitchen Refresh."'));
    expect(await generateChatTitle({ provider: "anthropic", apiKey: "k", model: " " }, "paint the kitchen", "Sure.")).toBe("Kitchen Refresh");
    const [request] = fake.requests;
    expect(request.body).toEqual({
      model: "claude-sonnet-5",
      max_tokens: 30,
      messages: [{ role: "user", content: titlePrompt("paint the kitchen", "Sure.") }],
    });
    expect(titlePrompt("u", "a")).toBe(
      "Write a short 2-3 word title for this chat in Title Case. Respond with ONLY the title — no quotes, no punctuation, no explanation.\n\nUser: u\n\nAssistant: a",
    );
  });

  it("asks OpenAI without streaming; a refusal or no key gives null", async () => {
    fake.reset();
    fake.script(openAiMessage("Morning Routine"), { status: 401, json: { error: { message: "bad key" } } });
    const openai = { provider: "openai" as const, apiKey: "k", model: "gpt-x" };
    expect(await generateChatTitle(openai, "u", "a")).toBe("Morning Routine");
    expect(fake.requests[0].body).toMatchObject({ model: "gpt-x", max_completion_tokens: 30 });
    expect(fake.requests[0].body.stream).toBeUndefined();
    expect(await generateChatTitle(openai, "u", "a")).toBeNull();
    expect(await generateChatTitle({ ...openai, apiKey: "" }, "u", "a")).toBeNull();
    expect(fake.requests).toHaveLength(2);
  });

  it("honours only loopback addresses as the test base URL", () => {
    for (const [stored, origin] of [
      ["http://127.0.0.1:9/x", "http://127.0.0.1:9"],
      ["https://localhost:8443", "https://localhost:8443"],
      ["https://evil.example", "https://api.anthropic.com"],
      ["http://127.0.0.1.evil.example", "https://api.anthropic.com"],
      ["file:///etc/passwd", "https://api.anthropic.com"],
      ["not a url", "https://api.anthropic.com"],
    ]) {
      localStorage.setItem(TEST_BASE_URL_KEY, stored);
      expect(anthropicBaseUrl()).toBe(origin);
    }
    localStorage.removeItem(TEST_BASE_URL_KEY);
    expect(openAiChatUrl()).toBe("https://api.openai.com/v1/chat/completions");
    localStorage.setItem(TEST_BASE_URL_KEY, fake.url);
  });
});

describe("stored metadata", () => {
  const row = (content: string, metadata: string | null, role = "assistant"): ChatMessage => ({
    id: "m",
    chat_id: "c",
    role,
    content,
    metadata,
    created_at: "2026-01-01T00:00:00.000Z",
  });

  it("keeps segments only when one is not text, usage only when counted", () => {
    const text: MessageSegment[] = [{ type: "text", content: "hi" }];
    expect(buildMetadata(text, { inputTokens: 0, outputTokens: 0 })).toBeNull();
    expect(JSON.parse(buildMetadata(text, { inputTokens: 5, outputTokens: 0 })!)).toEqual({ usage: { inputTokens: 5, outputTokens: 0 } });
    const mixed = [...text, tool("t", "{}")];
    expect(JSON.parse(buildMetadata(mixed, { inputTokens: 0, outputTokens: 0 })!)).toEqual({ segments: mixed });
  });

  it("reads back segments, the older tool-call list, and nothing from unreadable text", () => {
    const segments: MessageSegment[] = [{ type: "text", content: "a" }, tool("t", "{}")];
    expect(messageFromRow(row("a", JSON.stringify({ segments })))).toEqual({ role: "assistant", content: "a", segments });
    const old = { toolCalls: [{ id: "t1", name: "create_item", input: { title: "X" }, status: "done", result: '{"id":"1"}' }] };
    expect(messageFromRow(row("Made it.", JSON.stringify(old)))).toEqual({
      role: "assistant",
      content: "Made it.",
      segments: [{ type: "text", content: "Made it." }, { type: "tool", call: old.toolCalls[0] }],
    });
    for (const bad of ["{nope", "[]", "null", '{"segments":[]}', '{"segments":[{"type":"weird"}]}', "{}"]) {
      expect(messageFromRow(row("plain", bad))).toEqual({ role: "assistant", content: "plain" });
    }
    expect(messageFromRow(row("hi", null, "user"))).toEqual({ role: "user", content: "hi" });
  });
});

describe("fetchWithRetry", () => {
  const answer = (status: number, headers: Record<string, string> = {}) => new Response(status === 200 ? "ok" : "no", { status, headers });

  it.each([
    ["retry-after 2", [answer(429, { "retry-after": "2" }), answer(429, { "retry-after": "2" }), answer(429, { "retry-after": "2" })], [2000, 2000], 429],
    ["no retry-after", [answer(500), answer(503), answer(200)], [500, 1000], 200],
    ["a non-number retry-after", [answer(429, { "retry-after": "soon" }), answer(200)], [500], 200],
    ["a client error", [answer(400)], [], 400],
  ])("%s", async (_name, responses, waits, status) => {
    vi.useFakeTimers();
    const sent: number[] = [];
    const fetchImpl = vi.fn(async () => {
      sent.push(Date.now());
      return responses[sent.length - 1];
    });
    const done = fetchWithRetry("http://x", {}, fetchImpl as unknown as typeof fetch);
    await vi.runAllTimersAsync();
    expect((await done).status).toBe(status);
    expect(sent.slice(1).map((t, i) => t - sent[i])).toEqual(waits);
  });

  it("retries a network failure, and gives up after three attempts", async () => {
    vi.useFakeTimers();
    const fetchImpl = vi.fn(async () => {
      throw new TypeError("Failed to fetch");
    });
    const done = fetchWithRetry("http://x", {}, fetchImpl as unknown as typeof fetch);
    const caught = done.catch((e: Error) => e);
    await vi.runAllTimersAsync();
    expect(String(await caught)).toBe("TypeError: Failed to fetch");
    expect(fetchImpl).toHaveBeenCalledTimes(3);
  });

  it("a stop during the wait returns the response it has", async () => {
    const stop = new AbortController();
    const fetchImpl = vi.fn(async () => answer(429, { "retry-after": "20" }));
    setTimeout(() => stop.abort(), 20);
    const response = await fetchWithRetry("http://x", { signal: stop.signal }, fetchImpl as unknown as typeof fetch);
    expect(response.status).toBe(429);
    expect(fetchImpl).toHaveBeenCalledTimes(1);
  });
});

describe("buildSystemPrompt", () => {
  it("opens with the date, zone, profile, goals and tags", () => {
    const prompt = buildSystemPrompt({ profile: "", goals: "", tags: "", timeZone: "Asia/Tokyo" }, new Date("2026-12-31T20:30:00Z"));
    expect(prompt.split("\n").slice(0, 18)).toEqual([
      "You are Norla AI assistant. You help the user manage their goals, projects, and tasks.",
      "",
      "Current date: 2027-01-01",
      "Current local datetime: 2027-01-01T05:30:00",
      "User timezone: Asia/Tokyo",
      "",
      "User profile:",
      "No profile set yet.",
      "",
      "User's goals:",
      "No goals yet.",
      "",
      "User's existing tags (use these names verbatim when applying matching tags):",
      "No tags yet.",
      "",
      "You have tools to read and modify the user's data. Use them to help the user.",
      "For write operations, explain what you're about to do before doing it.",
      "Be concise and helpful.",
    ]);
    expect(prompt).toContain("end_date 2027-12-31");
    expect(prompt).toMatch(/- Never touch items outside the scope the user asked about\.\nPlain text only — NEVER use emoji/);
  });
});

describe("ToolCallQueue", () => {
  it("announces and executes in call order even when a later lookup answers first", async () => {
    const { store } = await makeStore();
    const { commandClient } = createCommandRunner(store);
    const slow = store.createItem("todo", "Slow", "{}");
    const fast = store.createItem("todo", "Fast", "{}");
    const events: string[] = [];
    const client: StoreClient = {
      ...commandClient,
      getItem: async (id: string) => {
        await new Promise((r) => setTimeout(r, id === slow.id ? 40 : 0));
        return commandClient.getItem(id);
      },
    };
    const queue = new ToolCallQueue({
      client,
      handlers: {
        onToolUse: (id, _name, input) => events.push(`use ${id} ${String(input._title)}`),
        onToolResult: (id) => events.push(`result ${id}`),
      },
    });
    queue.add("1", "get_item", { id: slow.id });
    queue.add("2", "get_item", { id: fast.id });
    queue.add("3", "no_such_tool", {});
    const outcomes = await queue.drain();
    const uses = events.filter((e) => e.startsWith("use"));
    const results = events.filter((e) => e.startsWith("result"));
    expect(uses).toEqual(["use 1 Slow", "use 2 Fast", "use 3 undefined"]);
    expect(results).toEqual(["result 1", "result 2", "result 3"]);
    for (const n of ["1", "2", "3"]) expect(events.findIndex((e) => e.startsWith(`use ${n}`))).toBeLessThan(events.indexOf(`result ${n}`));
    expect(outcomes.map((o) => [o.id, o.success])).toEqual([["1", true], ["2", true], ["3", false]]);
    expect(JSON.parse(outcomes[2].result).error).toMatch(/^Unknown tool: no_such_tool/);
  });

  it("holds the calls behind a confirmation until it is answered", async () => {
    const { store } = await makeStore();
    const { commandClient } = createCommandRunner(store);
    const todo = store.createItem("todo", "T", "{}");
    let approve!: (ok: boolean) => void;
    const events: string[] = [];
    const queue = new ToolCallQueue({
      client: commandClient,
      handlers: {
        onToolResult: (id) => events.push(`result ${id}`),
        onConfirmDestructive: () => new Promise<boolean>((r) => (approve = r)),
      },
    });
    queue.add("d", "delete_item", { id: todo.id });
    queue.add("l", "list_tags", {});
    await new Promise((r) => setTimeout(r, 20));
    expect(events).toEqual([]);
    approve(true);
    await queue.drain();
    expect(events).toEqual(["result d", "result l"]);
  });
});

describe("grouping stored replies", () => {
  it("starts a new group where text follows tool calls", () => {
    const messages: ConversationMessage[] = [
      { role: "assistant", content: "", segments: [{ type: "text", content: "a" }, tool("1", "{}"), tool("2", "{}"), { type: "text", content: "b" }, tool("3", "{}")] },
    ];
    expect(toAnthropicHistory(messages).map((m) => m.role)).toEqual(["assistant", "user", "assistant", "user"]);
  });
});
