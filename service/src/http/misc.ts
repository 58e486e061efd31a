// Health, the assistant's model list, remote procedures and the desktop
// update manifest.

import { readFile } from "node:fs/promises";
import { join } from "node:path";
import type { FastifyInstance, FastifyRequest } from "fastify";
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

  // The service runs no assistant models unless one is configured; none is by default.
  app.get("/ai/models", async (request, reply) => {
    await authenticate(services, request);
    return noStore(reply).send({ providers: [] });
  });

  // With no models offered, the assistant's remote mode has nothing to run; say so plainly.
  const noModels = async (request: FastifyRequest) => {
    await authenticate(services, request);
    throw new HttpError(404, "this service offers no assistant models; use your own provider key in Settings");
  };
  app.post("/ai/chat", noModels);
  app.post("/ai/title", noModels);
  app.post("/ai/runs/:runId/confirm", noModels);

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
