// The service client: its request rules and endpoint groups against the real
// service, server-sent event reading, and the assistant's run stream against
// a small event server of the test's own (the service runs no models).

import { createServer } from "node:http";
import type { IncomingMessage, Server, ServerResponse } from "node:http";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { ApiClient } from "../../src/sync/api";
import { ApiError, NetworkError } from "../../src/sync/errors";
import { parseBlock, readServerEvents } from "../../src/sync/sse";
import type { ServerEvent } from "../../src/sync/sse";
import { TestService, freePort } from "./support";

let service: TestService;
beforeAll(async () => {
  service = await TestService.start();
});
afterAll(async () => {
  await service.remove();
});

describe("request rules and endpoints, against the service", () => {
  it("sends the stored token, JSON bodies, and gives 204 as nothing", async () => {
    const { token, userId } = await service.token("keys@example.com");
    const api = new ApiClient(service.url + "//", () => token);
    expect(api.baseUrl).toBe(service.url);
    expect(api.mcpUrl).toBe(service.url + "/mcp");
    expect(await api.me()).toMatchObject({ userId, email: "keys@example.com" });

    const made = await api.apiKeys.create("Cursor on Linux");
    expect(made).toMatchObject({ name: "Cursor on Linux", token: expect.stringMatching(/^nrk_/) });
    expect((await api.apiKeys.list()).map((k) => k.name)).toEqual(["Cursor on Linux"]);
    expect(await api.apiKeys.revoke(made.id)).toBeUndefined();
    expect(await api.apiKeys.list()).toEqual([]);
    expect(await api.ai.models()).toEqual([]);
  });

  it("turns non-2xx answers into ApiError with the parsed body", async () => {
    const anonymous = new ApiClient(service.url, () => null);
    const error = await anonymous.me().catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect(error).toMatchObject({ name: "ApiError", status: 401, unauthorized: true, body: { error: expect.any(String) } });
    expect((error as Error).message).toBe("API 401: " + JSON.stringify((error as ApiError).body));

    const { token } = await service.token("rpc@example.com");
    const api = new ApiClient(service.url, () => token);
    await expect(api.rpc("nothing_here")).rejects.toMatchObject({ status: 404, body: { error: "unknown procedure: nothing_here" } });
    await expect(api.apiKeys.revoke("a/b?c")).rejects.toMatchObject({ status: 404 });
    await expect(api.auth.exchange("made-up-code")).rejects.toMatchObject({ status: 400 });
  });

  it("a request that gets no answer at all is a NetworkError", async () => {
    const api = new ApiClient(`http://127.0.0.1:${await freePort()}`, () => null);
    await expect(api.me()).rejects.toBeInstanceOf(NetworkError);
  });

  it("builds the native start address with the redirect encoded", () => {
    const api = new ApiClient("https://norla.example/", () => null);
    expect(api.auth.nativeStartUrl("http://127.0.0.1:4242/callback")).toBe(
      "https://norla.example/auth/native/start?redirect=http%3A%2F%2F127.0.0.1%3A4242%2Fcallback",
    );
  });
});

describe("server-sent events", () => {
  it.each<[string, string, ServerEvent | null]>([
    ["named event", "event: poke\ndata: {\"seq\":4}", { event: "poke", data: '{"seq":4}' }],
    ["lines joined", "data: one\ndata: two", { event: "message", data: "one\ntwo" }],
    ["no space after the colon", "event:ready\ndata:{}", { event: "ready", data: "{}" }],
    ["only one space dropped", "data:  two spaces", { event: "message", data: " two spaces" }],
    ["comments ignored", ": ping\nevent: poke\n: more\ndata: x", { event: "poke", data: "x" }],
    ["a field without a colon has an empty value", "event: poke\ndata", { event: "poke", data: "" }],
    ["id kept", "id: 7\ndata: x", { event: "message", data: "x", id: "7" }],
    ["a named event without data still counts", "event: ready", { event: "ready", data: "" }],
    ["an unnamed block without data is skipped", "id: 3", null],
    ["only a comment", ": ping", null],
  ])("%s", (_name, block, expected) => {
    expect(parseBlock(block)).toEqual(expected);
  });

  it("splits blocks at blank lines of either kind, across pieces of any size", async () => {
    const text = "event: a\r\ndata: 1\r\n\r\n: ping\n\nevent: b\ndata: 2\n\ndata: tail";
    for (const size of [1, 2, 3, 7, text.length]) {
      const bytes = new TextEncoder().encode(text);
      const body = new ReadableStream<Uint8Array>({
        start(controller) {
          for (let i = 0; i < bytes.length; i += size) controller.enqueue(bytes.slice(i, i + size));
          controller.close();
        },
      });
      const seen: ServerEvent[] = [];
      await readServerEvents(body, (e) => seen.push(e));
      expect(seen).toEqual([
        { event: "a", data: "1" },
        { event: "b", data: "2" },
        { event: "message", data: "tail" },
      ]);
    }
  });

  it("decodes UTF-8 split between pieces", async () => {
    const bytes = new TextEncoder().encode("data: Grüße 🌍\n\n");
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        for (const b of bytes) c.enqueue(new Uint8Array([b]));
        c.close();
      },
    });
    const seen: ServerEvent[] = [];
    await readServerEvents(body, (e) => seen.push(e));
    expect(seen).toEqual([{ event: "message", data: "Grüße 🌍" }]);
  });

  it("stops at the abort signal and cancels the body", async () => {
    let cancelled = false;
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        c.enqueue(new TextEncoder().encode("data: first\n\n"));
      },
      cancel() {
        cancelled = true;
      },
    });
    const abort = new AbortController();
    const seen: string[] = [];
    await readServerEvents(
      body,
      (e) => {
        seen.push(e.data);
        abort.abort();
      },
      abort.signal,
    );
    expect(seen).toEqual(["first"]);
    expect(cancelled).toBe(true);
  });
});

describe("the assistant's run stream", () => {
  let server: Server;
  let base = "";
  let script: (req: IncomingMessage, res: ServerResponse) => void = () => undefined;
  const confirms: unknown[] = [];
  beforeAll(async () => {
    server = createServer((req, res) => {
      if (req.url?.startsWith("/ai/runs/")) {
        let text = "";
        req.on("data", (c) => (text += c));
        req.on("end", () => {
          confirms.push({ url: req.url, body: JSON.parse(text) });
          res.writeHead(204).end();
        });
        return;
      }
      script(req, res);
    });
    await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
    const address = server.address();
    base = `http://127.0.0.1:${typeof address === "object" && address ? address.port : 0}`;
  });
  afterAll(
    () =>
      new Promise<void>((r) => {
        server.closeAllConnections();
        server.close(() => r());
      }),
  );

  const events = (res: ServerResponse, list: Array<[string, unknown]>, end = true) => {
    if (!res.headersSent) res.writeHead(200, { "content-type": "text/event-stream" });
    for (const [name, data] of list) res.write(`event: ${name}\ndata: ${typeof data === "string" ? data : JSON.stringify(data)}\n\n`);
    if (end) res.end();
  };
  const body = { messages: [], userProfile: "" };

  it("relays every event to its handler and answers the reply", async () => {
    script = (_req, res) =>
      events(res, [
        ["run", { runId: "run/1", provider: "anthropic", model: "m" }],
        ["awaiting", { waiting: true }],
        ["text_delta", { delta: "Hel" }],
        ["thinking_delta", { delta: "hmm" }],
        ["bogus", "not json"],
        ["text_delta", "{broken"],
        ["tool_use", { id: "t1", name: "get_item", input: { id: "x" } }],
        ["tool_result", { id: "t1", success: true, result: "{}" }],
        ["usage", { inputTokens: 10, outputTokens: 3 }],
        ["done", { reply: "Hello" }],
      ]);
    const calls: string[] = [];
    const api = new ApiClient(base, () => "tok");
    const reply = await api.ai.chat(body, {
      onRun: (id, p, m) => calls.push(`run ${id} ${p} ${m}`),
      onAwaitingResponse: (w) => calls.push(`awaiting ${w}`),
      onTextDelta: (t) => calls.push(`text ${t}`),
      onThinkingDelta: (t) => calls.push(`thinking ${t}`),
      onToolUse: (id, name, input) => calls.push(`use ${id} ${name} ${JSON.stringify(input)}`),
      onToolResult: (id, ok, r) => calls.push(`result ${id} ${ok} ${r}`),
      onUsage: (u) => calls.push(`usage ${u.inputTokens}/${u.outputTokens}`),
    });
    expect(reply).toBe("Hello");
    expect(calls).toEqual(["run run/1 anthropic m", "awaiting true", "text Hel", "thinking hmm", 'use t1 get_item {"id":"x"}', "result t1 true {}", "usage 10/3"]);
  });

  it("asks before a guarded tool and sends the answer while the run streams", async () => {
    confirms.length = 0;
    script = (_req, res) => {
      events(res, [["run", { runId: "r 2" }], ["confirm", { id: "tu1", name: "delete_items", input: { ids: ["a"] } }]], false);
      setTimeout(() => events(res, [["done", { reply: "ok" }]]), 300);
    };
    const api = new ApiClient(base, () => "tok");
    const asked: string[] = [];
    const reply = await api.ai.chat(body, {
      onConfirmDestructive: async (id, name) => {
        asked.push(`${id} ${name}`);
        return true;
      },
    });
    expect(reply).toBe("ok");
    expect(asked).toEqual(["tu1 delete_items"]);
    expect(confirms).toEqual([{ url: "/ai/runs/r%202/confirm", body: { toolUseId: "tu1", approved: true } }]);
  });

  it("an error event fails the run with its message", async () => {
    script = (_req, res) => events(res, [["error", { message: "model overloaded" }], ["done", { reply: "late" }]]);
    await expect(new ApiClient(base, () => null).ai.chat(body)).rejects.toThrow("model overloaded");
  });

  it("a stream that ends without done fails with 502, or gives the empty text once the caller aborted", async () => {
    script = (_req, res) => events(res, [["text_delta", { delta: "par" }]]);
    const api = new ApiClient(base, () => null);
    await expect(api.ai.chat(body)).rejects.toMatchObject({ status: 502, body: "agent stream ended without a result" });

    script = (_req, res) => events(res, [["text_delta", { delta: "par" }]], false);
    const abort = new AbortController();
    const reply = api.ai.chat(body, { onTextDelta: () => abort.abort() }, abort.signal);
    expect(await reply).toBe("");
  });

  it("a non-2xx answer is an ApiError with the body", async () => {
    script = (_req, res) => {
      res.writeHead(429, { "content-type": "application/json" }).end('{"error":"slow down"}');
    };
    await expect(new ApiClient(base, () => null).ai.chat(body)).rejects.toMatchObject({ status: 429, body: { error: "slow down" } });
  });
});
