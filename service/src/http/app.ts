// The HTTP face of the service: one Fastify instance, one plugin per route
// group, CORS for the service's own web origin and the desktop app's.

import Fastify from "fastify";
import type { FastifyInstance, FastifyReply } from "fastify";
import type { Services } from "./context";
import { allowedOrigins } from "./context";
import { installErrors } from "./errors";
import { syncRoutes } from "./sync";
import { accountRoutes } from "./account";
import { signInRoutes } from "./signin";
import { miscRoutes } from "./misc";
import { aiRoutes } from "./ai";
import { mcpRoutes } from "./mcp";
import { webRoutes } from "./web";

export interface LoggerSettings {
  level: string;
  /** Where log lines go instead of standard output (tests read them). */
  stream?: { write(line: string): void };
}

export interface AppOptions {
  logger?: boolean | LoggerSettings;
}

export async function buildApp(services: Services, options: AppOptions = {}): Promise<FastifyInstance> {
  const app = Fastify({
    logger: options.logger ? { ...(typeof options.logger === "object" ? options.logger : {}), serializers: { req: requestForLog } } : false,
    bodyLimit: 1024 * 1024,
    trustProxy: services.config.trustProxy,
    // Addresses the router cannot read get the same JSON error as everything else.
    frameworkErrors: (error, _request, reply) => {
      const text = error.code === "FST_ERR_BAD_URL" ? "the address is not valid" : error.message;
      void (reply as unknown as FastifyReply).code(400).send({ error: text });
    },
  });
  installErrors(app);
  installCors(app, services);
  await app.register(async (scope) => {
    await syncRoutes(scope, services);
    await accountRoutes(scope, services);
    await signInRoutes(scope, services);
    await miscRoutes(scope, services);
    await aiRoutes(scope, services);
    await mcpRoutes(scope, services);
    await webRoutes(scope, services);
  });
  // While stopping, every answer closes its connection: a kept-alive one
  // would hold the stop back until it timed out.
  let closing = false;
  app.addHook("onSend", async (_request, reply) => {
    if (closing) reply.header("connection", "close");
  });
  app.addHook("preClose", async () => {
    closing = true;
    services.streams.close();
  });
  return app;
}

/**
 * What a log line says of a request: never its query (the local page's
 * secret, sign-in codes and states travel there) nor its headers (tokens).
 */
function requestForLog(req: { method: string; url: string; ip?: string }): Record<string, unknown> {
  return { method: req.method, path: req.url.split("?")[0], ip: req.ip };
}

function installCors(app: FastifyInstance, services: Services): void {
  app.addHook("onRequest", async (request, reply) => {
    const origin = request.headers.origin;
    if (!origin || !allowedOrigins(services).has(origin)) return;
    reply.header("access-control-allow-origin", origin);
    reply.header("access-control-allow-credentials", "true");
    reply.header("vary", "Origin");
    reply.header("access-control-expose-headers", "mcp-session-id, mcp-protocol-version");
    if (request.method === "OPTIONS") {
      reply.header("access-control-allow-methods", "GET, POST, DELETE, OPTIONS");
      reply.header("access-control-allow-headers", "authorization, content-type, accept, mcp-session-id, mcp-protocol-version, last-event-id");
      reply.header("access-control-max-age", "600");
      return reply.status(204).send();
    }
  });
}
