// Starts the real desktop executable for tests and benchmarks that reach it as
// an outside agent does: through the MCP endpoint with the official client.
// Each app gets a private home and XDG dirs, a fixed token and a free port; a
// display and a session bus come from the caller (xvfb-run, dbus-run-session).

import { spawn } from "node:child_process";
import type { ChildProcess } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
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
    for (const dir of Object.values(dirs)) mkdirSync(dir, { recursive: true });
    chmodSync(dirs.XDG_RUNTIME_DIR, 0o700);
    return dirs;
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

export interface StartOptions {
  exe?: string;
  home: Home;
  port: number;
  env?: Record<string, string>;
  /** Leaves the shell's log off (it writes a line per command otherwise). */
  quiet?: boolean;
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

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

// Apps still running when the test process ends (a test that timed out
// before its clean-up) die with it, group and all.
const running = new Set<number>();
process.once("exit", () => {
  for (const pid of running) {
    for (const target of [-pid, pid, ...descendants(pid)]) {
      try {
        process.kill(target, "SIGKILL");
      } catch {
        // already gone
      }
    }
  }
});

/** One running desktop app. */
export class DesktopApp {
  private output = "";
  private exited: Promise<void>;

  private constructor(private readonly child: ChildProcess) {
    child.stdout?.on("data", (chunk: Buffer) => (this.output += chunk.toString()));
    child.stderr?.on("data", (chunk: Buffer) => (this.output += chunk.toString()));
    if (child.pid !== undefined) running.add(child.pid);
    this.exited = new Promise((r) =>
      child.once("exit", () => {
        running.delete(child.pid as number);
        r();
      }),
    );
  }

  static start(options: StartOptions): DesktopApp {
    if (!process.env.DISPLAY) throw new Error("no DISPLAY: run under xvfb-run (and dbus-run-session)");
    const env: Record<string, string> = {
      ...(process.env as Record<string, string>),
      ...options.home.env(),
      GTK_A11Y: "none",
      WEBKIT_A11Y_BUS_ADDRESS: "",
      GSETTINGS_BACKEND: "memory",
      NO_AT_BRIDGE: "1",
      NORLA_LOG: "1",
      NORLA_MCP_TOKEN: TOKEN,
      NORLA_MCP_PORT: String(options.port),
      ...options.env,
    };
    if (options.quiet) delete env.NORLA_LOG;
    // Its own process group, so nothing it starts outlives the test.
    const child = spawn(options.exe ?? NORLA_EXE, [], { env, detached: true, stdio: ["ignore", "pipe", "pipe"] });
    return new DesktopApp(child);
  }

  get pid(): number {
    return this.child.pid as number;
  }

  /** What the app wrote to standard output and error so far. */
  get log(): string {
    return this.output;
  }

  /** How often the page has registered its tools with the shell so far. */
  registrations(): number {
    return this.output.split("command register_mcp_tools").length - 1;
  }

  async waitForLog(predicate: () => boolean, what: string, ms = 60_000): Promise<void> {
    const end = Date.now() + ms;
    while (!predicate()) {
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}; the app wrote:\n${this.output}`);
      await sleep(50);
    }
  }

  signal(signal: NodeJS.Signals): void {
    process.kill(this.pid, signal);
  }

  /** SIGKILL for the app and every process below it at once, as a crash or power cut would. */
  async killTree(): Promise<void> {
    const pids = [this.pid, ...descendants(this.pid)];
    for (const pid of pids) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // already gone
      }
    }
    await this.exited;
    await this.waitGone(pids);
  }

  /** Ends the app the way a closed session would, then anything it left behind. */
  async stop(): Promise<void> {
    const pids = [this.pid, ...descendants(this.pid)];
    if (alive(this.pid)) this.signal("SIGTERM");
    await Promise.race([this.exited, sleep(10_000)]);
    for (const pid of pids) {
      try {
        if (alive(pid)) process.kill(pid, "SIGKILL");
      } catch {
        // already gone
      }
    }
    await this.waitGone(pids);
  }

  private async waitGone(pids: number[]): Promise<void> {
    for (let i = 0; i < 200 && pids.some(alive); i++) await sleep(25);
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
    const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`), {
      requestInit: { headers: { Authorization: `Bearer ${token}` } },
      fetch,
    });
    const client = new Client({ name: "norla-e2e", version: "1.0.0" });
    await client.connect(transport);
    return new Agent(client);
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
