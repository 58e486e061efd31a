// An outside agent works on the plan through the real desktop app: the
// official MCP client, the shell's endpoint and relay, the page's executor and
// the store in WebKit's IndexedDB, with nothing stood in.

import { afterEach, describe, expect, it } from "vitest";
import { McpError } from "@modelcontextprotocol/sdk/types.js";
import { plannerTools } from "../../src/agent/catalogue";
import { readFileSync } from "node:fs";
import { Agent, DesktopApp, Home, MCP_HOST_EXE, descendants, freePort } from "./app";

let cleanup: (() => Promise<void>)[] = [];
afterEach(async () => {
  for (const step of cleanup.reverse()) await step().catch(() => {});
  cleanup = [];
});

async function launch(home: Home, port: number, exe?: string) {
  const app = DesktopApp.start({ home, port, exe });
  cleanup.push(() => app.stop());
  const agent = await Agent.whenReady(port);
  cleanup.push(() => agent.close());
  return { app, agent };
}

function newHome(): Home {
  const home = new Home();
  cleanup.push(async () => home.remove());
  return home;
}

describe("an agent through the real window", () => {
  it("plans goal → project → to-do, and what it was told is saved survives kill -9 of the whole app", async () => {
    const home = newHome();
    const port = await freePort();
    let { app, agent } = await launch(home, port);

    const { tools } = await agent.client.listTools();
    expect(tools.map((t) => t.name)).toEqual(plannerTools.map((t) => t.name));
    const byName = new Map(tools.map((t) => [t.name, t]));
    expect(byName.get("get_item")?.annotations).toEqual({ readOnlyHint: true, openWorldHint: false });
    expect(byName.get("delete_items")?.annotations).toMatchObject({ readOnlyHint: false, destructiveHint: true });
    expect(byName.get("create_item")?.description).toBe(plannerTools[6].description);
    expect(byName.get("create_item")?.inputSchema).toEqual(plannerTools[6].input_schema);

    const goal = await agent.run("create_item", { item_type: "goal", title: "Run a half marathon", properties: { status: "active" } });
    const project = await agent.run("create_item", { item_type: "project", title: "Training plan", parent_id: goal.id });
    const todo = await agent.run("create_item", {
      item_type: "todo",
      title: "Buy running shoes",
      parent_id: project.id,
      properties: { priority: "high", description: "trail, size 44" },
    });
    expect(project.parent_id).toBe(goal.id);
    expect(todo).toEqual({ id: todo.id, type: "todo", title: "Buy running shoes", parent_id: project.id });

    const tagged = await agent.run("tag_item", { item_id: todo.id, tag_name: "Errands" });
    expect(await agent.run("tag_item", { item_id: todo.id, tag_name: "errands" })).toEqual(tagged);
    expect(await agent.run("schedule_task", { id: todo.id, scheduled_start: "2026-04-09T09:00" })).toEqual({
      success: true,
      mode: "scheduled",
      scheduled: "2026-04-09T09:00",
    });

    const read = await agent.run("get_item", { id: todo.id });
    expect(read).toMatchObject({
      id: todo.id,
      type: "todo",
      title: "Buy running shoes",
      deleted: false,
      properties: {
        status: "todo",
        priority: "high",
        description: "trail, size 44",
        schedule: { kind: "scheduled", start: "2026-04-09T09:00", end: "2026-04-09T09:30:00" },
      },
    });
    expect(await agent.run("get_children", { id: goal.id })).toEqual([{ id: project.id, type: "project", title: "Training plan" }]);
    expect(await agent.run("get_children", { id: project.id })).toEqual([{ id: todo.id, type: "todo", title: "Buy running shoes" }]);
    expect(await agent.run("get_parents", { id: todo.id })).toEqual([{ id: project.id, type: "project", title: "Training plan" }]);
    expect(await agent.run("search_items", { query: "running shoes" })).toEqual([{ id: todo.id, type: "todo", title: "Buy running shoes" }]);
    expect(await agent.run("get_items_by_tag", { tag_name: "ERRANDS" })).toEqual([{ id: todo.id, type: "todo", title: "Buy running shoes" }]);
    expect((await agent.run("get_item", { id: project.id })).properties.status).toBe("not_started");

    expect(await agent.run("complete_task", { id: todo.id })).toEqual({ success: true });
    expect((await agent.run("get_item", { id: todo.id })).properties).toMatchObject({ status: "done", completed_at: expect.any(String) });
    expect((await agent.run("get_item", { id: project.id })).properties.status).toBe("done");
    expect(await agent.run("search_items", { query: "running shoes" })).toEqual([]);

    // Refusals reach the agent as errors and change nothing.
    const before = await agent.run("list_items", { item_type: "todo" });
    const bad = await agent.call("create_item", { item_type: "task", title: "Not a type" });
    expect(bad).toEqual({
      isError: true,
      text: 'Invalid input for create_item: "item_type" must be one of "goal", "project", "todo", "routine", got "task".',
    });
    expect(await agent.call("get_item", { id: "no-such-id" })).toEqual({ isError: true, text: "Item not found: no-such-id" });
    await expect(agent.client.callTool({ name: "drop_database", arguments: {} })).rejects.toThrow(McpError);
    await expect(agent.client.callTool({ name: "drop_database", arguments: {} })).rejects.toThrow("unknown tool: drop_database");
    expect(await agent.run("list_items", { item_type: "todo" })).toEqual(before);

    // The last write is answered, and at once the whole process tree dies.
    expect(await agent.run("update_item", { id: todo.id, title: "Buy trail shoes", properties: { description: null } })).toEqual({
      id: todo.id,
      title: "Buy trail shoes",
    });
    await app.killTree();
    await agent.close();

    ({ app, agent } = await launch(home, port));
    const after = await agent.run("get_item", { id: todo.id });
    expect(after.title).toBe("Buy trail shoes");
    expect(after.properties).not.toHaveProperty("description");
    expect(after.properties).toMatchObject({ status: "done", priority: "high", schedule: { kind: "scheduled", start: "2026-04-09T09:00" } });
    expect((await agent.run("get_item", { id: project.id })).properties.status).toBe("done");
    expect(await agent.run("get_children", { id: goal.id })).toEqual([{ id: project.id, type: "project", title: "Training plan" }]);
    expect(await agent.run("get_item_tags", { item_id: todo.id })).toEqual([{ id: tagged.tag_id, name: "Errands", color: null }]);
  });
});

describe("a reload of the window", () => {
  it("ends calls made meanwhile as dropped or failed, never wrongly answered, and the page answers again after it", async () => {
    const home = newHome();
    const port = await freePort();
    const { app, agent } = await launch(home, port, MCP_HOST_EXE);
    const kept = await agent.run("create_item", { item_type: "todo", title: "Still here" });
    await app.waitForLog(() => app.registrations() === 1, "the first registration");
    // Calls reach the page over the page link, which reports at once what a
    // reloading page will not answer: none of them waits out its deadline.
    expect(app.log).toContain("MCP: a page process linked");

    // Calls go out every 10 ms from before the reload until after the page
    // has registered again; each is checked against what it must return.
    type Outcome = "answered" | "failed" | "timed out" | "dropped";
    const outcomes: Promise<Outcome>[] = [];
    const made: string[] = [];
    let n = 0;
    const issue = (): Promise<Outcome> => {
      const i = n++;
      const read = i % 2 === 0;
      const name = read ? "get_item" : "create_tag";
      const args = read ? { id: kept.id } : { name: `tag ${i}` };
      return agent.call(name, args, { timeout: 120_000 }).then(
        (answer) => {
          if (answer.isError) {
            // A write the old page made but could not save says so.
            if (!read && answer.text.startsWith("The change could not be saved: ")) return "failed";
            expect(answer.text).toMatch(/^tool call timed out after 60s(; the outcome of this call is unknown; check before retrying)?$/);
            return "timed out";
          }
          const result = JSON.parse(answer.text);
          if (read) expect(result).toMatchObject({ id: kept.id, title: "Still here" });
          else {
            expect(result).toMatchObject({ name: `tag ${i}`, color: null });
            made.push(result.name);
          }
          return "answered";
        },
        (error: unknown) => {
          expect(String(error)).toContain("the Norla UI dropped the tool call (window reloaded?)");
          return "dropped";
        },
      );
    };
    const pause = () => new Promise((r) => setTimeout(r, 10));
    for (let i = 0; i < 10; i++) {
      outcomes.push(issue());
      await pause();
    }
    app.signal("SIGHUP");
    const signalled = Date.now();
    const before = n;
    while (app.registrations() < 2 && Date.now() - signalled < 60_000) {
      outcomes.push(issue());
      await pause();
    }
    const during = n - before;
    const reloadMs = Date.now() - signalled;
    for (let i = 0; i < 10; i++) {
      outcomes.push(issue());
      await pause();
    }
    expect(app.registrations()).toBe(2);
    expect(during).toBeGreaterThan(0);

    // Once registered again, the page answers at once.
    expect((await agent.run("get_item", { id: kept.id })).title).toBe("Still here");
    expect((await agent.run("create_tag", { name: "after the reload" })).name).toBe("after the reload");

    const settled = await Promise.all(outcomes);
    const count = (o: Outcome) => settled.filter((s) => s === o).length;
    console.log(`reload: ${reloadMs} ms, ${during} calls issued during it; ${settled.length} calls in all, ${count("answered")} answered, ${count("failed")} failed, ${count("timed out")} timed out, ${count("dropped")} dropped`);
    expect(count("timed out")).toBe(0);
    // Every tag the agent was told about exists after the reload.
    const tags = (await agent.run<{ name: string }[]>("list_tags")).map((t) => t.name);
    for (const name of made) expect(tags).toContain(name);
  });
});

describe("the page's process crashing", () => {
  it("brings the page back, linked again, with what the agent saved", async () => {
    const home = newHome();
    const port = await freePort();
    const { app, agent } = await launch(home, port, MCP_HOST_EXE);
    const kept = await agent.run("create_item", { item_type: "todo", title: "Saved before the crash" });
    await app.waitForLog(() => app.registrations() === 1, "the first registration");
    const linked = () => app.log.split("MCP: a page process linked").length - 1;
    const linksBefore = linked();

    const pages = descendants(app.pid).filter((pid) => {
      try {
        return readFileSync(`/proc/${pid}/comm`, "utf8").trim() === "WebKitWebProces";
      } catch {
        return false;
      }
    });
    expect(pages.length).toBeGreaterThan(0);
    for (const pid of pages) process.kill(pid, "SIGKILL");

    await app.waitForLog(() => app.registrations() === 2, "the page registering again");
    expect(app.log).toContain("the page's process crashed; reloading the page");
    expect(linked()).toBeGreaterThan(linksBefore);
    expect((await agent.run("get_item", { id: kept.id })).title).toBe("Saved before the crash");
    expect((await agent.run("create_tag", { name: "after the crash" })).name).toBe("after the crash");
  });
});
