// Daily use in the real window: WebKitGTK under a virtual display, keys and
// clicks sent through the X server as a user's are, the plan read back by an
// outside agent. One app serves every check, each on its own items.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { Agent, DesktopApp, UI_HOST_EXE } from "./app";
import { XWindow, visibleWindows } from "./x11";

let app: DesktopApp;
let agent: Agent;
let win: XWindow;

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** Polls the page until the body's value is truthy; answers it. */
async function until<T>(body: string, what: string, ms = 15_000): Promise<T> {
  const end = Date.now() + ms;
  for (;;) {
    const value = await app.page<T>(body);
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

function localDay(date = new Date()): string {
  return `${date.getFullYear()}-${String(date.getMonth() + 1).padStart(2, "0")}-${String(date.getDate()).padStart(2, "0")}`;
}

/** A row's middle, in the window's coordinates. */
async function rowPoint(title: string): Promise<{ x: number; y: number }> {
  return until(
    `const row = document.querySelector('[role=option][aria-label=${JSON.stringify(JSON.stringify(title)).slice(1, -1)}]');
     if (!row) return null;
     row.scrollIntoView({ block: "nearest" });
     const r = row.getBoundingClientRect();
     return { x: r.left + Math.min(120, r.width / 2), y: r.top + r.height / 2 };`,
    `the row "${title}"`,
  );
}

async function showPage(key: string): Promise<void> {
  await app.page(`document.querySelector('[data-page="${key}"]').click();`);
  await until(`return document.querySelector('[data-page="${key}"][aria-current="page"]') !== null;`, `the ${key} page`);
}

/** Clicks a row with the mouse, as a user selects it (again when a loaded machine lost the click). */
async function selectRow(title: string): Promise<void> {
  const selected = `return document.querySelector('[role=option][aria-selected=true]')?.getAttribute("aria-label") === ${JSON.stringify(title)};`;
  for (let attempt = 0; ; attempt++) {
    const p = await rowPoint(title);
    await win.click(p.x, p.y);
    try {
      return void (await until(selected, `"${title}" selected`, 5_000));
    } catch (error) {
      if (attempt === 2) throw error;
    }
  }
}

/** The text of the toast on screen, once there is one. */
function toastText(): Promise<string> {
  return until<string>(`return document.querySelector(".toast-region .toast")?.textContent;`, "a toast");
}

async function todo(title: string, properties: Record<string, unknown> = {}, parent_id?: string): Promise<string> {
  const made = await agent.run("create_item", { item_type: "todo", title, properties, ...(parent_id ? { parent_id } : {}) });
  return made.id as string;
}

beforeAll(async () => {
  app = await DesktopApp.started({ exe: UI_HOST_EXE, driven: true });
  agent = await Agent.whenReady(app.port);
  win = await XWindow.of(app.pid);
  await app.size(1024, 720);
  await until(`return document.querySelector("[data-testid=page-title]")?.textContent === "Today";`, "the Today page");
});

afterAll(async () => {
  await agent?.close();
  await app?.stop();
});

describe("keys in the real window", () => {
  it("Ctrl+. completes the selected to-do, opens no picker of GTK's, and the next key still reaches the page", async () => {
    const id = await todo("Water the plants", { schedule: { kind: "dated", date: localDay() } });
    await showPage("today");
    await selectRow("Water the plants");
    const before = visibleWindows().length;
    win.key("ctrl+period");
    expect(await toastText()).toBe("1 task completed");
    expect((await agent.run("get_item", { id })).properties.status).toBe("done");
    win.key("ctrl+semicolon");
    await sleep(500);
    expect(visibleWindows().length).toBe(before);
    // Undo is the next key: it must reach the page, not a picker.
    win.key("ctrl+z");
    const end = Date.now() + 10_000;
    while ((await agent.run("get_item", { id })).properties.status !== "todo" && Date.now() < end) await sleep(100);
    expect((await agent.run("get_item", { id })).properties.status).toBe("todo");
  });
});

describe("move-to", () => {
  it("a typed filter and Enter move into the first matching project", async () => {
    const garden = await agent.run("create_item", { item_type: "project", title: "Garden" });
    const kitchen = await agent.run("create_item", { item_type: "project", title: "Kitchen renovation" });
    const id = await todo("Buy paint", { schedule: { kind: "dated", date: localDay() } }, garden.id);
    await showPage("today");
    await selectRow("Buy paint");
    win.key("ctrl+shift+m");
    await until(`return document.activeElement?.getAttribute("aria-label") === "Find a project";`, "the move-to filter");
    // No match: Enter changes nothing and the picker stays.
    win.type("zzz");
    await until(`return document.querySelector(".picker-empty")?.textContent;`, "the no-match line");
    win.key("Return");
    await sleep(300);
    expect(await app.page(`return document.activeElement?.getAttribute("aria-label");`)).toBe("Find a project");
    expect((await agent.run("get_parents", { id })).map((p: { id: string }) => p.id)).toEqual([garden.id]);
    win.key("ctrl+a", "BackSpace");
    win.type("kitch");
    await until(`return document.activeElement?.value === "kitch";`, "the typed filter");
    win.key("Return");
    const end = Date.now() + 10_000;
    let parents: string[] = [];
    while (Date.now() < end) {
      parents = (await agent.run("get_parents", { id })).map((p: { id: string }) => p.id);
      if (parents.includes(kitchen.id)) break;
      await sleep(100);
    }
    expect(parents).toEqual([kitchen.id]);
  });
});

describe("the pointer in the real window", () => {
  it("a right-click on a row opens the item menu, and WebKit's own menu never shows", async () => {
    await todo("Call the plumber", { schedule: { kind: "dated", date: localDay() } });
    await showPage("today");
    const p = await rowPoint("Call the plumber");
    const before = visibleWindows().length;
    await win.click(p.x, p.y, 3);
    const labels = await until<string[]>(
      `const menu = document.querySelector('[role=menu][aria-label="Call the plumber"]');
       return menu && [...menu.querySelectorAll("[role=menuitem]")].map((b) => b.textContent);`,
      "the item menu",
    );
    expect(labels.join(" ")).toContain("Complete");
    await sleep(500);
    expect(visibleWindows().length).toBe(before);
    win.key("Escape");
    await until(`return !document.querySelector("[role=menu]");`, "the menu to close");
    // Where the page offers no menu, WebKit's (Back, Reload, ...) stays away too.
    const blank = await app.page<{ x: number; y: number }>(
      `const r = document.querySelector("[data-testid=page-title]").getBoundingClientRect(); return { x: r.right + 40, y: r.top + r.height / 2 };`,
    );
    await win.click(blank.x, blank.y, 3);
    await sleep(700);
    expect(visibleWindows().length).toBe(before);
  });
});

describe("an agent's writes keep the project rules", () => {
  it("a project made done by its last to-do opens again when an agent adds an open to-do under it", async () => {
    const project = await agent.run("create_item", { item_type: "project", title: "Tax return" });
    const first = await todo("Collect receipts", {}, project.id);
    await agent.run("update_item", { id: first, properties: { status: "done" } });
    expect((await agent.run("get_item", { id: project.id })).properties.status).toBe("done");

    await todo("File the return", {}, project.id);
    expect((await agent.run("get_item", { id: project.id })).properties.status).toBe("in_progress");

    // The same through a relation of its own, and back when it is removed.
    const loose = await todo("Pay what is owed");
    await agent.run("update_item", { id: first, properties: { status: "done" } });
    const other = await agent.run("create_item", { item_type: "project", title: "Bookkeeping" });
    const done = await todo("Close the books", { status: "done" }, other.id);
    expect((await agent.run("get_item", { id: other.id })).properties.status).toBe("done");
    await agent.run("create_relation", { from_id: other.id, to_id: loose, rel_type: "parent" });
    expect((await agent.run("get_item", { id: other.id })).properties.status).toBe("in_progress");
    await agent.run("remove_parent", { from_id: other.id, to_id: loose });
    expect((await agent.run("get_item", { id: other.id })).properties.status).toBe("done");
    expect(done).toBeTruthy();
  });
});
