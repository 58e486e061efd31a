import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { BrowserContext, Page } from "playwright-core";
import { useBuiltApp } from "./serve";

const built = useBuiltApp();

/**
 * A stand-in for the desktop shell on a Mac: the bridge answers every native
 * command (the two Things commands wait until the test releases them) and
 * lets the test send shell events.
 */
function fakeMacShell() {
  type Pending = { resolve(value: unknown): void; reject(error: Error): void };
  const w = window as unknown as Record<string, unknown>;
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const pending = new Map<string, Pending>();
  const calls: [string, unknown][] = [];
  Object.defineProperty(Navigator.prototype, "platform", { get: () => "MacIntel", configurable: true });
  w.__NORLA_IPC__ = {
    invoke(name: string, args: unknown) {
      calls.push([name, args]);
      if (name === "scan_things_library" || name === "read_things_library") {
        return new Promise((resolve, reject) => pending.set(name, { resolve, reject }));
      }
      if (name === "legacy_db_status") return Promise.resolve({ exists: false, migrated: false });
      if (name === "app.version") return Promise.resolve("0.0.0-test");
      return Promise.resolve(null);
    },
    listen(event: string, handler: (payload: unknown) => void) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)!.delete(handler);
    },
  };
  w.__test = {
    calls,
    emit: (event: string, payload: unknown) => listeners.get(event)?.forEach((h) => h(payload)),
    listening: (event: string) => listeners.get(event)?.size ?? 0,
    answer: (name: string, value: unknown) => {
      const p = pending.get(name);
      pending.delete(name);
      p?.resolve(value);
      return p !== undefined;
    },
    fail: (name: string, message: string) => {
      const p = pending.get(name);
      pending.delete(name);
      p?.reject(new Error(message));
      return p !== undefined;
    },
  };
}

type TestHooks = {
  emit(event: string, payload: unknown): void;
  listening(event: string): number;
  answer(name: string, value: unknown): boolean;
  fail(name: string, message: string): boolean;
  calls: [string, unknown][];
};

/** Calls one of the stand-in shell's test hooks inside the page. */
function hook<K extends keyof TestHooks>(page: Page, name: K, ...args: unknown[]): Promise<unknown> {
  return page.evaluate(
    ([n, a]) => {
      const t = (window as unknown as { __test: Record<string, unknown> }).__test;
      const value = t[n as string];
      return typeof value === "function" ? (value as (...x: unknown[]) => unknown)(...(a as unknown[])) : value;
    },
    [name, args] as const,
  );
}

const progress = (page: Page, payload: object) => hook(page, "emit", "things-import-progress", payload);
const listening = (page: Page) => hook(page, "listening", "things-import-progress");
const answer = async (page: Page, name: string, value: unknown) => {
  await expect.poll(() => hook(page, "answer", name, value)).toBe(true);
};

const section = (page: Page) => page.getByRole("region", { name: "Import from Things 3" });
const rowValue = (page: Page, label: string) =>
  section(page).locator(".things-rows > div", { has: page.locator("dt", { hasText: label }) }).locator("dd");

const LIBRARY = {
  areas: [{ id: "A", name: "Work" }],
  tags: [{ id: "T", name: "focus" }],
  projects: [{ id: "P", name: "Launch", status: "open", childTasks: [{ id: "t1", name: "one", status: "open" }] }],
  todos: [
    { id: "t1", name: "one", status: "open", project: { id: "P", name: "Launch" }, tagNames: "focus" },
    { id: "t2", name: "two", status: "open", area: { id: "A", name: "Work" } },
  ],
  somedayIds: [],
  inboxIds: [],
};
const COUNTS = { areas: 1, tags: 1, projects: 1, todos: 2, completed: 40 };

describe("the Things 3 section", () => {
  let context: BrowserContext;
  beforeEach(async () => {
    context = await built.browser().newContext({ locale: "en-US" });
  });
  afterEach(async () => {
    await context.close();
  });

  async function open(mac: boolean): Promise<Page> {
    const page = await context.newPage();
    if (mac) await page.addInitScript(fakeMacShell);
    await page.goto(built.url());
    await page.locator('[data-page="settings"]').click();
    await section(page).waitFor();
    return page;
  }

  it("outside the shell on a Mac only says why it cannot copy", async () => {
    const page = await open(false);
    expect(await section(page).textContent()).toContain("Things 3 has no export file. The Norla Mac app can read your library directly. This copy can't.");
    expect(await section(page).getByRole("button").count()).toBe(0);
  });

  it("scans, confirms, imports with progress, reports, and updates on a second run", async () => {
    const page = await open(true);
    expect(await section(page).textContent()).toContain("Copy areas, projects, and to-dos from Things 3 on this Mac. Things itself is not changed.");
    await section(page).getByRole("button", { name: "Import from Things 3" }).click();

    await section(page).getByText("Scanning Things 3").waitFor();
    expect(await section(page).locator(".things-steps li").allTextContents()).toEqual(["1 Scan", "2 Confirm", "3 Import", "4 Done"]);
    expect(await section(page).locator('.things-steps [aria-current="step"]').textContent()).toBe("1 Scan");
    expect(await rowValue(page, "Areas").textContent()).toBe("—");
    expect(await section(page).getByText("Counting only. Nothing is copied yet. Things may come to the front.").count()).toBe(1);
    await expect.poll(() => listening(page)).toBe(1);
    await progress(page, { phase: "areas", done: 0, total: 0, status: "start" });
    await expect.poll(() => rowValue(page, "Areas").locator(".data-spinner").count()).toBe(1);
    await progress(page, { phase: "areas", done: 1, total: 1, status: "done" });
    await expect.poll(() => rowValue(page, "Areas").textContent()).toBe("1");
    expect(await section(page).locator(".things-hint").allTextContents()).toEqual([" · become tags", " · in the Logbook"]);

    await answer(page, "scan_things_library", COUNTS);
    await section(page).getByText("Confirm what to copy").waitFor();
    expect(await listening(page)).toBe(0);
    expect(await rowValue(page, "Open to-dos").textContent()).toBe("2");
    const logbook = section(page).getByRole("checkbox", { name: /Also include completed items/ });
    expect(await logbook.isChecked()).toBe(false);
    expect(await section(page).getByText("These are in the Things 3 Logbook. Copying them takes a few minutes.").count()).toBe(1);
    expect(await section(page).getByText("Running this again updates the Things copies already in Norla. Your other items stay.").count()).toBe(1);
    await logbook.check();

    await section(page).getByRole("button", { name: "Import", exact: true }).click();
    await section(page).getByText("Reading Things 3…").waitFor();
    expect(await section(page).getByText("Completed items take the longest. Things may come to the front.").count()).toBe(1);
    const calls = (await hook(page, "calls")) as [string, unknown][];
    expect(calls.filter(([n]) => n === "read_things_library")).toEqual([["read_things_library", { includeCompleted: true }]]);
    await expect.poll(() => listening(page)).toBe(1);
    await progress(page, { phase: "todos", done: 5, total: 20 });
    await section(page).getByText("Reading to-dos… 5 of 20").waitFor();
    expect(await section(page).locator("progress").getAttribute("value")).toBe("25");

    await answer(page, "read_things_library", LIBRARY);
    await section(page).getByText("Added 3 items. Your other Norla items were left as they were.").waitFor();
    expect(await section(page).locator('.things-steps [aria-current="step"]').textContent()).toBe("4 Done");
    await section(page).getByRole("button", { name: "Done" }).click();

    // Second run: everything is already there.
    await section(page).getByRole("button", { name: "Import from Things 3" }).click();
    await answer(page, "scan_things_library", COUNTS);
    expect(await section(page).getByRole("checkbox", { name: /Also include completed items/ }).isChecked()).toBe(false);
    await section(page).getByRole("button", { name: "Import", exact: true }).click();
    await answer(page, "read_things_library", LIBRARY);
    await section(page).getByText("Added 0 items and updated 3 that had been imported before. Your other Norla items were left as they were.").waitFor();
  });

  it("shows the shell's error and returns to the start on Dismiss", async () => {
    const page = await open(true);
    await section(page).getByRole("button", { name: "Import from Things 3" }).click();
    const message = "Things doesn't seem to be installed on this Mac.";
    await expect.poll(() => hook(page, "fail", "scan_things_library", message)).toBe(true);
    await section(page).getByText("Couldn't import from Things 3").waitFor();
    expect(await section(page).getByRole("alert").textContent()).toContain(message);
    await section(page).getByRole("button", { name: "Dismiss" }).click();
    await section(page).getByRole("button", { name: "Import from Things 3" }).waitFor();
  });

  it("ends an empty scan with its message, and an empty Things with nothing open in the confirmation", async () => {
    const page = await open(true);
    await section(page).getByRole("button", { name: "Import from Things 3" }).click();
    await answer(page, "scan_things_library", { areas: 0, tags: 0, projects: 0, todos: 0, completed: 0 });
    await section(page).getByText("Things didn't have any areas, projects, or to-dos to copy.").waitFor();
    await section(page).getByRole("button", { name: "Dismiss" }).click();

    await section(page).getByRole("button", { name: "Import from Things 3" }).click();
    await answer(page, "scan_things_library", { areas: 0, tags: 0, projects: 0, todos: 0, completed: 3 });
    await section(page).getByText("Nothing open to copy. Include completed items, or cancel.").waitFor();
    const importButton = section(page).getByRole("button", { name: "Import", exact: true });
    expect(await importButton.isEnabled()).toBe(false);
    await section(page).getByRole("checkbox", { name: /Also include completed items/ }).check();
    expect(await importButton.isEnabled()).toBe(true);
    await importButton.click();
    await answer(page, "read_things_library", { areas: [], tags: [], projects: [], todos: [], somedayIds: [], inboxIds: [] });
    await section(page).getByText("Things didn't have anything to copy.").waitFor();
  });
});
