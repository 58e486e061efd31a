// The real Norla service in this process (SQLite in a temp folder, a real
// loopback port) and devices made of a real LocalStore, ApiClient and
// SyncEngine talking to it. A device's fetch goes through a recorder that
// tests can hold, cut or rewrite.

import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startService } from "../../../service/src/service";
import type { RunningService } from "../../../service/src/service";
import type { ServiceConfig } from "../../../service/src/config";
import { LocalStore } from "../../src/store/localStore";
import { MemoryPersistence } from "../../src/store/persistence";
import type { StoreSnapshot } from "../../src/store/snapshot";
import { ApiClient } from "../../src/sync/api";
import { SyncEngine } from "../../src/sync/engine";
import type { SyncSettings, SyncStatus } from "../../src/sync/engine";

export async function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const address = server.address();
      const port = typeof address === "object" && address ? address.port : 0;
      server.close(() => resolve(port));
    });
  });
}

/** A service that can be stopped and started again on the same port and data. */
export class TestService {
  readonly dataDir = mkdtempSync(join(tmpdir(), "norla-sync-"));
  running: RunningService | null = null;
  port = 0;

  static async start(overrides: Partial<ServiceConfig> = {}): Promise<TestService> {
    const service = new TestService();
    service.port = await freePort();
    await service.up(overrides);
    return service;
  }

  get url(): string {
    return `http://127.0.0.1:${this.port}`;
  }

  async up(overrides: Partial<ServiceConfig> = {}): Promise<void> {
    const config: ServiceConfig = {
      host: "127.0.0.1",
      port: this.port,
      publicUrl: this.url,
      dataDir: this.dataDir,
      databaseUrl: null,
      webRoot: null,
      releaseDir: null,
      oidc: null,
      corsOrigins: [],
      trustProxy: false,
      heartbeatMs: 15_000,
      logLevel: "silent",
      ...overrides,
    };
    this.running = await startService(config, { logger: false });
  }

  async down(): Promise<void> {
    await this.running?.stop();
    this.running = null;
  }

  /** A session token for the user of that email (made on first use). */
  async token(email: string): Promise<{ token: string; userId: string }> {
    const accounts = this.running!.services.accounts;
    const user = await accounts.userFor("test", email, email, null);
    const session = await accounts.createSession(user.userId);
    return { token: session.token, userId: user.userId };
  }

  /** JSON of one request with a token. */
  async call<T = any>(token: string, method: string, path: string, body?: unknown): Promise<{ status: number; body: T }> {
    const res = await fetch(this.url + path, {
      method,
      headers: { authorization: `Bearer ${token}`, ...(body === undefined ? {} : { "content-type": "application/json" }) },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    return { status: res.status, body: text ? JSON.parse(text) : null };
  }

  async remove(): Promise<void> {
    await this.down();
    rmSync(this.dataDir, { recursive: true, force: true });
  }
}

export interface Recorded {
  method: string;
  path: string;
  body: any;
  at: number;
}

type Hook = (request: Recorded, forward: () => Promise<Response>) => Promise<Response>;

/** A fetch that records every request and lets a test step in. */
export class Wire {
  requests: Recorded[] = [];
  hook: Hook | null = null;

  readonly fetch: typeof fetch = async (input, init) => {
    const url = new URL(String(input));
    const body = typeof init?.body === "string" ? JSON.parse(init.body) : undefined;
    const request: Recorded = { method: init?.method ?? "GET", path: url.pathname + url.search, body, at: Date.now() };
    this.requests.push(request);
    const forward = () => fetch(input, init);
    return this.hook ? this.hook(request, forward) : forward();
  };

  count(prefix: string): number {
    return this.requests.filter((r) => r.path.startsWith(prefix)).length;
  }

  pushedMutations(): any[] {
    return this.requests.filter((r) => r.path === "/sync/push").flatMap((r) => r.body.mutations);
  }
}

export interface Device {
  store: LocalStore;
  api: ApiClient;
  engine: SyncEngine;
  wire: Wire;
  logs: string[];
  statuses: SyncStatus[];
  token: string;
}

export const FAST: Partial<SyncSettings> = { backoff: { baseMs: 40, maxMs: 400 }, pushDebounceMs: 250 };

/** A device signed in with `token` against `base`; its engine is made, not started. */
export async function device(base: string, token: string, settings: Partial<SyncSettings> = {}, initial?: StoreSnapshot): Promise<Device> {
  const store = new LocalStore(new MemoryPersistence(initial));
  await store.ready;
  const wire = new Wire();
  const holder = { token };
  const api = new ApiClient(base, () => holder.token, () => wire.fetch);
  const logs: string[] = [];
  const statuses: SyncStatus[] = [];
  const engine = new SyncEngine(store, api, {
    ...FAST,
    timeZone: "Europe/Berlin",
    log: (message, detail) => logs.push(detail === undefined ? message : `${message} ${typeof detail === "string" ? detail : JSON.stringify(detail)}`),
    ...settings,
  });
  engine.onState((s) => statuses.push(s));
  return {
    store,
    api,
    engine,
    wire,
    logs,
    statuses,
    get token() {
      return holder.token;
    },
    set token(next: string) {
      holder.token = next;
    },
  };
}

/** Waits until the check holds, or fails with what it last saw. */
export async function until<T>(check: () => T | false | null | undefined, ms = 10_000, what = "condition"): Promise<T> {
  const end = Date.now() + ms;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

export const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** The service's rows of a user, by table, as its snapshot gives them. */
export async function serviceRows(service: TestService, token: string): Promise<Record<string, any[]>> {
  const { body } = await service.call(token, "GET", "/sync/snapshot");
  return body;
}

/** A device's rows of a table, sorted by key, as JSON text (for comparing devices). */
export function rowsOf(store: LocalStore, table: "items" | "tags" | "relations" = "items"): string {
  const rows = store.exportData()[table] as Array<{ id: string }>;
  return JSON.stringify([...rows].sort((a, b) => (a.id < b.id ? -1 : 1)));
}
