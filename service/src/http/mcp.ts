// The remote MCP endpoint: the planner's 26 tools over the signed-in user's
// workspace, for agents holding one of the user's API keys. The official
// server SDK speaks the protocol (the 2026-07-28 revision per request, the
// 2025 revisions statelessly); the tools are the interface's own catalogue
// and executor (see mcp/workspace.ts).

import type { FastifyInstance, FastifyReply, FastifyRequest } from "fastify";
import { createMcpHandler, ProtocolError, ProtocolErrorCode, Server } from "@modelcontextprotocol/server";
import type { AuthInfo, McpRequestContext } from "@modelcontextprotocol/server";
import { plannerTools, toMcpToolList } from "../../../interface/src/agent/catalogue";
import type { Services } from "./context";
import { authenticate } from "./context";
import { runTool } from "../mcp/workspace";

const INSTRUCTIONS =
  "Norla personal productivity workspace (goals → projects → todos, plus routines and tags). Use search_items / list_items to locate items before mutating them. " +
  "Every mutation is applied to the user's workspace on the Norla service and reaches their devices at their next sync.";

const TOOL_NAMES = new Set(plannerTools.map((t) => t.name));

export async function mcpRoutes(app: FastifyInstance, services: Services): Promise<void> {
  const tools = toMcpToolList();

  const factory = (ctx: McpRequestContext) => {
    const userId = ctx.authInfo?.clientId;
    const server = new Server({ name: "norla", version: "0.1.0" }, { capabilities: { tools: {} }, instructions: INSTRUCTIONS });
    server.setRequestHandler("tools/list", async () => ({ tools: tools as never }));
    server.setRequestHandler("tools/call", async (request) => {
      const { name, arguments: input } = request.params;
      if (!TOOL_NAMES.has(name)) throw new ProtocolError(ProtocolErrorCode.InvalidParams, "unknown tool: " + name);
      if (!userId) throw new ProtocolError(ProtocolErrorCode.InternalError, "no signed-in user");
      const [user] = await services.db.all<{ time_zone: string | null }>(`SELECT time_zone FROM users WHERE id = ?`, [userId]);
      const outcome = await runTool(services.db, userId, name, input ?? {}, { timeZone: user?.time_zone ?? null, now: services.now });
      return { content: [{ type: "text", text: outcome.text }], isError: outcome.isError };
    });
    return server;
  };
  const handler = createMcpHandler(factory, {
    legacy: "stateless",
    onerror: (error) => app.log.warn({ err: error }, "MCP request failed"),
  });
  app.addHook("onClose", async () => handler.close());

  const serve = async (request: FastifyRequest, reply: FastifyReply) => {
    const principal = await authenticate(services, request, { apiKeys: true });
    const abort = new AbortController();
    request.raw.on("close", () => abort.abort());
    const headers = new Headers();
    for (const [key, value] of Object.entries(request.headers)) {
      if (typeof value === "string") headers.set(key, value);
      else if (Array.isArray(value)) headers.set(key, value.join(", "));
    }
    const url = new URL(request.url, services.config.publicUrl);
    const webRequest = new Request(url, { method: request.method, headers, signal: abort.signal });
    const authInfo: AuthInfo = { token: "", clientId: principal.user.userId, scopes: [] };
    const response = await handler.fetch(webRequest, { authInfo, parsedBody: request.method === "POST" ? request.body : undefined });
    reply.status(response.status);
    response.headers.forEach((value, key) => {
      if (key !== "content-length") reply.header(key, value);
    });
    if (!response.body) return reply.send();
    return reply.send(response.body);
  };

  app.post("/mcp", { bodyLimit: 4 * 1024 * 1024 }, serve);
  app.get("/mcp", serve);
  app.delete("/mcp", serve);
}
