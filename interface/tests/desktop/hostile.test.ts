// The endpoint against hostile or failing neighbours, with the real app: a
// local process that floods the page link, the page's process stopped while
// calls wait, descriptors that must not leak into WebKit's processes, and a
// call made the instant the endpoint starts.

import { afterEach, describe, expect, it } from "vitest";
import { readFileSync, readdirSync, readlinkSync } from "node:fs";
import { connect } from "node:net";
import type { Socket } from "node:net";
import { join } from "node:path";
import { Agent, DesktopApp, Home, MCP_HOST_EXE, TOKEN, descendants, freePort } from "./app";

let cleanup: (() => Promise<void>)[] = [];
afterEach(async () => {
  for (const step of cleanup.reverse()) await step().catch(() => {});
  cleanup = [];
});

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

function started(exe?: string, env?: Record<string, string>, port?: number) {
  const home = new Home();
  cleanup.push(async () => home.remove());
  return (async () => {
    const p = port ?? (await freePort());
    const app = DesktopApp.start({ home, port: p, exe, env });
    cleanup.push(() => app.stop());
    return { app, home, port: p };
  })();
}

async function ready(port: number): Promise<Agent> {
  const agent = await Agent.whenReady(port);
  cleanup.push(() => agent.close());
  return agent;
}

/** The inodes of TCP sockets on 127.0.0.1:port in a state ("0A" listening, "01" established). */
function socketInodes(port: number, state: string): Set<string> {
  const out = new Set<string>();
  const hex = port.toString(16).toUpperCase().padStart(4, "0");
  for (const line of readFileSync("/proc/net/tcp", "utf8").split("\n").slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f.length > 9 && f[1] === `0100007F:${hex}` && f[3] === state) out.add(f[9]);
  }
  return out;
}

/** Socket inodes held open by a process. */
function heldSockets(pid: number): Set<string> {
  const out = new Set<string>();
  try {
    for (const fd of readdirSync(`/proc/${pid}/fd`)) {
      try {
        const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
        if (m) out.add(m[1]);
      } catch {
        // closed meanwhile
      }
    }
  } catch {
    // gone
  }
  return out;
}

function comm(pid: number): string {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "";
  }
}

function rssKiB(pid: number): number {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
  return m ? Number(m[1]) : 0;
}

describe("descriptors stay in the shell", () => {
  it("no WebKit process holds the endpoint's listener or an agent's connection", async () => {
    const { app, port } = await started();
    const agent = await ready(port);
    await agent.run("list_items", { item_type: "todo" }); // a kept-alive connection is open now
    const listener = socketInodes(port, "0A");
    const connections = socketInodes(port, "01");
    expect(listener.size).toBe(1);
    expect(connections.size).toBeGreaterThan(0);
    const shellHeld = heldSockets(app.pid);
    for (const inode of listener) expect(shellHeld.has(inode)).toBe(true);
    const children = descendants(app.pid);
    expect(children.map(comm)).toEqual(expect.arrayContaining(["WebKitWebProces", "WebKitNetworkPr"]));
    for (const pid of children) {
      const held = heldSockets(pid);
      for (const inode of [...listener, ...connections]) expect(held.has(inode), `${comm(pid)} (${pid}) holds socket ${inode}`).toBe(false);
    }
  });
});

describe("a call made before the page has registered", () => {
  it("waits for the registration and is answered, not lost until its deadline", async () => {
    const port = await freePort();
    const { app } = await started(undefined, undefined, port);
    const url = `http://127.0.0.1:${port}/mcp`;
    const meta = {
      "io.modelcontextprotocol/protocolVersion": "2026-07-28",
      "io.modelcontextprotocol/clientCapabilities": {},
    };
    const call = () =>
      fetch(url, {
        method: "POST",
        headers: {
          Authorization: `Bearer ${TOKEN}`,
          "Content-Type": "application/json",
          Accept: "application/json",
          "MCP-Protocol-Version": "2026-07-28",
          "Mcp-Method": "tools/call",
          "Mcp-Name": "get_item",
        },
        body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/call", params: { name: "get_item", arguments: { id: "nope" }, _meta: meta } }),
      });
    // The moment the endpoint takes a connection, the call goes.
    let response: Response | undefined;
    const begun = Date.now();
    while (!response) {
      response = await call().catch(() => undefined);
      if (!response) await sleep(5);
      if (Date.now() - begun > 60_000) throw new Error("the endpoint never answered");
    }
    const answeredAfter = Date.now();
    expect(app.registrations()).toBeLessThanOrEqual(1);
    const body = await response.json();
    if (body.error) {
      // A page that takes longer than the wait to register (a machine under
      // load): the call still ends at once with the text that says so.
      expect(body.error.message).toBe(
        "Norla is still starting (the UI hasn't registered its tools yet). Make sure the Norla app window is open, then retry.",
      );
      expect(answeredAfter - begun).toBeGreaterThanOrEqual(9_500);
    } else {
      expect(body.result).toMatchObject({ isError: true, content: [{ type: "text", text: "Item not found: nope" }] });
    }
    // Answered by the page, within seconds of the page starting: nowhere near a 60 s deadline.
    expect(Date.now() - begun).toBeLessThan(30_000);
    expect(answeredAfter).toBeGreaterThan(begun);
  });
});

describe("the page's process stops while calls wait", () => {
  it("no call that ended as timed out or cancelled is run when it resumes, and the shell lets go of their input", async () => {
    const { app, port } = await started(MCP_HOST_EXE, { NORLA_E2E_CALL_TIMEOUT_MS: "3000" });
    const agent = await ready(port);
    await agent.run("list_items", { item_type: "todo" });
    const web = descendants(app.pid).filter((pid) => comm(pid) === "WebKitWebProces");
    expect(web.length).toBeGreaterThan(0);
    const before = rssKiB(app.pid);

    for (const pid of web) process.kill(pid, "SIGSTOP");
    let resumed = false;
    const resume = () => {
      if (resumed) return;
      resumed = true;
      for (const pid of web) process.kill(pid, "SIGCONT");
    };
    cleanup.push(async () => resume());

    // Three rounds of 40 writes with inputs of 3.9 MB, every one ending while the page is stopped.
    const big = "x".repeat(3_900_000);
    const texts: string[] = [];
    for (let round = 0; round < 3; round++) {
      const answers = await Promise.all(
        Array.from({ length: 40 }, (_, i) =>
          agent
            .call("create_item", { item_type: "todo", title: `stopped ${round}-${i}`, properties: { description: big } }, { timeout: 60_000 })
            .catch((error: unknown) => {
              throw new Error(`call ${round}-${i}: ${String(error)}\n${app.log.slice(-4000)}`);
            }),
        ),
      );
      for (const a of answers) {
        expect(a.isError).toBe(true);
        texts.push(a.text);
      }
    }
    // And one the agent cancels.
    const controller = new AbortController();
    const cancelled = agent.call("create_item", { item_type: "todo", title: "stopped cancelled" }, { signal: controller.signal });
    await sleep(500);
    controller.abort();
    await expect(cancelled).rejects.toThrow();

    const allowed = [
      "tool call timed out after 3s",
      "tool call timed out after 3s; the outcome of this call is unknown; check before retrying",
      "the Norla window is not taking agent calls (it has too many waiting); make sure it is responding, then retry",
    ];
    for (const t of texts) expect(allowed).toContain(t);
    // Nothing of what was waiting is held once the calls ended.
    const after = rssKiB(app.pid);
    console.log(`[hostile] shell RSS before ${before} KiB, after 120 calls of 3.9 MB ended: ${after} KiB`);
    expect(after - before).toBeLessThan(24 * 1024);

    resume();
    await sleep(4000);
    const found = await agent.run("search_items", { query: "stopped" });
    expect(found).toEqual([]);
    // The page works on.
    const made = await agent.run("create_item", { item_type: "todo", title: "after the stop" });
    expect((await agent.run("get_item", { id: made.id })).title).toBe("after the stop");
  });
});

describe("a flood on the page link", () => {
  it("1,005 connections without the token neither exhaust the shell nor fill its log, and agents are answered", async () => {
    const { app, home, port } = await started();
    const agent = await ready(port);
    const run = join(home.root, "run");
    const dir = readdirSync(run).find((d) => d.startsWith("norla-link-"));
    expect(dir).toBeDefined();
    const path = join(run, dir as string, "page.sock");
    const logBefore = app.log.length;

    const sockets: Socket[] = [];
    cleanup.push(async () => sockets.forEach((s) => s.destroy()));
    for (let i = 0; i < 1005; i++) {
      const s = connect(path);
      s.on("error", () => {});
      sockets.push(s);
      if (i % 100 === 99) await sleep(20);
    }
    await sleep(1000);
    const shellFds = readdirSync(`/proc/${app.pid}/fd`).length;
    expect(shellFds).toBeLessThan(200);
    const t0 = Date.now();
    expect((await agent.call("get_item", { id: "nope" })).text).toBe("Item not found: nope");
    expect(Date.now() - t0).toBeLessThan(10_000);
    const lines = app.log.slice(logBefore).split("\n").filter((l) => l.includes("page link"));
    expect(lines.length).toBeLessThanOrEqual(3);
  });
});
