// Starts a real shell executable (the app or a test host built on it) for
// desktop tests and benchmarks: a private home and XDG dirs, a session bus of
// its own (so two instances never meet as one application), a virtual display
// when the caller has none, and a known MCP token and port. Hands out clients
// of the official MCP SDK that carry the bearer header.

import { spawn } from "node:child_process";
import type { ChildProcess } from "node:child_process";
import { randomBytes } from "node:crypto";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, realpathSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import type { FetchLike } from "@modelcontextprotocol/sdk/shared/transport.js";
import type { RequestOptions } from "@modelcontextprotocol/sdk/shared/protocol.js";

const BUILD = resolve(fileURLToPath(new URL("../../../build/release", import.meta.url)));

/** The executable the build made, or the one the caller names. */
export const NORLA_EXE = process.env.NORLA_EXE ?? join(BUILD, "norla");
/** The same shell with a reload on SIGHUP and an optional echo tool (shell/tests/e2e/mcp_host.cpp). */
export const MCP_HOST_EXE = process.env.NORLA_MCP_HOST ?? join(BUILD, "tests/e2e/norla_mcp_host");
/** The app with a line protocol for reading the page and sizing the window (shell/tests/e2e/ui_host.cpp). */
export const UI_HOST_EXE = process.env.NORLA_UI_HOST ?? join(BUILD, "tests/e2e/norla_ui_host");

/** The desktop identifier of the app; its data dir is `$XDG_DATA_HOME/<identifier>`. */
export const APP_IDENTIFIER = "com.norla.app.beta";

export const TOKEN = "e2e-token-0123456789abcdefghijkl";

/** A private home with the XDG dirs under it; kept across restarts of one app. */
export class Home {
  readonly root = mkdtempSync(join(tmpdir(), "norla-desktop-"));

  env(): Record<string, string> {
    const dirs = {
      HOME: join(this.root, "home"),
      XDG_DATA_HOME: join(this.root, "data"),
      XDG_CACHE_HOME: join(this.root, "cache"),
      XDG_CONFIG_HOME: join(this.root, "config"),
      XDG_RUNTIME_DIR: join(this.root, "run"),
    };
    for (const dir of Object.values(dirs)) mkdirSync(dir, { recursive: true, mode: 0o700 });
    chmodSync(dirs.XDG_RUNTIME_DIR, 0o700);
    return dirs;
  }

  /** The app data dir (`mcp_token`, the webview's storage). */
  get appDataDir(): string {
    return join(this.root, "data", APP_IDENTIFIER);
  }

  remove(): void {
    rmSync(this.root, { recursive: true, force: true });
  }
}

/** A loopback port that nothing listens on right now. */
export async function freePort(): Promise<number> {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const address = server.address();
      const port = typeof address === "object" && address ? address.port : 0;
      server.close(() => resolvePort(port));
    });
  });
}

/** 32 letters and digits, as the shell makes its own. */
export function randomToken(): string {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  return Array.from(randomBytes(32), (b) => alphabet[b % alphabet.length]).join("");
}

export interface StartOptions {
  /** Path of the executable; the app by default. */
  exe?: string;
  /** Reuse a home (a restart); a fresh one, removed at `stop`, otherwise. */
  home?: Home;
  /** NORLA_MCP_PORT; a free loopback port by default. */
  port?: number;
  /** NORLA_MCP_TOKEN; `TOKEN` by default. `null` leaves it unset. */
  token?: string | null;
  /** More environment for the process. */
  env?: Record<string, string>;
  /** Leaves the shell's log off (it writes a line per command otherwise). */
  quiet?: boolean;
  /** Runs an unlocked Secret Service (gnome-keyring) on the instance's bus. */
  keyring?: boolean;
  /** Keeps standard input open for the UI host's line protocol (`page`, `size`). */
  driven?: boolean;
}

/** Every process below pid (the web and network processes of WebKit among them). */
export function descendants(pid: number): number[] {
  const children = new Map<number, number[]>();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      const list = children.get(ppid) ?? [];
      list.push(Number(entry));
      children.set(ppid, list);
    } catch {
      // gone meanwhile
    }
  }
  const out: number[] = [];
  const todo = [pid];
  while (todo.length) {
    const p = todo.pop() as number;
    for (const c of children.get(p) ?? []) {
      out.push(c);
      todo.push(c);
    }
  }
  return out;
}

function alive(pid: number): boolean {
  try {
    process.kill(pid, 0);
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3) !== "Z";
  } catch {
    return false;
  }
}

function kill(pid: number, signal: NodeJS.Signals): void {
  try {
    process.kill(pid, signal);
  } catch {
    // already gone
  }
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

// Apps still running when the test process ends (a test that timed out
// before its clean-up) die with it, group and all.
const running = new Set<number>();
process.once("exit", () => {
  for (const pid of running) for (const target of [-pid, pid, ...descendants(pid)]) kill(target, "SIGKILL");
});

/** One running desktop app, under its own session bus (and display, when the caller has none). */
export class DesktopApp {
  private out = "";
  private err = "";
  private exitCode: number | null | undefined;
  private appPid: number | undefined;
  private stopped: Promise<void> | undefined;
  private readonly waiters = new Set<() => void>();
  private nextRequest = 1;
  /** Resolves with the exit code of the process tree's root. */
  readonly exited: Promise<number | null>;

  private constructor(
    private readonly child: ChildProcess,
    private readonly exe: string,
    readonly home: Home,
    private readonly ownsHome: boolean,
    readonly port: number,
    /** The token given to the process (null when it chose its own). */
    readonly token: string | null,
  ) {
    const wake = () => this.waiters.forEach((w) => w());
    child.stdout!.setEncoding("utf8").on("data", (chunk: string) => ((this.out += chunk), wake()));
    child.stderr!.setEncoding("utf8").on("data", (chunk: string) => ((this.err += chunk), wake()));
    if (child.pid !== undefined) running.add(child.pid);
    this.exited = new Promise((r) => {
      child.once("exit", (code) => {
        running.delete(child.pid as number);
        this.exitCode = code;
        r(code);
        wake();
      });
      child.once("error", () => r(null));
    });
  }

  static start(options: StartOptions = {}): DesktopApp {
    const exe = options.exe ?? NORLA_EXE;
    const home = options.home ?? new Home();
    const port = options.port ?? 0;
    const token = options.token === undefined ? TOKEN : options.token;
    const env: Record<string, string> = {};
    for (const [key, value] of Object.entries(process.env)) {
      // The instance gets a bus of its own; a token of the caller's never leaks in.
      if (value === undefined || key === "DBUS_SESSION_BUS_ADDRESS" || key.startsWith("NORLA_MCP_")) continue;
      env[key] = value;
    }
    Object.assign(env, home.env(), {
      GTK_A11Y: "none",
      WEBKIT_A11Y_BUS_ADDRESS: "",
      GSETTINGS_BACKEND: "memory",
      NO_AT_BRIDGE: "1",
      NORLA_LOG: "1",
      NORLA_MCP_PORT: String(port),
    });
    if (token !== null) env.NORLA_MCP_TOKEN = token;
    Object.assign(env, options.env ?? {});
    if (options.quiet) delete env.NORLA_LOG;

    const inner = options.keyring
      ? ["bash", "-c", 'printf norla-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"', "bash", exe]
      : [exe];
    const withDisplay = env.DISPLAY ? inner : ["xvfb-run", "-a", ...inner];
    const command = ["dbus-run-session", "--", ...withDisplay];
    // A process group of its own, so stopping reaches the bus, the display and the web processes.
    const stdin = options.driven ? "pipe" : "ignore";
    const child = spawn(command[0], command.slice(1), { env, detached: true, stdio: [stdin, "pipe", "pipe"] });
    return new DesktopApp(child, exe, home, options.home === undefined, port, token);
  }

  /** Starts the app on a free port and waits until its MCP endpoint answers. */
  static async started(options: StartOptions = {}, readyMs = 60_000): Promise<DesktopApp> {
    const app = DesktopApp.start({ ...options, port: options.port ?? (await freePort()) });
    try {
      await waitForEndpoint(app.url, readyMs, () => app.exitCode !== undefined);
    } catch (error) {
      await app.stop();
      throw new Error(`${(error as Error).message}\nstdout:\n${app.out}\nstderr:\n${app.err}`);
    }
    return app;
  }

  get url(): string {
    return `http://127.0.0.1:${this.port}/mcp`;
  }

  get appDataDir(): string {
    return this.home.appDataDir;
  }

  /** The app's own process (below the bus and display it runs under). */
  get pid(): number {
    if (this.appPid !== undefined && alive(this.appPid)) return this.appPid;
    const want = realpathSync(this.exe);
    for (const pid of [this.child.pid as number, ...descendants(this.child.pid as number)]) {
      try {
        if (readlinkSync(`/proc/${pid}/exe`) === want) return (this.appPid = pid);
      } catch {
        // gone meanwhile
      }
    }
    throw new Error(`${this.exe} is not running`);
  }

  /** What the app wrote to standard output and error so far. */
  get log(): string {
    return this.out + this.err;
  }

  stdout(): string {
    return this.out;
  }

  stderr(): string {
    return this.err;
  }

  /** How often the page has registered its tools with the shell so far. */
  registrations(): number {
    return this.log.split("command register_mcp_tools").length - 1;
  }

  async waitForLog(predicate: () => boolean, what: string, ms = 60_000): Promise<void> {
    const end = Date.now() + ms;
    while (!predicate()) {
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}; the app wrote:\n${this.log}`);
      await sleep(50);
    }
  }

  /** Resolves with the first match in standard output (or error) as it arrives. */
  waitForOutput(pattern: RegExp, opts: { stream?: "stdout" | "stderr"; timeoutMs?: number } = {}): Promise<RegExpMatchArray> {
    const ms = opts.timeoutMs ?? 30_000;
    return new Promise((resolveMatch, reject) => {
      const timer = setTimeout(() => {
        this.waiters.delete(check);
        reject(new Error(`no output matching ${pattern} within ${ms} ms\n${this.out}\n${this.err}`));
      }, ms);
      const check = () => {
        const match = (opts.stream === "stderr" ? this.err : this.out).match(pattern);
        if (match || this.exitCode !== undefined) {
          clearTimeout(timer);
          this.waiters.delete(check);
          if (match) resolveMatch(match);
          else reject(new Error(`the process exited (${this.exitCode}) before ${pattern}\n${this.out}\n${this.err}`));
        }
      };
      this.waiters.add(check);
      check();
    });
  }

  /** An initialised SDK client over Streamable HTTP with "Authorization: Bearer <token>". */
  connect(options: { token?: string; name?: string } = {}): Promise<Client> {
    return connectClient(this.url, options.token ?? this.token ?? "", options.name);
  }

  /** Runs an async function body in the page (UI host only) and answers its JSON result. */
  async page<T = unknown>(body: string, timeoutMs = 30_000): Promise<T> {
    return JSON.parse(await this.request(`eval ${JSON.stringify(body)}`, timeoutMs)) as T;
  }

  /** Sets the window's size (UI host only); the page then lays itself out again. */
  async size(width: number, height: number): Promise<void> {
    await this.request(`size ${width} ${height}`, 10_000);
  }

  private async request(line: string, timeoutMs: number): Promise<string> {
    if (!this.child.stdin) throw new Error("start the app with `driven: true`");
    const id = `r${this.nextRequest++}`;
    const answered = this.waitForOutput(new RegExp(`^UI ${id} (ok|error) (.*)$`, "m"), { timeoutMs });
    this.child.stdin.write(`${id} ${line}\n`);
    const [, status, text] = await answered;
    if (status === "error") throw new Error(`the page answered an error: ${text}`);
    return text;
  }

  signal(signal: NodeJS.Signals): void {
    process.kill(this.pid, signal);
  }

  /** SIGKILL for the app and every process below it at once, as a crash or power cut would. */
  async killTree(): Promise<void> {
    const root = this.child.pid as number;
    const pids = [root, ...descendants(root)];
    for (const pid of pids) kill(pid, "SIGKILL");
    await this.exited;
    await waitGone(pids);
  }

  /**
   * Ends the app the way a closed session would, then anything it left behind;
   * removes the home it made itself unless `keepHome`. Safe to call twice.
   */
  stop(options: { keepHome?: boolean } = {}): Promise<void> {
    return (this.stopped ??= (async () => {
      const root = this.child.pid as number;
      const pids = [root, ...descendants(root)];
      if (this.exitCode === undefined) {
        kill(-root, "SIGTERM");
        await Promise.race([this.exited, sleep(10_000)]);
      }
      // Stragglers of the group (web processes) get no second chance.
      kill(-root, "SIGKILL");
      for (const pid of pids) if (alive(pid)) kill(pid, "SIGKILL");
      await waitGone(pids);
      if (this.ownsHome && !options.keepHome) this.home.remove();
    })());
  }
}

async function waitGone(pids: number[]): Promise<void> {
  for (let i = 0; i < 200 && pids.some(alive); i++) await sleep(25);
}

/** An initialised SDK client of `url` presenting `token`. */
export async function connectClient(url: string, token: string, name = "norla-desktop-test", fetch?: FetchLike): Promise<Client> {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
    fetch,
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
      await sleep(100);
    }
  }
}

export interface ToolAnswer {
  isError: boolean;
  text: string;
}

/** An outside agent: the official MCP client with the bearer header. */
export class Agent {
  private constructor(readonly client: Client) {}

  /** `fetch` replaces node's own for every request of the session. */
  static async connect(port: number, token = TOKEN, fetch?: FetchLike): Promise<Agent> {
    return new Agent(await connectClient(`http://127.0.0.1:${port}/mcp`, token, "norla-e2e", fetch));
  }

  /** Connects once the endpoint is up and the page has registered its tools. */
  static async whenReady(port: number, ms = 90_000, fetch?: FetchLike): Promise<Agent> {
    const end = Date.now() + ms;
    for (;;) {
      try {
        const agent = await Agent.connect(port, TOKEN, fetch);
        const { tools } = await agent.client.listTools();
        if (tools.length > 0) return agent;
        await agent.close();
      } catch (error) {
        if (Date.now() > end) throw error;
      }
      await sleep(200);
    }
  }

  async call(name: string, args: Record<string, unknown> = {}, options?: RequestOptions): Promise<ToolAnswer> {
    const result = await this.client.callTool({ name, arguments: args }, undefined, options);
    const content = result.content as { type: string; text?: string }[];
    if (content.length !== 1 || content[0].type !== "text") throw new Error("expected one text item, got " + JSON.stringify(result));
    return { isError: result.isError === true, text: content[0].text ?? "" };
  }

  /** Calls a tool that must succeed and parses its JSON result. */
  async run<T = any>(name: string, args: Record<string, unknown> = {}): Promise<T> {
    const answer = await this.call(name, args);
    if (answer.isError) throw new Error(`${name} failed: ${answer.text}`);
    return JSON.parse(answer.text) as T;
  }

  /** Closes the session; a server that no longer answers does not hold it up. */
  async close(): Promise<void> {
    await Promise.race([this.client.close().catch(() => {}), sleep(5_000)]);
  }
}
