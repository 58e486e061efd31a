// The official MCP client against the real shell's endpoint, with a test
// responder playing the page inside the real window (shell/tests/e2e/relay_host.cpp):
// its tools answer, fail, sleep, never answer, re-register or report get_mcp_info.

import { readFileSync, statSync } from "node:fs";
import { request } from "node:http";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Client } from "@modelcontextprotocol/sdk/client/index.js";
import type { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { LATEST_PROTOCOL_VERSION, McpError } from "@modelcontextprotocol/sdk/types.js";
import { DesktopApp, connectClient, randomToken } from "./app";

const HOST = process.env.NORLA_RELAY_HOST;
const REGISTER_AFTER_MS = 3000;
const RESPONDER_TOOLS = ["echo", "fail", "sleep", "never", "register", "info", "posted", "twice"];
const STILL_STARTING =
  "Norla is still starting (the UI hasn't registered its tools yet). Make sure the Norla app window is open, then retry.";
const INSTRUCTIONS =
  "Norla personal productivity workspace (goals \u2192 projects \u2192 todos, plus routines and tags). Use search_items / list_items to locate items before mutating them. The Norla desktop app must be running; every mutation is applied to the user's live workspace and shows up in their UI immediately.";

type TextResult = { content: { type: string; text?: string }[]; isError?: boolean };

function text(result: unknown): { text: string; isError: boolean } {
  const r = result as TextResult;
  expect(r.content).toHaveLength(1);
  expect(r.content[0].type).toBe("text");
  return { text: r.content[0].text ?? "", isError: r.isError === true };
}

/** A raw request, for headers fetch will not send as given (Host, Origin). */
function raw(
  port: number,
  options: { method?: string; path?: string; headers?: Record<string, string>; body?: string },
): Promise<{ status: number; body: string }> {
  return new Promise((resolve, reject) => {
    const req = request(
      { host: "127.0.0.1", port, method: options.method ?? "POST", path: options.path ?? "/mcp", headers: options.headers },
      (res) => {
        let body = "";
        res.setEncoding("utf8").on("data", (c: string) => (body += c));
        res.on("end", () => resolve({ status: res.statusCode ?? 0, body }));
      },
    );
    req.on("error", reject);
    req.end(options.body);
  });
}

async function rpcError(promise: Promise<unknown>): Promise<McpError> {
  const error = await promise.then(
    () => null,
    (e: unknown) => e,
  );
  expect(error).toBeInstanceOf(McpError);
  return error as McpError;
}

describe.skipIf(!HOST)("the MCP endpoint of the running shell", () => {
  let shell: DesktopApp;
  let client: Client;
  let neverAnswered: Promise<unknown> | undefined;
  let neverStarted = 0;

  beforeAll(async () => {
    shell = await DesktopApp.started({
      exe: HOST,
      token: randomToken(),
      env: { NORLA_E2E_REGISTER_AFTER_MS: String(REGISTER_AFTER_MS) },
    });
    client = await shell.connect();
  });
  afterAll(async () => {
    await client?.close().catch(() => {});
    await shell?.stop();
  });

  test("a listing made before the page registers waits for the registration", async () => {
    const started = Date.now();
    const { tools } = await client.listTools();
    expect(Date.now() - started).toBeGreaterThanOrEqual(REGISTER_AFTER_MS - 500);
    expect(tools.map((t) => t.name)).toEqual(RESPONDER_TOOLS);
    const echo = tools[0];
    expect(echo.description).toBe("Answers with its name and input.");
    expect(echo.annotations).toEqual({ readOnlyHint: true, title: "Echo" });
    expect(echo.inputSchema).toEqual({ type: "object", properties: {} });
    await shell.waitForOutput(new RegExp(`REGISTERED ${RESPONDER_TOOLS.length}`));

    // Left waiting for the 60 s timeout while the other tests run; the SDK's
    // own limit is 60 s too, so it gets a longer one.
    neverStarted = Date.now();
    neverAnswered = client.callTool({ name: "never" }, undefined, { timeout: 120_000 });
  });

  test("initialising gives the server's identity and the negotiated version", () => {
    expect(client.getServerVersion()).toEqual({ name: "norla", version: "0.1.0" });
    expect(client.getInstructions()).toBe(INSTRUCTIONS);
    expect(client.getServerCapabilities()).toEqual({ tools: {} });
    const transport = client.transport as StreamableHTTPClientTransport;
    expect(transport.protocolVersion).toBe(LATEST_PROTOCOL_VERSION);
    expect(transport.sessionId).toMatch(/^[\x21-\x7e]{16,}$/);
  });

  test("a call reaches the page with its input and brings back the page's answer", async () => {
    const input = { title: "Write \u201creport\u201d \u2014 \u00e9t\u00e9", nested: { z: 1, a: [null, true] } };
    const answered = text(await client.callTool({ name: "echo", arguments: input }));
    expect(answered.isError).toBe(false);
    expect(JSON.parse(answered.text)).toEqual({ name: "echo", input });
    expect(answered.text).toBe(JSON.stringify({ name: "echo", input }));

    const bare = text(await client.callTool({ name: "echo" }));
    expect(JSON.parse(bare.text)).toEqual({ name: "echo", input: {} });
  });

  test("an answer sent as a request of its own still reaches its call; a second answer is nobody's", async () => {
    expect(text(await client.callTool({ name: "posted" }))).toEqual({ text: "posted", isError: false });
    expect(text(await client.callTool({ name: "twice" }))).toEqual({ text: "first", isError: false });
    expect(text(await client.callTool({ name: "echo" })).isError).toBe(false);
  });

  test("a tool that fails in the page answers with the error flag and its text", async () => {
    const failed = text(await client.callTool({ name: "fail", arguments: { message: "Item not found: 42" } }));
    expect(failed).toEqual({ text: "Item not found: 42", isError: true });
  });

  test("a name outside the registered list is refused with invalid params", async () => {
    const error = await rpcError(client.callTool({ name: "get_item", arguments: { id: "x" } }));
    expect(error.code).toBe(-32602);
    expect(error.message).toBe("MCP error -32602: unknown tool: get_item");
  });

  test("calls in flight together, answered in reverse order, each get their own answer", async () => {
    const delays = Array.from({ length: 10 }, (_, i) => (10 - i) * 80);
    const answers = await Promise.all(delays.map((ms) => client.callTool({ name: "sleep", arguments: { ms } })));
    expect(answers.map((a) => text(a).text)).toEqual(delays.map((ms) => `slept ${ms}`));
  });

  test("several sessions are served at once", async () => {
    const others = await Promise.all([1, 2, 3].map((n) => shell.connect({ name: `agent-${n}` })));
    try {
      const answers = await Promise.all(
        others.map((c, n) => c.callTool({ name: "echo", arguments: { agent: n } })),
      );
      answers.forEach((a, n) => expect(JSON.parse(text(a).text).input).toEqual({ agent: n }));
      const sessions = new Set(others.map((c) => (c.transport as StreamableHTTPClientTransport).sessionId));
      expect(sessions.size).toBe(3);
    } finally {
      await Promise.all(others.map((c) => c.close()));
    }
  });

  test("the page sees the running endpoint through get_mcp_info", async () => {
    const info = JSON.parse(text(await client.callTool({ name: "info" })).text);
    expect(info).toEqual({ running: true, port: shell.port, url: shell.url, token: shell.token });
    expect(Object.keys(info)).toEqual(["running", "port", "url", "token"]);
  });

  test("wrong, absent and odd tokens, foreign hosts and origins, other paths are refused", async () => {
    await expect(connectClient(shell.url, "not-the-token")).rejects.toMatchObject({
      code: 401,
      message: expect.stringContaining("missing or invalid bearer token"),
    });
    const good = `Bearer ${shell.token}`;
    const init = JSON.stringify({
      jsonrpc: "2.0",
      id: 1,
      method: "initialize",
      params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "raw", version: "1" } },
    });
    const json = { "Content-Type": "application/json", Accept: "application/json, text/event-stream" };
    const cases: { what: string; path?: string; headers: Record<string, string>; status: number; body?: string }[] = [
      { what: "no token", headers: { ...json }, status: 401, body: "missing or invalid bearer token" },
      // The scheme's name is case-insensitive (RFC 9110); the token is not.
      { what: "lower-case scheme", headers: { ...json, Authorization: `bearer ${shell.token}` }, status: 200 },
      { what: "token in capitals", headers: { ...json, Authorization: `Bearer ${shell.token!.toUpperCase()}` }, status: 401 },
      { what: "two spaces", headers: { ...json, Authorization: `Bearer  ${shell.token}` }, status: 401 },
      { what: "other path without token", path: "/other", headers: {}, status: 401 },
      { what: "other path with token", path: "/other", headers: { Authorization: good }, status: 404 },
      { what: "foreign host", headers: { ...json, Authorization: good, Host: "evil.example" }, status: 403 },
      {
        what: "foreign origin",
        headers: { ...json, Authorization: good, Origin: "http://evil.example" },
        status: 403,
      },
      { what: "loopback origin", headers: { ...json, Authorization: good, Origin: "http://localhost:3000" }, status: 200 },
    ];
    for (const c of cases) {
      const answer = await raw(shell.port, { path: c.path, headers: c.headers, body: init });
      expect(answer.status, c.what).toBe(c.status);
      if (c.body) expect(answer.body, c.what).toBe(c.body);
      expect(answer.body, c.what).not.toContain(shell.token!);
    }
  });

  test("a cancelled call ends at once and the session keeps working", async () => {
    const controller = new AbortController();
    const call = client.callTool({ name: "never" }, undefined, { signal: controller.signal });
    setTimeout(() => controller.abort("changed my mind"), 200);
    await expect(call).rejects.toThrow();
    const after = text(await client.callTool({ name: "echo", arguments: { after: "cancel" } }));
    expect(JSON.parse(after.text).input).toEqual({ after: "cancel" });
  });

  test("after an empty registration a listing fails after 10 s; a call waits for the next registration", async () => {
    // The page registers nothing now and its full list again 13 s later.
    const registered = await client.callTool({ name: "register", arguments: { tools: [], restoreAfterMs: 13_000 } });
    expect(text(registered).text).toBe("0");
    const started = Date.now();
    const error = await rpcError(client.listTools());
    expect(Date.now() - started).toBeGreaterThanOrEqual(9_500);
    expect(error.code).toBe(-32603);
    expect(error.message).toBe(`MCP error -32603: ${STILL_STARTING}`);
    // A call made while nothing is registered is not sent to a page that
    // would not take it: it waits for the registration, then runs.
    const echoed = text(await client.callTool({ name: "echo", arguments: { waited: true } }));
    expect(JSON.parse(echoed.text).input).toEqual({ waited: true });
    expect(Date.now() - started).toBeGreaterThanOrEqual(12_500);
    expect((await client.listTools()).tools).toHaveLength(RESPONDER_TOOLS.length);
  });

  test("a second instance cannot bind the port and runs on without a server", async () => {
    const second = DesktopApp.start({ exe: HOST, port: shell.port, token: randomToken() });
    try {
      const info = JSON.parse((await second.waitForOutput(/^MCP-INFO (.*)$/m, { timeoutMs: 60_000 }))[1]);
      expect(info).toEqual({ running: false, port: shell.port, url: shell.url, tokenLength: 32 });
      expect(second.stderr()).toContain(
        `[norla] MCP server failed to bind 127.0.0.1:${shell.port}: Address already in use\n`,
      );
      expect(second.stderr()).not.toContain(second.token!);
    } finally {
      await second.stop();
    }
    const still = text(await client.callTool({ name: "echo", arguments: { still: true } }));
    expect(JSON.parse(still.text).input).toEqual({ still: true });
  });

  test("without a token the shell makes one, writes it privately to mcp_token and reuses it at the next start", async () => {
    const first = await DesktopApp.started({ exe: HOST, token: null });
    let token = "";
    try {
      const file = join(first.appDataDir, "mcp_token");
      token = readFileSync(file, "utf8");
      expect(token).toMatch(/^[A-Za-z0-9]{32}$/);
      expect(statSync(file).mode & 0o777).toBe(0o600);
      await first.waitForOutput(/REGISTERED/);
      const agent = await first.connect({ token });
      expect(JSON.parse(text(await agent.callTool({ name: "info" })).text).token).toBe(token);
      await agent.close();
    } catch (error) {
      await first.stop();
      throw error;
    }
    await first.stop({ keepHome: true });
    const again = await DesktopApp.started({ exe: HOST, token: null, home: first.home });
    try {
      expect(readFileSync(join(again.appDataDir, "mcp_token"), "utf8")).toBe(token);
      await again.waitForOutput(/REGISTERED/);
      const agent = await again.connect({ token });
      expect(text(await agent.callTool({ name: "echo" })).isError).toBe(false);
      await agent.close();
      expect(again.stdout() + again.stderr()).not.toContain(token);
    } finally {
      await again.stop();
      first.home.remove();
    }
  });

  // The tests above ran while the unanswered call waited; it ends here.
  test("an unanswered call gets the timeout result after 60 s", async () => {
    expect(neverAnswered).toBeDefined();
    const result = text(await neverAnswered);
    // The page received it and never answered: what it did is unknown.
    expect(result).toEqual({
      text: "tool call timed out after 60s; the outcome of this call is unknown; check before retrying",
      isError: true,
    });
    expect(Date.now() - neverStarted).toBeGreaterThanOrEqual(59_000);
  });

  test("ending the session makes its id unknown", async () => {
    const transport = client.transport as StreamableHTTPClientTransport;
    const session = transport.sessionId!;
    await transport.terminateSession();
    const ping = await raw(shell.port, {
      headers: {
        Authorization: `Bearer ${shell.token}`,
        "Content-Type": "application/json",
        Accept: "application/json, text/event-stream",
        "Mcp-Session-Id": session,
      },
      body: JSON.stringify({ jsonrpc: "2.0", id: 5, method: "ping" }),
    });
    expect(ping.status).toBe(404);
  });
});
