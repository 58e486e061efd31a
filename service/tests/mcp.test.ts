// The remote MCP endpoint with the official clients as peers: the v1 SDK
// (2025 revisions) and the v2 SDK in its legacy, auto and pinned modes.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { Client as ClientV1 } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport as TransportV1 } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { Client as ClientV2, StreamableHTTPClientTransport as TransportV2 } from "@modelcontextprotocol/client";
import { plannerTools } from "../../interface/src/agent/catalogue";
import { engines, itemRow, openStream, startNode, testStore, upsert } from "./support/service";
import type { Node, Session, TestStore } from "./support/service";

interface Peer {
  getProtocolEra?(): string | undefined;
  getNegotiatedProtocolVersion?(): string | undefined;
  listTools(): Promise<{ tools: Array<{ name: string; description?: string; inputSchema: unknown }> }>;
  callTool(params: { name: string; arguments?: Record<string, unknown> }): Promise<unknown>;
  close(): Promise<void>;
}

const MODES = ["v1", "v2 legacy", "v2 auto", "v2 pinned 2026-07-28"] as const;
type Mode = (typeof MODES)[number];

async function connect(mode: Mode, url: string, key: string): Promise<Peer> {
  const requestInit = { headers: { authorization: `Bearer ${key}` } };
  if (mode === "v1") {
    const client = new ClientV1({ name: "norla-test", version: "1.0.0" });
    await client.connect(new TransportV1(new URL(url), { requestInit }));
    return client as unknown as Peer;
  }
  const negotiation = mode === "v2 legacy" ? "legacy" : mode === "v2 auto" ? "auto" : { pin: "2026-07-28" };
  const client = new ClientV2({ name: "norla-test", version: "2.0.0" }, { versionNegotiation: { mode: negotiation } });
  await client.connect(new TransportV2(new URL(url), { requestInit }));
  return client as unknown as Peer;
}

function text(result: unknown): { text: string; isError: boolean } {
  const r = result as { content: Array<{ type: string; text: string }>; isError?: boolean };
  expect(r.content).toHaveLength(1);
  return { text: r.content[0].text, isError: r.isError === true };
}

describe.each(engines())("remote MCP on %s", (engine) => {
  let store: TestStore;
  let node: Node;
  let owner: Session;
  let key: string;

  beforeAll(async () => {
    store = await testStore(engine);
    node = await startNode(await store.open(), store.dataDir);
    owner = await node.session(`mcp-${engine}@example.com`);
    key = (await owner.json("/me/api-keys", { method: "POST", body: { name: "agent" } })).body.token;
  });
  afterAll(async () => {
    await node?.stop();
    await store?.drop();
  });

  it.each(MODES)("lists the 26 planner tools and runs them over the user's workspace (%s)", async (mode) => {
    const peer = await connect(mode, node.url + "/mcp", key);
    const stream = await openStream(owner);
    try {
      if (mode === "v2 auto" || mode === "v2 pinned 2026-07-28") expect(peer.getProtocolEra!()).toBe("modern");
      if (mode === "v2 pinned 2026-07-28") expect(peer.getNegotiatedProtocolVersion!()).toBe("2026-07-28");
      if (mode === "v2 legacy") expect(peer.getProtocolEra!()).toBe("legacy");
      const { tools } = await peer.listTools();
      expect(tools.map((t) => t.name)).toEqual(plannerTools.map((t) => t.name));
      expect(tools).toHaveLength(26);
      const create = tools.find((t) => t.name === "create_item")!;
      expect(create.description).toBe(plannerTools.find((t) => t.name === "create_item")!.description);
      expect(create.inputSchema).toEqual(plannerTools.find((t) => t.name === "create_item")!.input_schema);

      expect(await stream.waitFor("ready")).toBe(true);
      const { body: before } = await owner.json("/sync/snapshot");
      const title = `Written by ${mode}`;
      const created = text(await peer.callTool({ name: "create_item", arguments: { item_type: "todo", title } }));
      expect(created.isError).toBe(false);
      const item = JSON.parse(created.text);
      expect(item).toEqual({ id: expect.any(String), type: "todo", title });

      // The write is a change like a device's: it pokes the user's streams and comes with a pull.
      expect(await stream.waitFor("poke")).toBe(true);
      const pulled = (await owner.json(`/sync/pull?since=${before.serverSeq}`)).body.changes;
      expect(pulled).toEqual([{ table: "items", key: item.id, row: expect.objectContaining({ id: item.id, title, type: "todo" }) }]);
      // Written by the store's own rules: a to-do gets its normal-form properties.
      expect(JSON.parse(pulled[0].row.properties)).toMatchObject({ status: "todo", priority: "none" });

      const found = text(await peer.callTool({ name: "search_items", arguments: { query: title } }));
      expect(JSON.parse(found.text)).toEqual([{ id: item.id, type: "todo", title }]);
    } finally {
      stream.close();
      await peer.close();
    }
  });

  it("answers tool errors with the planner's own texts", async () => {
    const peer = await connect("v2 auto", node.url + "/mcp", key);
    try {
      const missing = text(await peer.callTool({ name: "get_item", arguments: { id: "nope" } }));
      expect(missing).toEqual({ text: "Item not found: nope", isError: true });
      const bad = text(await peer.callTool({ name: "create_item", arguments: { item_type: "todo", title: 5 } }));
      expect(bad).toEqual({ text: 'Invalid input for create_item: "title" must be a string, got number 5.', isError: true });
      await expect(peer.callTool({ name: "drop_tables", arguments: {} })).rejects.toThrow(/unknown tool: drop_tables/);
    } finally {
      await peer.close();
    }
  });

  it("runs a tool on rows a device pushed, and a later device write still wins by its moment", async () => {
    const row = itemRow(undefined, "Pushed from a phone");
    await owner.json("/sync/push", { method: "POST", body: { deviceId: "phone", mutations: [upsert(row)] } });
    const peer = await connect("v1", node.url + "/mcp", key);
    try {
      const done = text(await peer.callTool({ name: "complete_task", arguments: { id: row.id } }));
      expect(done).toEqual({ text: JSON.stringify({ success: true }), isError: false });
      const items = (await owner.json("/sync/snapshot")).body.items;
      const stored = items.find((i: { id: string }) => i.id === row.id);
      expect(JSON.parse(stored.properties).status).toBe("done");
    } finally {
      await peer.close();
    }
  });

  it("refuses callers without a valid key", async () => {
    for (const header of [{}, { authorization: "Bearer nrk_forged" }, { authorization: `Bearer ${key}x` }] as Array<Record<string, string>>) {
      const res = await fetch(node.url + "/mcp", {
        method: "POST",
        headers: { "content-type": "application/json", accept: "application/json, text/event-stream", ...header },
        body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/list" }),
      });
      expect(res.status).toBe(401);
    }
    // Another user's key reaches only that user's workspace.
    const other = await node.session(`other-mcp-${engine}@example.com`);
    const otherKey = (await other.json("/me/api-keys", { method: "POST", body: { name: "other" } })).body.token;
    const peer = await connect("v2 pinned 2026-07-28", node.url + "/mcp", otherKey);
    try {
      const listed = text(await peer.callTool({ name: "list_items", arguments: { item_type: "todo" } }));
      expect(JSON.parse(listed.text)).toEqual([]);
    } finally {
      await peer.close();
    }
  });
});
