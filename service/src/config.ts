// The service's settings, all from the environment, checked once at start.

import { homedir } from "node:os";
import { join, resolve } from "node:path";

export interface OidcSettings {
  issuer: string;
  clientId: string;
  clientSecret: string;
}

export interface ServiceConfig {
  host: string;
  port: number;
  /** Where people and devices reach the service, without a trailing slash. */
  publicUrl: string;
  dataDir: string;
  /** PostgreSQL connection text; SQLite under `dataDir` when absent. */
  databaseUrl: string | null;
  /** The interface's production build, served as the web planner. */
  webRoot: string | null;
  /** Folder whose latest.json is the desktop update manifest. */
  releaseDir: string | null;
  oidc: OidcSettings | null;
  /** Origins besides the service's own whose pages may call it with credentials. */
  corsOrigins: string[];
  /** Trust X-Forwarded-* from a reverse proxy in front of the service. */
  trustProxy: boolean;
  /** How often a change stream sends a comment line so proxies keep it open. */
  heartbeatMs: number;
  logLevel: string;
}

/** The desktop app's page origin; it calls the service from there. */
export const DESKTOP_ORIGIN = "norla://app";

export class ConfigError extends Error {}

export function isLoopbackHost(host: string): boolean {
  return host === "127.0.0.1" || host === "::1" || host === "localhost" || /^127\.\d+\.\d+\.\d+$/.test(host);
}

export function readConfig(env: NodeJS.ProcessEnv = process.env): ServiceConfig {
  const host = env.NORLA_SERVICE_HOST?.trim() || "127.0.0.1";
  const port = readPort(env.NORLA_SERVICE_PORT);
  const dataDir = resolve(env.NORLA_DATA_DIR?.trim() || join(env.XDG_DATA_HOME?.trim() || join(homedir(), ".local", "share"), "norla", "service"));
  const shownHost = host.includes(":") ? `[${host}]` : host === "0.0.0.0" ? "127.0.0.1" : host;
  const publicUrl = (env.NORLA_PUBLIC_URL?.trim() || `http://${shownHost}:${port}`).replace(/\/+$/, "");
  try {
    new URL(publicUrl);
  } catch {
    throw new ConfigError(`NORLA_PUBLIC_URL is not an address: ${publicUrl}`);
  }
  const issuer = env.NORLA_OIDC_ISSUER?.trim();
  const clientId = env.NORLA_OIDC_CLIENT_ID?.trim();
  const clientSecret = env.NORLA_OIDC_CLIENT_SECRET?.trim();
  const anyOidc = Boolean(issuer || clientId || clientSecret);
  if (anyOidc && !(issuer && clientId && clientSecret)) {
    throw new ConfigError("OpenID Connect needs all of NORLA_OIDC_ISSUER, NORLA_OIDC_CLIENT_ID and NORLA_OIDC_CLIENT_SECRET");
  }
  const config: ServiceConfig = {
    host,
    port,
    publicUrl,
    dataDir,
    databaseUrl: env.NORLA_DATABASE_URL?.trim() || null,
    webRoot: env.NORLA_WEB_ROOT?.trim() ? resolve(env.NORLA_WEB_ROOT.trim()) : null,
    releaseDir: env.NORLA_RELEASE_DIR?.trim() ? resolve(env.NORLA_RELEASE_DIR.trim()) : null,
    oidc: anyOidc ? { issuer: issuer!, clientId: clientId!, clientSecret: clientSecret! } : null,
    corsOrigins: (env.NORLA_CORS_ORIGINS ?? "")
      .split(",")
      .map((o) => o.trim().replace(/\/+$/, ""))
      .filter(Boolean),
    trustProxy: /^(1|true|yes)$/i.test(env.NORLA_TRUST_PROXY?.trim() ?? ""),
    heartbeatMs: readPositive(env.NORLA_HEARTBEAT_MS, 15_000, "NORLA_HEARTBEAT_MS"),
    logLevel: env.NORLA_LOG_LEVEL?.trim() || "info",
  };
  checkSignIn(config);
  return config;
}

/** Without an identity provider the only sign-in is the local account page, which only a loopback service may offer. */
export function checkSignIn(config: Pick<ServiceConfig, "oidc" | "host">): void {
  if (config.oidc || isLoopbackHost(config.host)) return;
  throw new ConfigError(
    `No sign-in is configured for a service reachable at ${config.host}: set NORLA_OIDC_ISSUER, NORLA_OIDC_CLIENT_ID and NORLA_OIDC_CLIENT_SECRET, ` +
      "or bind the service to loopback (NORLA_SERVICE_HOST=127.0.0.1) to sign in with the local account page.",
  );
}

function readPort(text: string | undefined): number {
  if (text === undefined || text.trim() === "") return 8787;
  const port = Number(text.trim());
  if (!Number.isInteger(port) || port < 0 || port > 65535) throw new ConfigError(`NORLA_SERVICE_PORT must be a port number, got ${JSON.stringify(text)}`);
  return port;
}

function readPositive(text: string | undefined, fallback: number, name: string): number {
  if (text === undefined || text.trim() === "") return fallback;
  const value = Number(text.trim());
  if (!Number.isFinite(value) || value <= 0) throw new ConfigError(`${name} must be a positive number, got ${JSON.stringify(text)}`);
  return value;
}
