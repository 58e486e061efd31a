import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { useBuiltApp } from "./serve";

const built = useBuiltApp();

/** The page's theme as the style sheet and the browser chrome see it. */
async function applied(page: Page): Promise<[string | null, string | null]> {
  return page.evaluate(() => [
    document.documentElement.getAttribute("data-theme"),
    document.querySelector('meta[name="theme-color"]')?.getAttribute("content") ?? null,
  ]);
}

async function expectTheme(page: Page, expected: [string, string]) {
  await expect.poll(() => applied(page), { timeout: 10_000 }).toEqual(expected);
}

async function openWith(theme: string | null, colorScheme: "dark" | "light") {
  const context = await built.browser().newContext({ colorScheme });
  const page = await context.newPage();
  if (theme !== null) {
    await page.addInitScript((t) => {
      if (!sessionStorage.getItem("seeded")) {
        localStorage.setItem("norla-settings", JSON.stringify({ state: { theme: t }, version: 2 }));
        sessionStorage.setItem("seeded", "1");
      }
    }, theme);
  }
  await page.goto(built.url());
  return { context, page };
}

const DARK: [string, string] = ["dark", "#181817"];
const LIGHT: [string, string] = ["light", "#f9f9f9"];

describe("the window theme effect in a browser", () => {
  it("defaults to dark whatever the system prefers", async () => {
    const { context, page } = await openWith(null, "light");
    await expectTheme(page, DARK);
    await context.close();
  });

  it("follows the colour-scheme query while the setting is system", async () => {
    const { context, page } = await openWith("system", "light");
    await expectTheme(page, LIGHT);
    await page.emulateMedia({ colorScheme: "dark" });
    await expectTheme(page, DARK);
    await page.emulateMedia({ colorScheme: "light" });
    await expectTheme(page, LIGHT);
    await context.close();
  });

  it("a pinned theme ignores the query", async () => {
    const { context, page } = await openWith("light", "dark");
    await expectTheme(page, LIGHT);
    await page.emulateMedia({ colorScheme: "light" });
    await page.emulateMedia({ colorScheme: "dark" });
    await expectTheme(page, LIGHT);
    await context.close();
  });
});
