// /sync: push, pull, snapshot and the change stream.

import type { FastifyInstance } from "fastify";
import type { Services } from "./context";
import { authenticate, noStore } from "./context";
import { applyPush, MAX_PUSH_MUTATIONS } from "../sync/push";
import type { Mutation } from "../sync/push";
import { DEFAULT_PULL_LIMIT, MAX_PULL_LIMIT, pullChanges, readSnapshot } from "../sync/read";
import { TABLES } from "../sync/rows";
import { turnDayIfDue } from "../sync/daily";
import { startEventStream } from "./streams";

/** 500 mutations with long chat messages stay well under this. */
export const PUSH_BODY_LIMIT = 16 * 1024 * 1024;

const pushSchema = {
  type: "object",
  required: ["mutations"],
  properties: {
    deviceId: { type: "string", maxLength: 200 },
    timeZone: { type: ["string", "null"], maxLength: 100 },
    mutations: {
      type: "array",
      maxItems: MAX_PUSH_MUTATIONS,
      items: {
        type: "object",
        required: ["id", "table", "op", "key", "at"],
        properties: {
          id: { type: "string", minLength: 1, maxLength: 200 },
          table: { type: "string", enum: TABLES },
          op: { type: "string", enum: ["upsert", "purge"] },
          key: { type: "string", maxLength: 400 },
          at: { type: "string", maxLength: 64 },
        },
      },
    },
  },
} as const;

const pullSchema = {
  type: "object",
  properties: {
    since: { type: "integer", minimum: 0, default: 0 },
    limit: { type: "integer", minimum: 1, maximum: MAX_PULL_LIMIT, default: DEFAULT_PULL_LIMIT },
    deviceId: { type: "string", maxLength: 200 },
    tz: { type: "string", maxLength: 100 },
  },
} as const;

export async function syncRoutes(app: FastifyInstance, services: Services): Promise<void> {
  app.post<{ Body: { deviceId?: string; timeZone?: string | null; mutations: Mutation[] } }>(
    "/sync/push",
    { schema: { body: pushSchema }, bodyLimit: PUSH_BODY_LIMIT },
    async (request, reply) => {
      const principal = await authenticate(services, request);
      const { deviceId, timeZone, mutations } = request.body;
      const result = await services.db.transaction((tx) =>
        applyPush(
          tx,
          { userId: principal.user.userId, sessionId: principal.kind === "session" ? principal.sessionId : null, deviceId: deviceId ?? null, now: services.now(), timeZone },
          mutations,
        ),
      );
      return noStore(reply).send({ applied: result.applied, rejected: result.rejected });
    },
  );

  app.get<{ Querystring: { since: number; limit: number; tz?: string } }>("/sync/pull", { schema: { querystring: pullSchema } }, async (request, reply) => {
    const principal = await authenticate(services, request);
    const { since, limit, tz } = request.query;
    // A new day in the user's zone turns before the device reads; a failure here must not stop sync.
    await turnDayIfDue(services.db, principal.user.userId, tz, services.now()).catch((error: unknown) => request.log.warn({ err: error }, "daily turn failed"));
    return noStore(reply).send(await pullChanges(services.db, principal.user.userId, since, limit));
  });

  app.get("/sync/snapshot", async (request, reply) => {
    const principal = await authenticate(services, request);
    return noStore(reply).send(await readSnapshot(services.db, principal.user.userId));
  });

  app.get<{ Querystring: { deviceId?: string } }>(
    "/sync/stream",
    { schema: { querystring: { type: "object", properties: { deviceId: { type: "string", maxLength: 200 } } } } },
    async (request, reply) => {
      const principal = await authenticate(services, request);
      const userId = principal.user.userId;
      const [row] = await services.db.all<{ seq: number | null }>(`SELECT MAX(seq) AS seq FROM workspace_rows WHERE user_id = ?`, [userId]);
      const res = startEventStream(reply);
      services.streams.open(res, userId, principal.kind === "session" ? principal.sessionId : null, request.query.deviceId ?? null, Number(row?.seq ?? 0));
    },
  );
}
