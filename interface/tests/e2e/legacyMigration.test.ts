import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { BrowserContext, Page } from "playwright-core";
import { useBuiltApp } from "./serve";

const built = useBuiltApp();

const AT = "2024-01-01T00:00:00.000Z";
const LEGACY = {
  items: [
    { id: "legacy-1", type: "todo", title: "From the old app", properties: '{"status":"todo"}', deleted: false, deleted_at: null, created_by: "user", created_at: AT, updated_at: AT, sort_order: null },
    { id: "legacy-note", type: "note", title: "dropped", properties: "{}", deleted: false, deleted_at: null, created_by: "user", created_at: AT, updated_at: AT, sort_order: null },
  ],
  tags: [],
  item_tags: [],
  relations: [],
  chats: [],
  chat_messages: [],
};

/** The desktop shell as far as the migration sees it: an old database, or a failing reader. */
function fakeShell(options: { legacy: unknown; failRead: boolean }) {
  const w = window as unknown as Record<string, unknown>;
  const calls: string[] = [];
  const toasts: unknown[] = [];
  w.__calls = calls;
  w.__toasts = toasts;
  window.addEventListener("norla:toast", (e) => toasts.push((e as CustomEvent).detail));
  w.__NORLA_IPC__ = {
    invoke(name: string) {
      calls.push(name);
      if (name === "legacy_db_status") return Promise.resolve({ exists: true, migrated: true });
      if (name === "read_legacy_db") return options.failRead ? Promise.reject(new Error("file is not a database")) : Promise.resolve(options.legacy);
      if (name === "app.version") return Promise.resolve("0.0.0-test");
      return Promise.resolve(null);
    },
    listen: () => () => {},
  };
}

const legacyCalls = (page: Page) =>
  page.evaluate(() => ((window as unknown as { __calls: string[] }).__calls ?? []).filter((n) => n.includes("legacy")));

describe("the legacy migration at start-up", () => {
  let context: BrowserContext;
  beforeEach(async () => {
    context = await built.browser().newContext();
  });
  afterEach(async () => {
    await context.close();
  });

  it("imports the old database once, says so in the singular, and sets the flag", async () => {
    const page = await context.newPage();
    await page.addInitScript(fakeShell, { legacy: LEGACY, failRead: false });
    await page.goto(built.url());
    await page.getByRole("status").filter({ hasText: "Imported your existing workspace (1 item)." }).waitFor();
    expect(await legacyCalls(page)).toEqual(["legacy_db_status", "read_legacy_db", "mark_legacy_migrated"]);
    expect(await page.evaluate(() => localStorage.getItem("norla_legacy_imported"))).toMatch(/^\d{4}-\d{2}-\d{2}T/);
    // The notice goes after three seconds.
    await page.getByText("Imported your existing workspace (1 item).").waitFor({ state: "detached", timeout: 6000 });

    await page.reload();
    await page.getByRole("navigation", { name: "Pages" }).waitFor();
    await page.waitForTimeout(500);
    expect(await legacyCalls(page)).toEqual([]);
  });

  it("shows a notice and leaves the flag unset when the old database cannot be read", async () => {
    const page = await context.newPage();
    const errors: string[] = [];
    page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
    await page.addInitScript(fakeShell, { legacy: LEGACY, failRead: true });
    await page.goto(built.url());
    await expect.poll(() => page.evaluate(() => (window as unknown as { __toasts: unknown[] }).__toasts)).toEqual(["Couldn't import the previous database"]);
    expect(errors.some((e) => e.startsWith("[norla] Couldn't import the previous database"))).toBe(true);
    expect(await page.evaluate(() => localStorage.getItem("norla_legacy_imported"))).toBeNull();
  });
});
