// The service's settings, all from the environment, checked once at start.

import { readFileSync } from "node:fs";
import { homedir } from "node:os";
import { join, resolve } from "node:path";
import { PROVIDERS, PROVIDER_INFO } from "../../interface/src/settings/providers";
import type { Provider } from "../../interface/src/settings/providers";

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
  /** The assistant's models this service runs with its own keys; none when absent. */
  ai?: AiSettings;
}

export interface AiProviderSettings {
  provider: Provider;
  /** The operator's key: never sent to a client, never logged. */
  apiKey: string;
  /** The models people may ask for; the first is used when they name none or another. */
  models: string[];
  /** The API's address instead of the provider's public one (an https gateway, or a loopback test server). */
  baseUrl: string | null;
}

export interface AiSettings {
  providers: AiProviderSettings[];
  /** How long a run waits for the answer to a confirmation before it stops. */
  confirmTimeoutMs: number;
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
    ai: readAi(env),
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

/** The providers whose key is set (NORLA_ANTHROPIC_API_KEY or …_API_KEY_FILE, likewise OPENAI), in a fixed order. */
export function readAi(env: NodeJS.ProcessEnv): AiSettings {
  const providers: AiProviderSettings[] = [];
  for (const provider of PROVIDERS) {
    const prefix = `NORLA_${provider.toUpperCase()}_`;
    const apiKey = readKey(env, prefix + "API_KEY");
    if (!apiKey) {
      for (const name of ["MODELS", "BASE_URL"]) {
        if (env[prefix + name]?.trim()) throw new ConfigError(`${prefix}${name} is set but ${prefix}API_KEY is not`);
      }
      continue;
    }
    const models = (env[prefix + "MODELS"] ?? "")
      .split(",")
      .map((m) => m.trim())
      .filter(Boolean);
    providers.push({
      provider,
      apiKey,
      models: models.length ? [...new Set(models)] : [PROVIDER_INFO[provider].defaultModel],
      baseUrl: readBaseUrl(env[prefix + "BASE_URL"], prefix + "BASE_URL"),
    });
  }
  const seconds = readPositive(env.NORLA_AI_CONFIRM_TIMEOUT_SECONDS, 300, "NORLA_AI_CONFIRM_TIMEOUT_SECONDS");
  return { providers, confirmTimeoutMs: seconds * 1000 };
}

function readKey(env: NodeJS.ProcessEnv, name: string): string | null {
  const direct = env[name]?.trim();
  const file = env[name + "_FILE"]?.trim();
  if (direct && file) throw new ConfigError(`set only one of ${name} and ${name}_FILE`);
  if (direct) return direct;
  if (!file) return null;
  let text: string;
  try {
    text = readFileSync(file, "utf8").trim();
  } catch (error) {
    throw new ConfigError(`${name}_FILE cannot be read: ${(error as Error).message}`);
  }
  if (!text) throw new ConfigError(`${name}_FILE names an empty file`);
  return text;
}

/** Keys travel only over https, or to a server on this machine. */
function readBaseUrl(text: string | undefined, name: string): string | null {
  const raw = text?.trim();
  if (!raw) return null;
  let url: URL;
  try {
    url = new URL(raw);
  } catch {
    throw new ConfigError(`${name} is not an address: ${JSON.stringify(raw)}`);
  }
  const host = url.hostname.replace(/^\[|\]$/g, "");
  if (url.protocol !== "https:" && !(url.protocol === "http:" && isLoopbackHost(host))) {
    throw new ConfigError(`${name} must be an https address (plain http only on this machine): ${JSON.stringify(raw)}`);
  }
  if (url.search || url.hash || url.username || url.password) throw new ConfigError(`${name} must be a plain address without query or credentials`);
  return url.href.replace(/\/+$/, "");
}
