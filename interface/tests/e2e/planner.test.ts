import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { BrowserContext, Page } from "playwright-core";
import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { useBuiltApp } from "./serve";

const built = useBuiltApp();
const shots = fileURLToPath(new URL("../../../build/screenshots/", import.meta.url));
mkdirSync(shots, { recursive: true });

async function open(context: BrowserContext): Promise<Page> {
  const page = await context.newPage();
  await page.goto(built.url());
  await page.getByTestId("page-title").waitFor();
  return page;
}

const title = (page: Page) => page.getByTestId("page-title");
const rows = (page: Page) => page.getByRole("option");
const row = (page: Page, text: string) => page.getByRole("option", { name: text });

describe("the planner in a browser", () => {
  let context: BrowserContext;
  beforeEach(async () => {
    context = await built.browser().newContext({ viewport: { width: 1280, height: 800 } });
  });
  afterEach(async () => {
    await context.close();
  });

  it("creates a to-do in the Inbox with Control-N, completes it with Control-. and finds it in Completed", async () => {
    const page = await open(context);
    expect(await title(page).textContent()).toBe("Today");
    await page.keyboard.press("Control+1");
    await expect.poll(() => title(page).textContent()).toBe("Inbox");
    await page.keyboard.press("Control+n");
    const field = page.getByRole("textbox", { name: "Title" });
    await field.waitFor();
    await expect.poll(() => field.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.type("Buy oat milk");
    await page.keyboard.press("Escape");
    await row(page, "Buy oat milk").waitFor();
    await page.screenshot({ path: shots + "inbox-new-todo.png" });
    // The panel is still open on the new to-do: Control-. completes it.
    await page.keyboard.press("Control+.");
    await page.getByRole("status").getByText("1 task completed").waitFor();
    await page.keyboard.press("Escape");
    await page.keyboard.press("Control+8");
    await expect.poll(() => title(page).textContent()).toBe("Completed");
    await row(page, "Buy oat milk").waitFor();
    expect(await page.getByText("Today", { exact: true }).count()).toBeGreaterThan(0);
    await page.screenshot({ path: shots + "completed.png" });
  });

  it("walks rows with Up and Down, opens with Enter and closes with Escape", async () => {
    const page = await open(context);
    await page.keyboard.press("Control+1");
    for (const name of ["First", "Second", "Third"]) {
      await page.keyboard.press("Control+n");
      const field = page.getByRole("textbox", { name: "Title" });
      await expect.poll(() => field.evaluate((el) => el === document.activeElement)).toBe(true);
      await page.keyboard.type(name);
      await page.keyboard.press("Escape");
      await page.keyboard.press("Escape");
      await row(page, name).waitFor();
    }
    await expect.poll(() => page.getByRole("complementary", { name: "Item details" }).count()).toBe(0);
    // New items go to the top: Third, Second, First.
    expect(await rows(page).allTextContents()).toEqual(["Third", "Second", "First"]);
    await page.keyboard.press("Escape"); // clears the selection
    await page.keyboard.press("ArrowDown");
    await expect.poll(() => row(page, "Third").getAttribute("aria-selected")).toBe("true");
    await page.keyboard.press("ArrowDown");
    await expect.poll(() => row(page, "Second").getAttribute("aria-selected")).toBe("true");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await expect.poll(() => row(page, "First").getAttribute("aria-selected")).toBe("true");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("Enter");
    const field = page.getByRole("textbox", { name: "Title" });
    await expect.poll(() => field.inputValue()).toBe("Second");
    await page.keyboard.press("Escape"); // leaves the title field
    await page.keyboard.press("Escape"); // closes the panel
    await expect.poll(() => page.getByRole("complementary", { name: "Item details" }).count()).toBe(0);
    await page.keyboard.press("Escape"); // clears the selection
    await expect.poll(() => page.locator('[role=option][aria-selected="true"]').count()).toBe(0);
  });

  it("goes back and forward across pages", async () => {
    const page = await open(context);
    await page.getByRole("navigation", { name: "Pages" }).getByRole("button", { name: "Upcoming" }).click();
    await expect.poll(() => title(page).textContent()).toBe("Upcoming");
    await page.keyboard.press("Control+5");
    await expect.poll(() => title(page).textContent()).toBe("Projects");
    await page.getByRole("button", { name: "Back" }).click();
    await expect.poll(() => title(page).textContent()).toBe("Upcoming");
    await page.keyboard.press("Control+[");
    await expect.poll(() => title(page).textContent()).toBe("Today");
    await page.keyboard.press("Control+]");
    await page.getByRole("button", { name: "Forward" }).click();
    await expect.poll(() => title(page).textContent()).toBe("Projects");
    await page.keyboard.press("Control+,");
    await page.getByTestId("version").waitFor();
  });

  it("Enter opens the selected row even while a clicked sidebar entry keeps the focus", async () => {
    const page = await open(context);
    await page.keyboard.press("Control+1");
    await page.keyboard.press("Control+n");
    const field = page.getByRole("textbox", { name: "Title" });
    await expect.poll(() => field.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.type("Water the basil");
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    await page.getByRole("navigation", { name: "Pages" }).getByRole("button", { name: "Today" }).click();
    await page.getByRole("navigation", { name: "Pages" }).getByRole("button", { name: "Inbox" }).click();
    await row(page, "Water the basil").waitFor();
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await expect.poll(() => page.getByRole("textbox", { name: "Title" }).inputValue()).toBe("Water the basil");
  });
});
