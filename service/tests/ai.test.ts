// The assistant's remote mode over real HTTP: the planner's own turn run by
// the service with its own key against a fake provider on loopback, the
// events streamed to the page, guarded tools confirmed through their run,
// runs that stop when the page goes or the answer never comes, and the key
// kept out of every answer and every log line.

import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { FakeProvider, anthropicError, anthropicMessage, anthropicTurn, openAiCall, openAiMessage, openAiTurn } from "../../interface/tests/fakes/providers";
import { readServerEvents } from "../../interface/src/sync/sse";
import { USER_DECLINED } from "../../interface/src/agent/assistant/queue";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { readAi } from "../src/config";
import type { AiSettings } from "../src/config";
import { SERVICE_STOPPED, confirmTimeoutText } from "../src/http/ai";
import { engines, itemRow, openStream, startNode, testStore, upsert } from "./support/service";
import type { Node, Session, TestStore } from "./support/service";

const ANTHROPIC_KEY = "sk-ant-service-0123456789abcdef";
const OPENAI_KEY = "sk-service-openai-fedcba9876543210";

/** Every text the service answered or logged, searched for the keys at the end. */
const seen: string[] = [];
const logStream = { write: (line: string) => void seen.push(line) };

function aiSettings(fake: FakeProvider, overrides: Partial<AiSettings> = {}): AiSettings {
  return {
    providers: [
      { provider: "anthropic", apiKey: ANTHROPIC_KEY, models: ["claude-test", "claude-other"], baseUrl: fake.url },
      { provider: "openai", apiKey: OPENAI_KEY, models: ["gpt-test"], baseUrl: fake.url },
    ],
    confirmTimeoutMs: 60_000,
    ...overrides,
  };
}

interface RunEvent {
  event: string;
  data: any;
}

/** One /ai/chat request read as it streams. */
function startChat(session: Session, body: unknown) {
  const controller = new AbortController();
  const events: RunEvent[] = [];
  let raw = "";
  const waiters = new Set<() => void>();
  const wake = () => waiters.forEach((w) => w());
  const response = session.fetch("/ai/chat", {
    method: "POST",
    headers: { "content-type": "application/json", accept: "text/event-stream" },
    body: JSON.stringify(body),
    signal: controller.signal,
  });
  const finished = (async () => {
    const res = await response;
    if (!res.ok) {
      const text = await res.text();
      seen.push(text);
      return { status: res.status, text };
    }
    const [mine, copy] = res.body!.tee();
    const rawRead = (async () => {
      const reader = copy.pipeThrough(new TextDecoderStream()).getReader();
      for (;;) {
        const { value, done } = await reader.read().catch(() => ({ value: undefined, done: true as const }));
        if (done) break;
        raw += value;
      }
    })();
    await readServerEvents(
      mine,
      (e) => {
        events.push({ event: e.event, data: e.data ? JSON.parse(e.data) : {} });
        wake();
      },
      controller.signal,
    ).catch(() => undefined);
    await rawRead;
    seen.push(raw);
    wake();
    return { status: res.status, text: raw };
  })();
  let ended = false;
  void finished.finally(() => {
    ended = true;
    wake();
  });
  return {
    events,
    finished,
    get raw() {
      return raw;
    },
    names: () => events.map((e) => e.event),
    one: (name: string) => events.find((e) => e.event === name)?.data,
    async waitFor(name: string, n = 1, ms = 15_000): Promise<RunEvent> {
      const deadline = Date.now() + ms;
      for (;;) {
        const found = events.filter((e) => e.event === name);
        if (found.length >= n) return found[n - 1];
        if (ended) throw new Error(`the run ended without ${name}: ${JSON.stringify(events)}`);
        if (Date.now() > deadline) throw new Error(`no ${name} within ${ms} ms: ${JSON.stringify(events)}`);
        await new Promise<void>((resolve) => {
          waiters.add(resolve);
          setTimeout(resolve, 50);
        }).finally(() => waiters.clear());
      }
    },
    abort: () => controller.abort(),
  };
}

async function json(session: Session, path: string, init: Parameters<Session["json"]>[1] = {}) {
  const answer = await session.json(path, init);
  seen.push(JSON.stringify(answer.body));
  return answer;
}

const ask = (text: string, extra: Record<string, unknown> = {}) => ({ messages: [{ role: "user", content: text }], userProfile: "", timeZone: "Europe/Berlin", ...extra });

async function until(check: () => boolean | Promise<boolean>, ms = 10_000): Promise<void> {
  const deadline = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error("timed out waiting");
    await new Promise((r) => setTimeout(r, 25));
  }
}

const fake = new FakeProvider();
let store: TestStore;
let node: Node;
let quick: Node;

beforeAll(async () => {
  await fake.start();
  store = await testStore("sqlite");
  node = await startNode(await store.open(), store.dataDir, { ai: aiSettings(fake) }, { logger: { level: "trace", stream: logStream } });
  // The same workspace served by a node whose confirmations time out quickly and whose quiet streams ping often.
  quick = await startNode(await store.open(), store.dataDir, { ai: aiSettings(fake, { confirmTimeoutMs: 400 }), heartbeatMs: 100 }, { logger: { level: "trace", stream: logStream } });
});
afterAll(async () => {
  await quick?.stop();
  await node?.stop();
  await fake.stop();
  await store?.drop();
  // Last of all: nothing the service answered or logged in this file carries a key.
  expect(seen.length).toBeGreaterThan(20);
  for (const text of seen) {
    expect(text).not.toContain(ANTHROPIC_KEY);
    expect(text).not.toContain(OPENAI_KEY);
  }
});
beforeEach(() => fake.reset());
afterEach(() => expect(fake.pending, "every scripted answer was asked for").toBe(0));

let users = 0;
const newUser = () => node.session(`ai-${++users}@example.com`);

/** Waits until the run's id answers 404; the probe names a call the run never made, so it changes nothing. */
async function runGone(session: Session, runId: string): Promise<void> {
  await until(async () => (await session.json(`/ai/runs/${runId}/confirm`, { method: "POST", body: { toolUseId: "probe", approved: true } })).status === 404);
}

async function snapshotTitles(session: Session): Promise<string[]> {
  const { body } = await session.json("/sync/snapshot");
  return body.items.filter((i: { deleted: boolean }) => !i.deleted).map((i: { title: string }) => i.title);
}

async function seed(session: Session, title: string): Promise<string> {
  const row = itemRow(undefined, title);
  const { status } = await session.json("/sync/push", { method: "POST", body: { deviceId: "seed", mutations: [upsert(row)] } });
  expect(status).toBe(200);
  return row.id;
}

describe("the operator's settings", () => {
  it("offers nothing by default and each provider whose key is set, with its models and address", () => {
    expect(readAi({})).toEqual({ providers: [], confirmTimeoutMs: 300_000 });
    const folder = mkdtempSync(join(tmpdir(), "norla-ai-"));
    try {
      writeFileSync(join(folder, "openai"), OPENAI_KEY + "\n");
      const ai = readAi({
        NORLA_ANTHROPIC_API_KEY: ANTHROPIC_KEY,
        NORLA_OPENAI_API_KEY_FILE: join(folder, "openai"),
        NORLA_OPENAI_MODELS: " gpt-a, gpt-b ,gpt-a",
        NORLA_OPENAI_BASE_URL: "https://gateway.example.com/openai/",
        NORLA_AI_CONFIRM_TIMEOUT_SECONDS: "90",
      });
      expect(ai).toEqual({
        providers: [
          { provider: "anthropic", apiKey: ANTHROPIC_KEY, models: ["claude-sonnet-5"], baseUrl: null },
          { provider: "openai", apiKey: OPENAI_KEY, models: ["gpt-a", "gpt-b"], baseUrl: "https://gateway.example.com/openai" },
        ],
        confirmTimeoutMs: 90_000,
      });
      expect(readAi({ NORLA_ANTHROPIC_API_KEY: "k", NORLA_ANTHROPIC_BASE_URL: "http://127.0.0.1:9000" }).providers[0].baseUrl).toBe("http://127.0.0.1:9000");
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });

  it.each([
    [{ NORLA_OPENAI_MODELS: "gpt-a" }, "NORLA_OPENAI_MODELS is set but NORLA_OPENAI_API_KEY is not"],
    [{ NORLA_ANTHROPIC_API_KEY: "k", NORLA_ANTHROPIC_API_KEY_FILE: "/x" }, "set only one of NORLA_ANTHROPIC_API_KEY and NORLA_ANTHROPIC_API_KEY_FILE"],
    [{ NORLA_ANTHROPIC_API_KEY_FILE: "/nonexistent/key" }, "NORLA_ANTHROPIC_API_KEY_FILE cannot be read"],
    // The key would cross the network in the clear.
    [{ NORLA_ANTHROPIC_API_KEY: "k", NORLA_ANTHROPIC_BASE_URL: "http://gateway.example.com" }, "NORLA_ANTHROPIC_BASE_URL must be an https address"],
    [{ NORLA_ANTHROPIC_API_KEY: "k", NORLA_ANTHROPIC_BASE_URL: "https://u:p@gateway.example.com" }, "must be a plain address"],
    [{ NORLA_AI_CONFIRM_TIMEOUT_SECONDS: "0" }, "NORLA_AI_CONFIRM_TIMEOUT_SECONDS must be a positive number"],
  ])("refuses to start with %o", (env, error) => {
    expect(() => readAi(env)).toThrow(error);
  });
});

describe("what the service offers", () => {
  it("lists its providers and models, never their keys or addresses", async () => {
    const s = await newUser();
    const { status, body } = await json(s, "/ai/models");
    expect(status).toBe(200);
    expect(body).toEqual({
      providers: [
        { provider: "anthropic", label: "Anthropic", models: ["claude-test", "claude-other"], defaultModel: "claude-test" },
        { provider: "openai", label: "OpenAI", models: ["gpt-test"], defaultModel: "gpt-test" },
      ],
    });
    expect(JSON.stringify(body)).not.toContain(fake.url);
    for (const path of ["/ai/models", "/ai/chat", "/ai/title", "/ai/runs/x/confirm"]) {
      const res = await fetch(node.url + path, { method: path === "/ai/models" ? "GET" : "POST" });
      expect(res.status).toBe(401);
    }
  });

  it.each([
    ["not an object", [], "the body must be a JSON object with messages"],
    ["no messages", { messages: [] }, "messages must be a non-empty list"],
    ["a message without text", { messages: [{ role: "user" }] }, "messages[0].content must be a text"],
    ["an unknown role", { messages: [{ role: "system", content: "x" }] }, 'messages[0].role must be "user" or "assistant"'],
    ["the reply last", { messages: [{ role: "user", content: "a" }, { role: "assistant", content: "b" }] }, "the last message must be the user's"],
    [
      "a tool segment without a call id",
      { messages: [{ role: "assistant", content: "", segments: [{ type: "tool", call: { name: "get_item", input: {} } }] }, { role: "user", content: "x" }] },
      "messages[0].segments[0].call.id must be a text",
    ],
    ["a provider the service lacks", { ...ask("hi"), provider: "mistral" }, "this service does not offer mistral; it offers anthropic, openai"],
  ])("refuses a turn with %s before any model is asked", async (_name, body, error) => {
    const s = await newUser();
    expect(await json(s, "/ai/chat", { method: "POST", body })).toEqual({ status: 400, body: { error } });
    expect(fake.requests).toHaveLength(0);
  });
});

describe("a turn run by the service", () => {
  it("streams the turn's events in order, runs the tool over the user's workspace and pokes the user's devices", async () => {
    const s = await newUser();
    const device = await openStream(s);
    try {
      expect(await device.waitFor("ready")).toBe(true);
      fake.script(
        anthropicTurn([{ type: "text", text: "Adding it." }, { type: "tool_use", id: "tu_1", name: "create_item", input: { item_type: "todo", title: "Water the plants" } }], {
          usage: { input: 30, output: 12 },
        }),
        anthropicTurn([{ type: "text", text: "Done: created 1 todo.", pieces: ["Done: ", "created 1 todo."] }], { usage: { input: 50, output: 8 } }),
      );
      const run = startChat(s, ask("Remind me to water the plants", { userProfile: "Gardener" }));
      const { status } = await run.finished;
      expect(status).toBe(200);

      const order = run.events.filter((e) => e.event !== "usage").map((e) => (e.event === "awaiting" ? `awaiting:${e.data.waiting}` : e.event));
      expect(order).toEqual([
        "run",
        "awaiting:true",
        "awaiting:false",
        "text_delta",
        "tool_use",
        "tool_result",
        "awaiting:true",
        "awaiting:false",
        "text_delta",
        "text_delta",
        "done",
      ]);
      const names = run.names();
      // Each step's usage comes after its output and before the next step.
      const secondStep = run.events.findIndex((e, i) => i > 1 && e.event === "awaiting" && e.data.waiting === true);
      expect(names.indexOf("usage")).toBeGreaterThan(names.indexOf("tool_use"));
      expect(names.indexOf("usage")).toBeLessThan(secondStep);
      expect(run.events.filter((e) => e.event === "usage").map((e) => e.data)).toEqual([
        { inputTokens: 30, outputTokens: 12 },
        { inputTokens: 50, outputTokens: 8 },
      ]);
      const { runId, provider, model } = run.one("run");
      expect({ provider, model }).toEqual({ provider: "anthropic", model: "claude-test" });
      expect(runId).toMatch(/^[0-9a-f-]{36}$/);
      expect(run.one("tool_use")).toEqual({ id: "tu_1", name: "create_item", input: { item_type: "todo", title: "Water the plants" } });
      const result = run.one("tool_result");
      expect(result).toMatchObject({ id: "tu_1", success: true });
      expect(JSON.parse(result.result)).toMatchObject({ type: "todo", title: "Water the plants" });
      expect(run.one("done")).toEqual({ reply: "Adding it.Done: created 1 todo." });

      // The tool wrote to the user's workspace as a change of its own, and the device was told.
      expect(await snapshotTitles(s)).toEqual(["Water the plants"]);
      expect(await device.waitFor("poke")).toBe(true);

      // The provider got the service's key, the prompt with the page's zone and profile, and the tool's result.
      const [first, second] = fake.turns();
      expect(first.headers["x-api-key"]).toBe(ANTHROPIC_KEY);
      expect(first.body.model).toBe("claude-test");
      expect(first.body.system).toContain("User timezone: Europe/Berlin");
      expect(first.body.system).toContain("User profile:\nGardener");
      expect(first.body.tools).toHaveLength(26);
      expect(FakeProvider.toolResults(second).get("tu_1")).toBe(result.result);
    } finally {
      device.close();
    }
  });

  it("runs the model the page asked for when it is offered, and the provider's first otherwise; OpenAI too", async () => {
    const s = await newUser();
    fake.script(anthropicTurn([{ type: "text", text: "one" }]), anthropicTurn([{ type: "text", text: "two" }]));
    const chosen = startChat(s, ask("hi", { provider: "anthropic", model: "claude-other" }));
    await chosen.finished;
    const fallback = startChat(s, ask("hi", { provider: "anthropic", model: "claude-opus-9" }));
    await fallback.finished;
    expect([chosen.one("run").model, fallback.one("run").model]).toEqual(["claude-other", "claude-test"]);
    expect(fake.turns().map((r) => r.body.model)).toEqual(["claude-other", "claude-test"]);

    fake.reset();
    fake.script(
      openAiTurn({ text: ["Adding."], calls: [openAiCall(0, "call_1", "create_item", { item_type: "todo", title: "From OpenAI" })] }),
      openAiTurn({ text: ["Done."] }),
    );
    const openai = startChat(s, ask("add", { provider: "openai" }));
    await openai.finished;
    expect(openai.one("run")).toMatchObject({ provider: "openai", model: "gpt-test" });
    expect(openai.one("done")).toEqual({ reply: "Adding.Done." });
    const [request] = fake.turns("/v1/chat/completions");
    expect(request.headers.authorization).toBe("Bearer " + OPENAI_KEY);
    expect(await snapshotTitles(s)).toEqual(["From OpenAI"]);
  });

  it("names a chat with the service's model; a failing provider gives no title", async () => {
    const s = await newUser();
    fake.route("/v1/messages", anthropicMessage('"Plant Care."\nmore'));
    const made = await json(s, "/ai/title", { method: "POST", body: { userMessage: "water the plants", assistantMessage: "Done." } });
    expect(made).toEqual({ status: 200, body: { title: "Plant Care" } });
    const [request] = fake.requests;
    expect(request.headers["x-api-key"]).toBe(ANTHROPIC_KEY);
    expect(request.body.max_tokens).toBe(30);

    fake.route("/v1/chat/completions", { status: 500, json: { error: { message: "down" } } }, { status: 500, json: {} }, { status: 500, json: {} });
    const failed = await json(s, "/ai/title", { method: "POST", body: { userMessage: "a", assistantMessage: "b", provider: "openai" } });
    expect(failed).toEqual({ status: 200, body: { title: null } });
    expect(await json(s, "/ai/title", { method: "POST", body: { userMessage: 1 } })).toEqual({ status: 400, body: { error: "userMessage and assistantMessage must be texts" } });
    fake.reset();
    fake.route("/v1/chat/completions", openAiMessage("Shopping List"));
    expect((await json(s, "/ai/title", { method: "POST", body: { userMessage: "a", assistantMessage: "b", provider: "openai" } })).body).toEqual({ title: "Shopping List" });
  });

  it.each([
    ["a refused key", anthropicError(401, "authentication_error", `invalid x-api-key ${ANTHROPIC_KEY.slice(0, 12)}…`), "The service's Anthropic key was refused (401); ask the service's operator to check it."],
    ["an error quoting the key", anthropicError(400, "invalid_request_error", `bad request for key ${ANTHROPIC_KEY}`), "Anthropic request failed (400): bad request for key [service key]"],
  ])("ends the run with a readable error for %s, without the key", async (_name, step, message) => {
    const s = await newUser();
    fake.script(step);
    const run = startChat(s, ask("hi"));
    await run.finished;
    expect(run.names()).toEqual(["run", "awaiting", "error"]);
    expect(run.one("error")).toEqual({ message });
  });
});

describe("guarded tools", () => {
  const deleteTurn = (id: string) => anthropicTurn([{ type: "text", text: "Deleting it." }, { type: "tool_use", id: "tu_del", name: "delete_item", input: { id } }]);

  it("waits for the owner's answer: approved runs the call, refused tells the model and leaves the item", async () => {
    for (const approved of [true, false]) {
      fake.reset();
      const s = await newUser();
      const id = await seed(s, "Old plan");
      fake.script(deleteTurn(id), (request) => anthropicTurn([{ type: "text", text: FakeProvider.toolResults(request).get("tu_del")!.includes("error") ? "Kept." : "Deleted." }]));
      const run = startChat(s, ask("delete the old plan"));
      const confirm = (await run.waitFor("confirm")).data;
      // The page is shown what the call touches, by title.
      expect(confirm).toEqual({ id: "tu_del", name: "delete_item", input: { id, _title: "Old plan", _item_type: "todo", _properties: expect.any(String), _status: "todo" } });
      expect(run.one("tool_use")).toEqual(confirm);
      expect(await snapshotTitles(s)).toEqual(["Old plan"]);

      const { runId } = run.one("run");
      expect(await json(s, `/ai/runs/${encodeURIComponent(runId)}/confirm`, { method: "POST", body: { toolUseId: "tu_del", approved } })).toEqual({ status: 204, body: null });
      await run.finished;
      const result = FakeProvider.toolResults(fake.turns()[1]).get("tu_del")!;
      if (approved) {
        expect(run.one("tool_result")).toMatchObject({ id: "tu_del", success: true });
        expect(await snapshotTitles(s)).toEqual([]);
        expect(run.one("done")).toEqual({ reply: "Deleting it.Deleted." });
      } else {
        // The page has drawn the refusal itself; the model hears it as an error.
        expect(run.names()).not.toContain("tool_result");
        expect(JSON.parse(result)).toEqual({ error: USER_DECLINED });
        expect(fake.turns()[1].body.messages.at(-1).content[0].is_error).toBe(true);
        expect(await snapshotTitles(s)).toEqual(["Old plan"]);
        expect(run.one("done")).toEqual({ reply: "Deleting it.Kept." });
      }
      // The run is over: its id answers nothing any more.
      expect((await json(s, `/ai/runs/${runId}/confirm`, { method: "POST", body: { toolUseId: "tu_del", approved: true } })).status).toBe(404);
    }
  });

  it("another user can neither answer a run nor tell it from one that does not exist", async () => {
    const owner = await newUser();
    const other = await newUser();
    const id = await seed(owner, "Owner's plan");
    fake.script(deleteTurn(id), anthropicTurn([{ type: "text", text: "Deleted." }]));
    const run = startChat(owner, ask("delete it"));
    await run.waitFor("confirm");
    const { runId } = run.one("run");
    const stranger = await json(other, `/ai/runs/${runId}/confirm`, { method: "POST", body: { toolUseId: "tu_del", approved: true } });
    const unknown = await json(other, `/ai/runs/00000000-0000-4000-8000-000000000000/confirm`, { method: "POST", body: { toolUseId: "tu_del", approved: true } });
    expect(stranger).toEqual({ status: 404, body: { error: "no run of yours with that id is in progress" } });
    expect(unknown).toEqual(stranger);
    // The run still waits for its owner, and the item is still there.
    await new Promise((r) => setTimeout(r, 200));
    expect(run.names().filter((n) => n !== "usage").at(-1)).toBe("confirm");
    expect(await snapshotTitles(owner)).toEqual(["Owner's plan"]);
    expect((await json(owner, `/ai/runs/${runId}/confirm`, { method: "POST", body: { toolUseId: "tu_del" } })).status).toBe(400);
    expect((await json(owner, `/ai/runs/${runId}/confirm`, { method: "POST", body: { toolUseId: "tu_del", approved: true } })).status).toBe(204);
    await run.finished;
    expect(await snapshotTitles(owner)).toEqual([]);
    expect(run.one("done")).toEqual({ reply: "Deleting it.Deleted." });
  });

  it("stops the run with a clear text when no answer comes in time, and keeps the stream alive meanwhile", async () => {
    // The same workspace, reached through the node whose confirmations time out after 400 ms.
    const s = await quick.session(`ai-${++users}@example.com`);
    const id = await seed(s, "Waiting plan");
    fake.script(
      anthropicTurn([
        { type: "text", text: "Deleting it." },
        { type: "tool_use", id: "tu_del", name: "delete_item", input: { id } },
        { type: "tool_use", id: "tu_after", name: "create_item", input: { item_type: "todo", title: "Queued behind" } },
      ]),
    );
    const run = startChat(s, ask("delete it"));
    await run.finished;
    const text = confirmTimeoutText(400);
    expect(text).toBe("No answer came to the confirmation within 1 second, so the run was stopped and that action was not performed.");
    expect(run.names().slice(-2)).toEqual(["text_delta", "done"]);
    expect(run.events.at(-2)!.data).toEqual({ delta: "\n\n" + text });
    expect(run.one("done")).toEqual({ reply: "Deleting it.\n\n" + text });
    // Neither the unanswered call nor the one queued behind it ran, and the model was not asked again.
    expect(run.events.filter((e) => e.event === "tool_result").map((e) => [e.data.id, e.data.success])).toEqual([["tu_after", false]]);
    expect(await snapshotTitles(s)).toEqual(["Waiting plan"]);
    expect(fake.turns()).toHaveLength(1);
    expect(run.raw).toContain(": ping");
  });
});

describe("a page that goes away", () => {
  it("cancels the provider's request mid-stream; nothing after it runs", async () => {
    const s = await newUser();
    fake.script(anthropicTurn([{ type: "text", text: "Thinking about it" }], { end: "hold" }));
    const run = startChat(s, ask("plan my week"));
    await run.waitFor("text_delta");
    expect(fake.openAnswers).toBe(1);
    run.abort();
    await until(() => fake.openAnswers === 0);
    const { runId } = run.one("run");
    await runGone(s, runId);
    expect(fake.turns()).toHaveLength(1);
  });

  it("refuses a confirmation the page can no longer answer", async () => {
    const s = await newUser();
    const id = await seed(s, "Kept plan");
    fake.script(anthropicTurn([{ type: "tool_use", id: "tu_del", name: "delete_item", input: { id } }]));
    const run = startChat(s, ask("delete it"));
    await run.waitFor("confirm");
    const { runId } = run.one("run");
    run.abort();
    await runGone(s, runId);
    expect(run.names()).not.toContain("done");
    expect(await snapshotTitles(s)).toEqual(["Kept plan"]);
    expect(fake.turns()).toHaveLength(1);
  });
});

describe("a node that stops", () => {
  it("ends its runs with a text that says so", async () => {
    const stopping = await startNode(await store.open(), store.dataDir, { ai: aiSettings(fake) }, { logger: { level: "trace", stream: logStream } });
    const s = await stopping.session(`ai-${++users}@example.com`);
    const id = await seed(s, "Plan on a stopping node");
    fake.script(anthropicTurn([{ type: "tool_use", id: "tu_del", name: "delete_item", input: { id } }]));
    const run = startChat(s, ask("delete it"));
    await run.waitFor("confirm");
    await stopping.stop();
    await run.finished;
    expect(run.events.at(-1)).toEqual({ event: "error", data: { message: SERVICE_STOPPED } });
    expect(await snapshotTitles(await node.session(`ai-${users}@example.com`))).toEqual(["Plan on a stopping node"]);
  });
});

describe.each(engines().filter((e) => e === "postgres"))("several nodes on %s", (engine) => {
  let pgStore: TestStore;
  let first: Node;
  let second: Node;

  beforeAll(async () => {
    pgStore = await testStore(engine);
    first = await startNode(await pgStore.open(), pgStore.dataDir, { ai: aiSettings(fake) });
    second = await startNode(await pgStore.open(), pgStore.dataDir, { ai: aiSettings(fake) });
  });
  afterAll(async () => {
    await second?.stop();
    await first?.stop();
    await pgStore?.drop();
  });

  it("takes the answer to a confirmation on another node than the one running the turn", async () => {
    const email = "nodes@example.com";
    const onFirst = await first.session(email);
    const onSecond = await second.session(email);
    const id = await seed(onFirst, "Far plan");
    fake.script(anthropicTurn([{ type: "tool_use", id: "tu_del", name: "delete_item", input: { id } }]), anthropicTurn([{ type: "text", text: "Deleted." }]));
    const run = startChat(onFirst, ask("delete it"));
    await run.waitFor("confirm");
    const { runId } = run.one("run");
    const stranger = await second.session("stranger@example.com");
    expect((await json(stranger, `/ai/runs/${runId}/confirm`, { method: "POST", body: { toolUseId: "tu_del", approved: true } })).status).toBe(404);
    expect((await json(onSecond, `/ai/runs/${runId}/confirm`, { method: "POST", body: { toolUseId: "tu_del", approved: true } })).status).toBe(204);
    await run.finished;
    expect(run.one("done")).toEqual({ reply: "Deleted." });
    expect(await snapshotTitles(onSecond)).toEqual([]);
  });
});
