// The web planner: the interface's production build, served with a strict
// content-security policy. Paths that are not files get index.html, so the
// planner's own addresses load it.

import { readFile, stat } from "node:fs/promises";
import { extname, join, normalize, sep } from "node:path";
import type { FastifyInstance, FastifyReply } from "fastify";
import type { Services } from "./context";

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json; charset=utf-8",
  ".webmanifest": "application/manifest+json",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ico": "image/x-icon",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".txt": "text/plain; charset=utf-8",
  ".map": "application/json; charset=utf-8",
  ".wasm": "application/wasm",
};

/** The planner talks to its own origin and to the two AI providers a person may bring a key for. */
export const WEB_CSP = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data: blob:",
  "font-src 'self' data:",
  "connect-src 'self' https://api.anthropic.com https://api.openai.com",
  "worker-src 'self' blob:",
  "object-src 'none'",
  "base-uri 'self'",
  "form-action 'self'",
  "frame-ancestors 'none'",
].join("; ");

/** Route prefixes of the API: never answered with the planner's page. */
const API_PREFIXES = ["/sync/", "/me", "/api/", "/auth/", "/ai/", "/rpc/", "/mcp", "/desktop/", "/health"];

export async function webRoutes(app: FastifyInstance, services: Services): Promise<void> {
  const root = services.config.webRoot;
  if (!root) return;
  const base = normalize(root + sep);

  const send = async (reply: FastifyReply, file: string, immutable: boolean) => {
    const body = await readFile(file);
    reply
      .header("content-type", TYPES[extname(file)] ?? "application/octet-stream")
      .header("content-security-policy", WEB_CSP)
      .header("x-content-type-options", "nosniff")
      .header("referrer-policy", "same-origin")
      .header("cache-control", immutable ? "public, max-age=31536000, immutable" : "no-cache");
    return reply.send(body);
  };

  app.get("/*", async (request, reply) => {
    let path: string;
    try {
      path = decodeURIComponent(request.url.split("?")[0]);
    } catch {
      return reply.status(400).send({ error: "the address is not valid" });
    }
    if (API_PREFIXES.some((p) => path === p.replace(/\/$/, "") || path.startsWith(p))) {
      return reply.status(404).send({ error: `no such route: GET ${path}` });
    }
    const file = normalize(join(base, path));
    if (file.startsWith(base) && path !== "/") {
      const info = await stat(file).catch(() => null);
      if (info?.isFile()) return send(reply, file, path.startsWith("/assets/"));
    }
    if (extname(path) !== "" && path !== "/index.html") return reply.status(404).send({ error: `no such file: ${path}` });
    return send(reply, join(base, "index.html"), false);
  });
}
