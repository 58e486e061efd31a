// Health, remote procedures and the desktop update manifest.

import { readFile } from "node:fs/promises";
import { join } from "node:path";
import type { FastifyInstance } from "fastify";
import type { Services } from "./context";
import { authenticate, noStore } from "./context";
import { HttpError } from "./errors";

export async function miscRoutes(app: FastifyInstance, services: Services): Promise<void> {
  app.get("/health", async (_request, reply) => {
    try {
      await services.db.all(`SELECT 1 AS ok`);
    } catch {
      return noStore(reply).status(503).send({ status: "unavailable", error: "the database does not answer" });
    }
    return noStore(reply).send({ status: "ok", engine: services.db.engine, streams: services.streams.size });
  });

  app.post<{ Params: { name: string } }>("/rpc/:name", async (request) => {
    await authenticate(services, request);
    throw new HttpError(404, `unknown procedure: ${request.params.name}`);
  });

  app.get("/desktop/beta/latest.json", async (_request, reply) => {
    const folder = services.config.releaseDir;
    if (!folder) return reply.status(204).send();
    let text: string;
    try {
      text = await readFile(join(folder, "latest.json"), "utf8");
    } catch (error) {
      if ((error as NodeJS.ErrnoException).code === "ENOENT") return reply.status(204).send();
      throw error;
    }
    let manifest: unknown;
    try {
      manifest = JSON.parse(text);
    } catch {
      throw new HttpError(500, "the release folder's latest.json is not JSON");
    }
    return reply.header("cache-control", "no-cache").send(manifest);
  });
}
