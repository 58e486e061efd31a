// The browser's storage process dies under a planner an agent is writing to:
// the page must go on saving without a restart, say so while it cannot, and
// keep every write it answered as stored.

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

function killAll(pids: number[]): void {
  for (const pid of pids) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // gone already
    }
  }
}

async function launch(home: Home, port: number) {
  const app = DesktopApp.start({ home, port, exe: MCP_HOST_EXE, env: { NORLA_E2E_CONSOLE: "1" } });
  cleanup.push(() => app.stop());
  const agent = await Agent.whenReady(port);
  cleanup.push(() => agent.close());
  return { app, agent };
}

describe("the storage process killed under an agent's writes", () => {
  it("saving comes back without a restart, the line about it shows and goes, and every answered write is on disk", async () => {
    const home = new Home();
    cleanup.push(async () => home.remove());
    const port = await freePort();
    const { app, agent } = await launch(home, port);
    expect(storageProcesses(app).length).toBeGreaterThan(0);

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

    await sleep(1000);
    // Kept down for a few seconds (each new one killed as it comes), long enough for the page to say so.
    const end = Date.now() + 4500;
    let killed = 0;
    while (Date.now() < end) {
      const pids = storageProcesses(app);
      killed += pids.length;
      killAll(pids);
      await sleep(50);
    }
    expect(killed).toBeGreaterThan(0);
    await app.waitForLog(() => app.log.includes("[e2e] save trouble shown"), "the line saying changes are not saved");
    // Left alone, storage comes back and the page saves again on its own.
    await app.waitForLog(() => app.log.includes("[e2e] save trouble gone"), "the line going once a save succeeds", 30_000);
    const afterOutage = stored.length;
    await app.waitForLog(() => stored.length >= afterOutage + 20, "writes answered as stored after the outage", 30_000);
    writing = false;
    await writer;
    expect(refused.length).toBeLessThan(stored.length);

    await app.killTree();
    await agent.close();
    const again = await launch(home, port);
    const titles = new Set((await again.agent.run<{ title: string }[]>("list_items", { item_type: "todo" })).map((t) => t.title));
    expect(stored.filter((t) => !titles.has(t))).toEqual([]);
  });
});
