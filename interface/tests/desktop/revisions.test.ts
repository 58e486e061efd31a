// The endpoint speaks the stateless 2026-07-28 revision beside the 2025 ones:
// the official v2 client in each of its modes and the v1 client, one after the
// other against one real app, each listing the planner's tools and reading and
// writing through them; and the revision's errors for malformed requests.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { Client as ClientV2, StreamableHTTPClientTransport as TransportV2 } from "@modelcontextprotocol/client";
import type { VersionNegotiationMode } from "@modelcontextprotocol/client";
import { plannerTools } from "../../src/agent/catalogue";
import { Agent, DesktopApp, Home, TOKEN, freePort } from "./app";

const MODERN = "2026-07-28";

let home: Home;
let app: DesktopApp;
let port: number;
let url: URL;

beforeAll(async () => {
  home = new Home();
  port = await freePort();
  app = DesktopApp.start({ home, port });
  (await Agent.whenReady(port)).close();
  url = new URL(`http://127.0.0.1:${port}/mcp`);
}, 120_000);

afterAll(async () => {
  await app?.stop();
  home?.remove();
});

async function connectV2(mode: VersionNegotiationMode): Promise<ClientV2> {
  const client = new ClientV2({ name: "norla-e2e-v2", version: "1.0.0" }, { versionNegotiation: { mode } });
  const transport = new TransportV2(url, { requestInit: { headers: { Authorization: `Bearer ${TOKEN}` } } });
  await client.connect(transport);
  return client;
}

function text(result: object): string {
  const content = (result as { content?: unknown }).content as { type: string; text: string }[];
  expect(content).toHaveLength(1);
  expect(content[0].type).toBe("text");
  return content[0].text;
}

// Lists the tools, writes a to-do, reads it back and finds it: what every client must be able to do.
async function planWith(client: ClientV2 | Agent["client"], label: string): Promise<void> {
  const { tools } = await client.listTools();
  expect(tools.map((t) => t.name)).toEqual(plannerTools.map((t) => t.name));
  expect(tools).toHaveLength(26);
  const created = JSON.parse(
    text(await client.callTool({ name: "create_item", arguments: { item_type: "todo", title: `Written by ${label}` } })),
  );
  const read = JSON.parse(text(await client.callTool({ name: "get_item", arguments: { id: created.id } })));
  expect(read).toMatchObject({ id: created.id, type: "todo", title: `Written by ${label}`, deleted: false });
  const found = JSON.parse(text(await client.callTool({ name: "search_items", arguments: { query: `Written by ${label}` } })));
  expect(found).toEqual([{ id: created.id, type: "todo", title: `Written by ${label}` }]);
  const refused = await client.callTool({ name: "get_item", arguments: { id: "no-such-id" } });
  expect(refused.isError).toBe(true);
  expect(text(refused)).toBe("Item not found: no-such-id");
}

describe("every revision against one real app", () => {
  it("the v2 client pinned to 2026-07-28 speaks the revision, with no session", async () => {
    const client = await connectV2({ pin: MODERN });
    expect(client.getProtocolEra()).toBe("modern");
    expect(client.getNegotiatedProtocolVersion()).toBe(MODERN);
    expect(client.getServerVersion()).toEqual({ name: "norla", version: "0.1.0" });
    expect(client.getDiscoverResult()?.supportedVersions).toEqual([MODERN, "2025-11-25", "2025-06-18", "2025-03-26"]);
    expect(client.getInstructions()).toContain("Norla personal productivity workspace");
    await planWith(client, "v2 pinned");
    await client.close();
  });

  it("the v2 client in auto mode finds the revision too", async () => {
    const client = await connectV2("auto");
    expect(client.getProtocolEra()).toBe("modern");
    expect(client.getNegotiatedProtocolVersion()).toBe(MODERN);
    await planWith(client, "v2 auto");
    await client.close();
  });

  it("the v2 client in legacy mode and the v1 client keep their handshake and session", async () => {
    const legacy = await connectV2("legacy");
    expect(legacy.getProtocolEra()).toBe("legacy");
    expect(legacy.getNegotiatedProtocolVersion()).toBe("2025-11-25");
    await planWith(legacy, "v2 legacy");
    await legacy.close();

    const v1 = await Agent.connect(port);
    expect(v1.client.getServerVersion()).toEqual({ name: "norla", version: "0.1.0" });
    await planWith(v1.client, "v1");
    await v1.close();
  });

  it("what one revision wrote the others read", async () => {
    const pinned = await connectV2({ pin: MODERN });
    const v1 = await Agent.connect(port);
    for (const label of ["v2 pinned", "v2 auto", "v2 legacy", "v1"]) {
      const [item] = await v1.run("search_items", { query: `Written by ${label}` });
      const read = JSON.parse(text(await pinned.callTool({ name: "get_item", arguments: { id: item.id } })));
      expect(read.title).toBe(`Written by ${label}`);
    }
    await pinned.close();
    await v1.close();
  });
});

describe("the revision's errors", () => {
  // Raw requests as the v2 client builds them, with one part left out or changed.
  async function raw(body: object, headers: Record<string, string> = {}) {
    const response = await fetch(url, {
      method: "POST",
      headers: {
        Authorization: `Bearer ${TOKEN}`,
        "Content-Type": "application/json",
        Accept: "application/json, text/event-stream",
        ...headers,
      },
      body: JSON.stringify(body),
    });
    return { status: response.status, session: response.headers.get("mcp-session-id"), body: await response.json() };
  }
  const envelope = (version: string) => ({
    "io.modelcontextprotocol/protocolVersion": version,
    "io.modelcontextprotocol/clientCapabilities": {},
    "io.modelcontextprotocol/clientInfo": { name: "raw", version: "1" },
  });

  it("no envelope, an unknown version, mismatched headers and a removed method each get theirs", async () => {
    const noEnvelope = await raw(
      { jsonrpc: "2.0", id: 1, method: "tools/list", params: {} },
      { "MCP-Protocol-Version": MODERN, "Mcp-Method": "tools/list" },
    );
    expect(noEnvelope.status).toBe(400);
    expect(noEnvelope.body).toMatchObject({ id: 1, error: { code: -32602 } });

    const unknown = await raw(
      { jsonrpc: "2.0", id: 2, method: "server/discover", params: { _meta: envelope("2099-01-01") } },
      { "MCP-Protocol-Version": "2099-01-01", "Mcp-Method": "server/discover" },
    );
    expect(unknown.status).toBe(400);
    expect(unknown.body).toMatchObject({
      id: 2,
      error: { code: -32022, data: { supported: [MODERN, "2025-11-25", "2025-06-18", "2025-03-26"], requested: "2099-01-01" } },
    });

    const mismatch = await raw(
      { jsonrpc: "2.0", id: 3, method: "tools/call", params: { name: "get_item", arguments: { id: "x" }, _meta: envelope(MODERN) } },
      { "MCP-Protocol-Version": MODERN, "Mcp-Method": "tools/call", "Mcp-Name": "delete_items" },
    );
    expect(mismatch.status).toBe(400);
    expect(mismatch.body).toMatchObject({ id: 3, error: { code: -32020 } });

    const ping = await raw(
      { jsonrpc: "2.0", id: 4, method: "ping", params: { _meta: envelope(MODERN) } },
      { "MCP-Protocol-Version": MODERN, "Mcp-Method": "ping" },
    );
    expect(ping.status).toBe(404);
    expect(ping.body).toMatchObject({ id: 4, error: { code: -32601 } });

    // None of them opened a session or reached the planner.
    for (const r of [noEnvelope, unknown, mismatch, ping]) expect(r.session).toBeNull();
  });
});
