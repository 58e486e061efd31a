// Storage trouble under a planner an agent is writing to: a database that
// refuses writes, then a storage process that dies. The page must say so
// while it cannot save, go on saving without a restart, and keep every
// write it answered as stored.

import { readFileSync } from "node:fs";
import { afterEach, describe, expect, it } from "vitest";
import { Agent, DesktopApp, Home, MCP_HOST_EXE, descendants, freePort } from "./app";

let cleanup: (() => Promise<void>)[] = [];
afterEach(async () => {
  for (const step of cleanup.reverse()) await step().catch(() => {});
  cleanup = [];
});

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** WebKit's network processes below the app: IndexedDB lives there. */
function storageProcesses(app: DesktopApp): number[] {
  return descendants(app.pid).filter((pid) => {
    try {
      return readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("WebKitNetworkProcess");
    } catch {
      return false;
    }
  });
}

/** Signals every storage process of the app; returns their ids. */
function signalStorage(app: DesktopApp, signal: NodeJS.Signals): number[] {
  const pids = storageProcesses(app);
  for (const pid of pids) {
    try {
      process.kill(pid, signal);
    } catch {
      // gone already
    }
  }
  return pids;
}

async function launch(home: Home, port: number) {
  const app = DesktopApp.start({ home, port, exe: MCP_HOST_EXE, env: { NORLA_E2E_CONSOLE: "1", NORLA_E2E_ECHO: "1" } });
  cleanup.push(() => app.stop());
  const agent = await Agent.whenReady(port);
  cleanup.push(() => agent.close());
  return { app, agent };
}

describe("storage trouble under an agent's writes", () => {
  it("refused writes are told and retried; a killed storage process is reached again without a restart; every answered write is kept", async () => {
    const home = new Home();
    cleanup.push(async () => home.remove());
    const port = await freePort();
    const { app, agent } = await launch(home, port);

    // An agent writes every 20 ms; what it was told is stored must survive.
    const stored: string[] = [];
    const refused: string[] = [];
    let writing = true;
    const writer = (async () => {
      for (let i = 0; writing; i++) {
        const title = "write " + i;
        const answer = await agent.call("create_item", { item_type: "todo", title });
        (answer.isError ? refused : stored).push(title);
        await sleep(20);
      }
    })();
    const answeredSince = async (what: string) => {
      const from = stored.length;
      await app.waitForLog(() => stored.length >= from + 20, what, 30_000);
    };
    await answeredSince("writes before the trouble");

    // The database refuses every write for a while (a full disk): the person is told, and told no more once it takes them.
    await agent.run("e2e_echo", { failSaves: true });
    await app.waitForLog(() => app.log.includes("[e2e] save trouble shown"), "the line saying changes are not saved");
    expect(refused.length).toBeGreaterThan(0);
    await agent.run("e2e_echo", { failSaves: false });
    await app.waitForLog(() => app.log.includes("[e2e] save trouble gone"), "the line going once a save succeeds", 30_000);
    await answeredSince("writes once the database takes them again");

    // The storage process dies: WebKit starts no new one by itself and keeps the page's own connection dead.
    const refusedBefore = refused.length;
    const killed = signalStorage(app, "SIGKILL");
    expect(killed.length).toBeGreaterThan(0);
    await answeredSince("writes after the storage process died");
    const after = storageProcesses(app);
    expect(after.length).toBeGreaterThan(0);
    expect(after.some((pid) => killed.includes(pid))).toBe(false);
    writing = false;
    await writer;
    // Saving went on at once: at most the writes caught by the death itself were refused.
    expect(refused.length - refusedBefore).toBeLessThan(5);

    await app.killTree();
    await agent.close();
    const again = await launch(home, port);
    const titles = new Set((await again.agent.run<{ title: string }[]>("list_items", { item_type: "todo" })).map((t) => t.title));
    expect(stored.filter((t) => !titles.has(t))).toEqual([]);
    // Writes refused while the database refused them were kept in memory and saved later.
    expect(refused.filter((t) => !titles.has(t))).toEqual([]);
  });
});
