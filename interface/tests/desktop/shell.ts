// Starts a real shell executable (the app or a test host built on it) for a
// desktop test: private home and XDG dirs, a session bus of its own (so two
// instances never meet as one application), a virtual display when there is
// none, and a fixed MCP token and port. Hands out clients of the official MCP
// SDK that carry the bearer header.

import { spawn } from "node:child_process";
import type { ChildProcess } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

/** The desktop identifier of the app; its data dir is `$XDG_DATA_HOME/<identifier>`. */
export const APP_IDENTIFIER = "com.norla.app.beta";

export interface ShellOptions {
  /** Path of the executable; defaults to $NORLA_EXECUTABLE. */
  executable?: string;
  /** NORLA_MCP_TOKEN; a random one by default. `null` leaves it unset. */
  token?: string | null;
  /** NORLA_MCP_PORT; a free loopback port by default. */
  port?: number;
  /** More environment for the process. */
  env?: Record<string, string>;
  /** Runs an unlocked Secret Service (gnome-keyring) on the instance's bus. */
  keyring?: boolean;
  /** Reuse the home of an earlier instance (a restart); a fresh one otherwise. */
  root?: string;
  /** Wait for the MCP endpoint to answer before resolving (default true). */
  waitForEndpoint?: boolean;
  readyTimeoutMs?: number;
}

export interface ConnectOptions {
  /** Bearer token to present; the instance's own by default. */
  token?: string;
  /** The name the client gives itself. */
  name?: string;
}

export interface RunningShell {
  readonly url: string;
  readonly port: number;
  /** The token given to the process (null when it chose its own). */
  readonly token: string | null;
  /** The private root: home/, data/, cache/, config/, run/. */
  readonly root: string;
  /** The app data dir (`mcp_token`, the webview's storage). */
  readonly appDataDir: string;
  readonly process: ChildProcess;
  stdout(): string;
  stderr(): string;
  /** Resolves with the first match in standard output (or error) as it arrives. */
  waitForOutput(pattern: RegExp, options?: { stream?: "stdout" | "stderr"; timeoutMs?: number }): Promise<RegExpMatchArray>;
  /** An initialised SDK client over Streamable HTTP with "Authorization: Bearer <token>". */
  connect(options?: ConnectOptions): Promise<Client>;
  /** Ends the process tree; the root is removed unless `keepRoot`. Safe to call twice. */
  stop(options?: { keepRoot?: boolean }): Promise<void>;
  readonly exited: Promise<number | null>;
}

/** A port on 127.0.0.1 that was free a moment ago. */
export async function freePort(): Promise<number> {
  const server = createServer();
  await new Promise<void>((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  const address = server.address();
  await new Promise<void>((resolve) => server.close(() => resolve()));
  if (address === null || typeof address === "string") throw new Error("no port");
  return address.port;
}

/** 32 letters and digits, as the shell makes its own. */
export function randomToken(): string {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  return Array.from(randomBytes(32), (b) => alphabet[b % alphabet.length]).join("");
}

export async function startShell(options: ShellOptions = {}): Promise<RunningShell> {
  const executable = options.executable ?? process.env.NORLA_EXECUTABLE;
  if (!executable) throw new Error("no executable: pass `executable` or set NORLA_EXECUTABLE");
  const token = options.token === undefined ? randomToken() : options.token;
  const port = options.port ?? (await freePort());
  const root = options.root ?? mkdtempSync(join(tmpdir(), "norla-desktop-"));
  const dirs = {
    HOME: join(root, "home"),
    XDG_DATA_HOME: join(root, "data"),
    XDG_CACHE_HOME: join(root, "cache"),
    XDG_CONFIG_HOME: join(root, "config"),
    XDG_RUNTIME_DIR: join(root, "run"),
  };
  for (const dir of Object.values(dirs)) mkdirSync(dir, { recursive: true, mode: 0o700 });

  const env: Record<string, string> = {};
  for (const [key, value] of Object.entries(process.env)) {
    // The instance gets a bus of its own; a token of the caller's never leaks in.
    if (value === undefined || key === "DBUS_SESSION_BUS_ADDRESS" || key.startsWith("NORLA_MCP_")) continue;
    env[key] = value;
  }
  Object.assign(env, dirs, {
    GTK_A11Y: "none",
    WEBKIT_A11Y_BUS_ADDRESS: "",
    GSETTINGS_BACKEND: "memory",
    NO_AT_BRIDGE: "1",
    NORLA_MCP_PORT: String(port),
  });
  if (token !== null) env.NORLA_MCP_TOKEN = token;
  Object.assign(env, options.env ?? {});

  const inner = options.keyring
    ? [
        "bash",
        "-c",
        'printf norla-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"',
        "bash",
        executable,
      ]
    : [executable];
  const withDisplay = env.DISPLAY ? inner : ["xvfb-run", "-a", ...inner];
  const command = ["dbus-run-session", "--", ...withDisplay];
  // A process group of its own, so stopping reaches the bus, the display and the web processes.
  const child = spawn(command[0], command.slice(1), { env, detached: true, stdio: ["ignore", "pipe", "pipe"] });

  let out = "";
  let err = "";
  const waiters = new Set<() => void>();
  const wake = () => waiters.forEach((w) => w());
  child.stdout!.setEncoding("utf8").on("data", (chunk: string) => ((out += chunk), wake()));
  child.stderr!.setEncoding("utf8").on("data", (chunk: string) => ((err += chunk), wake()));
  const exited = new Promise<number | null>((resolve) => {
    child.once("exit", (code) => {
      resolve(code);
      wake();
    });
    child.once("error", () => resolve(null));
  });
  let exitCode: number | null | undefined;
  void exited.then((code) => (exitCode = code));

  const url = `http://127.0.0.1:${port}/mcp`;
  const waitForOutput: RunningShell["waitForOutput"] = (pattern, opts = {}) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        waiters.delete(check);
        reject(new Error(`no output matching ${pattern} within ${opts.timeoutMs ?? 30_000} ms\n${out}\n${err}`));
      }, opts.timeoutMs ?? 30_000);
      const check = () => {
        const match = (opts.stream === "stderr" ? err : out).match(pattern);
        if (match) {
          clearTimeout(timer);
          waiters.delete(check);
          resolve(match);
        } else if (exitCode !== undefined) {
          clearTimeout(timer);
          waiters.delete(check);
          reject(new Error(`the process exited (${exitCode}) before ${pattern}\n${out}\n${err}`));
        }
      };
      waiters.add(check);
      check();
    });

  let stopped: Promise<void> | undefined;
  const stop: RunningShell["stop"] = (opts = {}) =>
    (stopped ??= (async () => {
      const signal = (sig: NodeJS.Signals) => {
        try {
          process.kill(-child.pid!, sig);
        } catch {
          // already gone
        }
      };
      if (exitCode === undefined) {
        signal("SIGTERM");
        const gone = await Promise.race([exited.then(() => true), delay(5000).then(() => false)]);
        if (!gone) signal("SIGKILL");
        await exited;
      }
      // Stragglers of the group (web processes) get no second chance.
      signal("SIGKILL");
      if (!opts.keepRoot) rmSync(root, { recursive: true, force: true });
    })());

  const shell: RunningShell = {
    url,
    port,
    token,
    root,
    appDataDir: join(dirs.XDG_DATA_HOME, APP_IDENTIFIER),
    process: child,
    stdout: () => out,
    stderr: () => err,
    waitForOutput,
    connect: (opts = {}) => connectClient(url, opts.token ?? token ?? "", opts.name),
    stop,
    exited,
  };

  if (options.waitForEndpoint !== false) {
    try {
      await waitForEndpoint(url, options.readyTimeoutMs ?? 60_000, () => exitCode !== undefined);
    } catch (error) {
      await stop();
      throw new Error(`${(error as Error).message}\nstdout:\n${out}\nstderr:\n${err}`);
    }
  }
  return shell;
}

/** An initialised SDK client of `url` presenting `token`. */
export async function connectClient(url: string, token: string, name = "norla-desktop-test"): Promise<Client> {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name, version: "1.0.0" });
  await client.connect(transport);
  return client;
}

/** Resolves once the endpoint answers anything over HTTP (the server binds before the window shows). */
export async function waitForEndpoint(url: string, timeoutMs: number, gone: () => boolean = () => false): Promise<void> {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (gone()) throw new Error("the process exited before its MCP endpoint answered");
    try {
      await fetch(url, { method: "GET", signal: AbortSignal.timeout(2000) });
      return;
    } catch {
      if (Date.now() > end) throw new Error(`${url} did not answer within ${timeoutMs} ms`);
      await delay(100);
    }
  }
}

function delay(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}
