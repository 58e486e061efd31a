// What every route group shares: the database, the accounts, the settings,
// and how a request proves whom it speaks for.

import type { FastifyReply, FastifyRequest } from "fastify";
import type { Db } from "../storage/db";
import type { Accounts, Principal } from "../auth/accounts";
import type { ServiceConfig } from "../config";
import { DESKTOP_ORIGIN } from "../config";
import type { StreamHub } from "./streams";
import { HttpError, unauthorized } from "./errors";

export interface Services {
  db: Db;
  accounts: Accounts;
  config: ServiceConfig;
  streams: StreamHub;
  /** The secret the local account page asks for; null when that page is off. */
  localSecret: string | null;
  now: () => Date;
}

export const SESSION_COOKIE = "norla_session";

declare module "fastify" {
  interface FastifyRequest {
    principal?: Principal;
  }
}

export interface AuthOptions {
  /** API keys reach only the MCP endpoint; sessions reach everything. */
  apiKeys?: boolean;
}

/** The signed-in principal of a request, or a 401/403 with the reason. */
export async function authenticate(services: Services, request: FastifyRequest, options: AuthOptions = {}): Promise<Principal> {
  const { token, fromCookie } = credentials(request);
  if (!token) throw unauthorized("sign in first: no bearer token or session cookie");
  const principal = await services.accounts.resolve(token);
  if (!principal) throw unauthorized();
  if (principal.kind === "apiKey" && !options.apiKeys) throw new HttpError(403, "API keys reach only the MCP endpoint; sign in to use this route");
  if (fromCookie && !isSafe(request.method) && !originAllowed(services, request.headers.origin)) {
    // A cookie rides along with requests other sites make; only our own pages may change things with it.
    throw new HttpError(403, "this request must come from the planner's own page");
  }
  request.principal = principal;
  return principal;
}

function credentials(request: FastifyRequest): { token: string | null; fromCookie: boolean } {
  const header = request.headers.authorization;
  if (typeof header === "string" && header !== "") {
    const match = /^Bearer ([\x21-\x7e]+)$/i.exec(header);
    return { token: match ? match[1] : null, fromCookie: false };
  }
  const cookie = readCookie(request.headers.cookie, SESSION_COOKIE);
  return { token: cookie, fromCookie: cookie !== null };
}

export function readCookie(header: string | undefined, name: string): string | null {
  if (!header) return null;
  for (const part of header.split(";")) {
    const at = part.indexOf("=");
    if (at < 0) continue;
    if (part.slice(0, at).trim() === name) return decodeURIComponent(part.slice(at + 1).trim());
  }
  return null;
}

export function sessionCookie(services: Services, token: string | null, expires: Date | null): string {
  const secure = services.config.publicUrl.startsWith("https:") ? "; Secure" : "";
  const value = token ? encodeURIComponent(token) : "";
  const expiry = expires ? `; Expires=${expires.toUTCString()}` : "; Max-Age=0";
  return `${SESSION_COOKIE}=${value}; Path=/; HttpOnly; SameSite=Lax${secure}${expiry}`;
}

function isSafe(method: string): boolean {
  return method === "GET" || method === "HEAD" || method === "OPTIONS";
}

/** The service's own web origin, the desktop app's, and any configured ones. */
export function allowedOrigins(services: Services): Set<string> {
  return new Set([new URL(services.config.publicUrl).origin, DESKTOP_ORIGIN, ...services.config.corsOrigins]);
}

export function originAllowed(services: Services, origin: string | undefined): boolean {
  return origin === undefined || allowedOrigins(services).has(origin);
}

export function noStore(reply: FastifyReply): FastifyReply {
  return reply.header("cache-control", "no-store");
}
