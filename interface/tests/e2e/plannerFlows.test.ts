import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { BrowserContext, Page } from "playwright-core";
import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { useBuiltApp } from "./serve";
import { item, rel, seededPage, tag, todo } from "./fixtures";

const built = useBuiltApp();
const shots = fileURLToPath(new URL("../../../build/screenshots/", import.meta.url));
mkdirSync(shots, { recursive: true });


/** A small plan: a project with two to-dos, loose to-dos (one tagged), a done one and an archived one. */
const PLAN = {
  items: [
    item("p-garden", "project", "Garden", { status: "not_started" }, { sort_order: 1000 }),
    item("p-trip", "project", "Trip to Lyon", { status: "not_started" }, { sort_order: 2000 }),
    todo("t-seeds", "Buy seeds"),
    todo("t-fence", "Fix the fence"),
    todo("t-call", "Call the plumber"),
    todo("t-tickets", "Book train tickets"),
    todo("t-old", "Return the drill", { status: "done", completed_at: "2023-10-02T10:00:00.000Z" }),
    item("t-gone", "todo", "Old archived note", { status: "todo", priority: "none" }, { deleted: true, deleted_at: "2023-09-01T10:00:00.000Z" }),
    todo("t-novel", "Read a novel", { bucket: "anytime" }),
  ],
  relations: [rel("p-garden", "t-seeds"), rel("p-garden", "t-fence")],
  tags: [tag("tag-home", "home", "#5b7fd6")],
  itemTags: [{ item_id: "t-call", tag_id: "tag-home" }],
};

const open = (context: BrowserContext): Promise<Page> => seededPage(context, built.url(), PLAN);

const title = (page: Page) => page.getByTestId("page-title");
const row = (page: Page, text: string) => page.getByRole("option", { name: text, exact: true });
const toast = (page: Page, text: string) => page.getByRole("status").getByText(text);
async function go(page: Page, key: string, label: string) {
  await page.keyboard.press("Control+" + key);
  await expect.poll(() => title(page).textContent()).toBe(label);
}

describe("planner flows in a browser", () => {
  let context: BrowserContext;
  beforeEach(async () => {
    context = await built.browser().newContext({ viewport: { width: 1280, height: 800 } });
  });
  afterEach(async () => {
    await context.close();
  });

  it("archives a project with its to-dos and brings them back with undo", async () => {
    const page = await open(context);
    await go(page, "5", "Projects");
    await row(page, "Garden").click();
    await page.keyboard.press("Backspace");
    await toast(page, "1 item archived").waitFor();
    await expect.poll(() => row(page, "Garden").count()).toBe(0);
    await go(page, "9", "Archive");
    await row(page, "Garden").waitFor();
    // Its to-dos are reached through the project, not listed on their own.
    expect(await row(page, "Buy seeds").count()).toBe(0);
    await page.screenshot({ path: shots + "archive.png" });
    await page.keyboard.press("Control+z");
    await expect.poll(() => row(page, "Garden").count()).toBe(0);
    await go(page, "5", "Projects");
    await row(page, "Garden").waitFor();
    await page.keyboard.press("Control+Shift+z");
    await expect.poll(() => row(page, "Garden").count()).toBe(0);
  });

  it("searches with :all to find completed and archived items", async () => {
    const page = await open(context);
    await page.keyboard.press("Control+k");
    const field = page.getByRole("dialog").getByRole("textbox", { name: "Search" });
    await field.waitFor();
    await expect.poll(() => field.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.type("return");
    await page.getByText("No results found.").waitFor();
    await page.getByText("Add :all to include completed and archived items.").waitFor();
    await field.fill("");
    await page.keyboard.type(":all re");
    await page.getByRole("dialog").getByText(":all", { exact: true }).waitFor();
    expect(await field.inputValue()).toBe("re");
    await page.keyboard.type("turn");
    await page.getByRole("dialog").getByRole("option", { name: /Return the drill/ }).waitFor();
    await page.screenshot({ path: shots + "search-all.png" });
    // Backspace in the empty field turns the option off again.
    await field.fill("");
    await page.keyboard.press("Backspace");
    await expect.poll(() => page.getByRole("dialog").getByText(":all", { exact: true }).count()).toBe(0);
    await page.keyboard.type("plumb");
    await page.getByRole("dialog").getByRole("option", { name: /Call the plumber/ }).waitFor();
    await page.keyboard.press("Enter");
    await expect.poll(() => page.getByRole("textbox", { name: "Title" }).inputValue()).toBe("Call the plumber");
    expect(await page.getByRole("dialog").count()).toBe(0);
  });

  it("moves a to-do into a project with the move-to picker", async () => {
    const page = await open(context);
    await go(page, "1", "Inbox");
    await row(page, "Book train tickets").click();
    await page.keyboard.press("Control+Shift+M");
    const picker = page.getByRole("dialog", { name: "Move to…" });
    await picker.waitFor();
    await page.keyboard.type("lyon");
    await page.screenshot({ path: shots + "move-to.png" });
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    // The Inbox's own notice follows the picker's "1 item moved".
    await toast(page, "1 todo moved out of Inbox").waitFor();
    await expect.poll(() => row(page, "Book train tickets").count()).toBe(0);
  });

  it("a mixed selection cannot be moved", async () => {
    const page = await open(context);
    await go(page, "4", "Anytime");
    await row(page, "Read a novel").click();
    await row(page, "Trip to Lyon").click({ modifiers: ["Control"] });
    await expect.poll(() => page.locator('[role=option][aria-selected="true"]').count()).toBe(2);
    await page.keyboard.press("Control+Shift+M");
    await toast(page, "Move supports todos (→ project) or projects (→ goal)").waitFor();
    expect(await page.getByRole("dialog").count()).toBe(0);
  });

  it("throws away an untouched new to-do a second after another item opens", async () => {
    const page = await open(context);
    await go(page, "1", "Inbox");
    await page.keyboard.press("Control+n");
    await row(page, "New to-do").waitFor();
    await page.keyboard.press("Escape"); // leaves the title untouched
    await row(page, "Call the plumber").dblclick();
    await expect.poll(() => row(page, "New to-do").count(), { timeout: 5000 }).toBe(0);
  });

  it("filters the Inbox by a tag and opens the tag's page", async () => {
    const page = await open(context);
    await go(page, "1", "Inbox");
    const bar = page.getByRole("toolbar", { name: "Filter by tag" });
    await bar.getByRole("button", { name: "home", exact: true }).click();
    await expect.poll(() => page.getByRole("option").evaluateAll((els) => els.map((e) => e.getAttribute("aria-label")))).toEqual(["Call the plumber"]);
    await page.screenshot({ path: shots + "tag-filter.png" });
    await bar.getByRole("button", { name: "All" }).click();
    await expect.poll(() => page.getByRole("option").count()).toBe(2);
    await bar.getByRole("button", { name: "home options" }).click();
    await page.getByRole("menuitem", { name: "Open tag page" }).click();
    await expect.poll(() => title(page).textContent()).toBe("# home");
    await row(page, "Call the plumber").waitFor();
  });

  it("reschedules a to-do to tomorrow and duplicates another", async () => {
    const page = await open(context);
    await go(page, "1", "Inbox");
    await row(page, "Call the plumber").click();
    await page.keyboard.press("Control+s");
    await page.getByRole("dialog", { name: "Reschedule" }).getByRole("option", { name: "Tomorrow" }).click();
    await expect.poll(() => row(page, "Call the plumber").count()).toBe(0);
    await go(page, "3", "Upcoming");
    await row(page, "Call the plumber").waitFor();
    await go(page, "1", "Inbox");
    await row(page, "Book train tickets").click();
    await page.keyboard.press("Control+d");
    await row(page, "Book train tickets (copy)").waitFor();
    await page.keyboard.press("Control+z");
    await expect.poll(() => row(page, "Book train tickets (copy)").count()).toBe(0);
  });

  it("deletes from the Archive for good after the confirmation, and undo brings it back", async () => {
    const page = await open(context);
    await go(page, "5", "Projects");
    await row(page, "Garden").click();
    await page.keyboard.press("Delete");
    await toast(page, "1 item archived").waitFor();
    await go(page, "9", "Archive");
    await row(page, "Garden").click();
    await page.keyboard.press("Backspace");
    const dialog = page.getByRole("dialog", { name: "Delete permanently?" });
    await dialog.getByText("This item will be permanently deleted. Contained 2 to-dos will be deleted as well. This cannot be undone.").waitFor();
    await page.screenshot({ path: shots + "delete-confirm.png" });
    await page.keyboard.press("Enter");
    await toast(page, "3 items deleted").waitFor();
    await expect.poll(() => row(page, "Garden").count()).toBe(0);
    await page.keyboard.press("Control+z");
    await row(page, "Garden").waitFor();
  });

  it("groups selected to-dos into a new project", async () => {
    const page = await open(context);
    await go(page, "1", "Inbox");
    await row(page, "Call the plumber").click();
    await row(page, "Book train tickets").click({ modifiers: ["Shift"] });
    await page.keyboard.press("Control+g");
    const field = page.getByRole("textbox", { name: "Title" });
    await expect.poll(() => field.inputValue()).toBe("New Project");
    await toast(page, "2 todos moved out of Inbox").waitFor();
    await expect.poll(() => field.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.type("Home repairs");
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    await go(page, "4", "Anytime");
    await row(page, "Home repairs").waitFor();
  });
});
