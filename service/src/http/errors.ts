// Every failure leaves the service as a non-2xx status with a JSON body
// { error: text }, the text saying what was wrong in words a person can act on.

import type { FastifyError, FastifyInstance } from "fastify";

export class HttpError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
  }
}

export const unauthorized = (why = "missing, expired or revoked token") => new HttpError(401, why);

export function installErrors(app: FastifyInstance): void {
  app.setErrorHandler((error: FastifyError | HttpError, request, reply) => {
    if (error instanceof HttpError) return reply.status(error.status).send({ error: error.message });
    const status = typeof error.statusCode === "number" && error.statusCode >= 400 && error.statusCode < 600 ? error.statusCode : 500;
    if (isStorageFull(error)) {
      request.log.error({ err: error }, "storage full");
      return reply.status(503).send({ error: "the service's storage is full; nothing was stored, try again later" });
    }
    if (isDatabaseDown(error)) {
      request.log.error({ err: error }, "database unavailable");
      return reply.status(503).send({ error: "the service's database is unavailable; nothing was stored, try again" });
    }
    if (status >= 500) {
      request.log.error({ err: error }, "request failed");
      return reply.status(status).send({ error: "the service failed to answer; try again" });
    }
    return reply.status(status).send({ error: clientMessage(error) });
  });
  app.setNotFoundHandler((request, reply) => reply.status(404).send({ error: `no such route: ${request.method} ${request.url.split("?")[0]}` }));
}

function isStorageFull(error: unknown): boolean {
  const code = (error as { code?: unknown }).code;
  // SQLite's "database or disk is full"; PostgreSQL's disk_full and out_of_memory classes.
  return code === "SQLITE_FULL" || code === "53100";
}

/** A database that cannot be reached or is shutting down, as opposed to a fault in a request. */
function isDatabaseDown(error: unknown): boolean {
  const code = (error as { code?: unknown }).code;
  if (typeof code !== "string") return /Connection terminated|connection timeout/i.test(String((error as Error).message));
  // Connection refused or reset; PostgreSQL's connection exceptions (08…) and operator interventions (57P…).
  return code === "ECONNREFUSED" || code === "ECONNRESET" || code === "EPIPE" || code === "ENOENT" || code.startsWith("08") || code.startsWith("57P") || code === "SQLITE_BUSY";
}

function clientMessage(error: FastifyError): string {
  switch (error.code) {
    case "FST_ERR_CTP_INVALID_JSON_BODY":
    case "FST_ERR_CTP_EMPTY_JSON_BODY":
      return "the body is not valid JSON";
    case "FST_ERR_CTP_BODY_TOO_LARGE":
      return "the body is too large";
    case "FST_ERR_CTP_INVALID_MEDIA_TYPE":
      return "the body must be JSON (content-type application/json)";
  }
  if (error.validation) return error.message.replace(/^body\//, "").replace(/^querystring\//, "");
  return error.message;
}
