// /me and /me/api-keys.

import type { FastifyInstance } from "fastify";
import type { Services } from "./context";
import { authenticate, noStore } from "./context";
import { HttpError } from "./errors";

export async function accountRoutes(app: FastifyInstance, services: Services): Promise<void> {
  app.get("/me", async (request, reply) => {
    const principal = await authenticate(services, request);
    return noStore(reply).send(principal.user);
  });

  app.get("/me/api-keys", async (request, reply) => {
    const principal = await authenticate(services, request);
    return noStore(reply).send({ keys: await services.accounts.listKeys(principal.user.userId) });
  });

  app.post<{ Body: { name: string } }>(
    "/me/api-keys",
    {
      schema: {
        body: {
          type: "object",
          required: ["name"],
          properties: { name: { type: "string", minLength: 1, maxLength: 100, pattern: "\\S" } },
        },
      },
    },
    async (request, reply) => {
      const principal = await authenticate(services, request);
      const key = await services.accounts.createKey(principal.user.userId, request.body.name.trim());
      return noStore(reply).status(201).send(key);
    },
  );

  app.delete<{ Params: { id: string } }>("/me/api-keys/:id", async (request, reply) => {
    const principal = await authenticate(services, request);
    const revoked = await services.accounts.revokeKey(principal.user.userId, request.params.id);
    if (!revoked) throw new HttpError(404, "no such API key");
    return reply.status(204).send();
  });
}
