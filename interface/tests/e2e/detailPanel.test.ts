import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { BrowserContext, Page } from "playwright-core";
import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { useBuiltApp } from "./serve";
import { item, rel, seededPage, tag, todo } from "./fixtures";

const built = useBuiltApp();
const shots = fileURLToPath(new URL("../../../build/screenshots/", import.meta.url));
mkdirSync(shots, { recursive: true });


const PLAN = {
  items: [
    item("g-health", "goal", "Get fit this year", { status: "active", start_date: "2024-01-01", end_date: "2030-12-31", visibility: "public", description: "Three runs a week." }),
    item("p-garden", "project", "Garden", { status: "in_progress" }, { sort_order: 1000 }),
    item("p-run", "project", "Run a half marathon", { status: "not_started" }, { sort_order: 2000 }),
    todo("t-seeds", "Buy seeds", { status: "done", completed_at: "2024-01-02T10:00:00.000Z" }),
    todo("t-fence", "Fix the fence"),
    todo("t-shoes", "Buy running shoes"),
    todo("t-plan", "Make a training plan"),
    todo("t-call", "Call the plumber"),
    todo("t-review", "Review the quarterly budget with the whole household before the bank meeting", {
      priority: "high",
      schedule: { kind: "scheduled", start: "2030-01-07T09:00:00", end: "2030-01-07T10:30:00" },
      due_date: "2030-01-10",
      description: "Bring last year's statements.",
    }),
    item("r-water", "routine", "Water the plants", { trigger: { type: "schedule_based", rrule: "FREQ=WEEKLY;INTERVAL=1;BYDAY=MO,TH", first_run: "2024-01-01" }, instance_defaults: {}, paused: false }),
    item("p-old", "project", "Old shed", { status: "cancelled" }, { deleted: true, deleted_at: "2024-02-01T00:00:00.000Z" }),
    todo("t-old1", "Tear down", {}, { deleted: true, deleted_at: "2024-02-01T00:00:00.000Z" }),
    todo("t-old2", "Haul away", {}, { deleted: true, deleted_at: "2024-02-01T00:00:00.000Z" }),
  ],
  relations: [
    rel("g-health", "p-run"),
    rel("p-garden", "t-seeds"),
    rel("p-garden", "t-fence"),
    rel("p-run", "t-shoes"),
    rel("p-run", "t-plan"),
    rel("p-old", "t-old1"),
    rel("p-old", "t-old2"),
  ],
  tags: [tag("tag-home", "home", "#5b7fd6")],
  itemTags: [
    { item_id: "t-fence", tag_id: "tag-home" },
    { item_id: "t-review", tag_id: "tag-home" },
  ],
};

const open = (context: BrowserContext, theme: "dark" | "light" = "dark"): Promise<Page> => seededPage(context, built.url(), PLAN, theme);

const title = (page: Page) => page.getByTestId("page-title");
const panel = (page: Page) => page.getByRole("complementary", { name: "Item details" });
const listRow = (page: Page, text: string) => page.getByRole("main").getByRole("option", { name: text, exact: true });
async function go(page: Page, key: string, label: string) {
  // Page keys do not act while a text field has the focus.
  await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
  await page.keyboard.press("Control+" + key);
  await expect.poll(() => title(page).textContent()).toBe(label);
}
async function openRow(page: Page, pageKey: string, label: string, name: string) {
  await go(page, pageKey, label);
  await listRow(page, name).dblclick();
  const field = panel(page).getByRole("textbox", { name: "Title" });
  await expect.poll(() => field.inputValue()).toBe(name);
  // The title takes the focus a moment after the panel opens.
  await expect.poll(() => field.evaluate((el) => el === document.activeElement)).toBe(true);
}
async function typeInto(page: Page, name: string, text: string) {
  const field = panel(page).getByRole("textbox", { name, exact: true });
  await field.fill(text);
  await field.press("Enter");
}
const undo = (page: Page) => page.keyboard.press("Control+z");

describe("the detail panel in a browser", () => {
  let context: BrowserContext;
  beforeEach(async () => {
    context = await built.browser().newContext({ viewport: { width: 1280, height: 800 } });
  });
  afterEach(async () => {
    await context.close();
  });

  it("renames a to-do, gives it a time block and a deadline, and undoes each step", async () => {
    const page = await open(context);
    await openRow(page, "1", "Inbox", "Call the plumber");
    const p = panel(page);
    const titleField = p.getByRole("textbox", { name: "Title" });
    await expect.poll(() => titleField.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.press("End");
    await page.keyboard.type(" about the sink");
    await listRow(page, "Call the plumber about the sink").waitFor();

    await p.getByRole("switch", { name: "Time" }).click();
    await expect.poll(() => p.getByRole("textbox", { name: "Start time" }).count()).toBe(1);
    // Scheduled today, so it leaves the Inbox.
    await expect.poll(() => listRow(page, "Call the plumber about the sink").count()).toBe(0);
    await typeInto(page, "Start time", "7:15 am");
    await expect.poll(() => p.getByRole("textbox", { name: "End time" }).inputValue()).toBe("07:45");
    await typeInto(page, "Hours", "2");
    await expect.poll(() => p.getByRole("textbox", { name: "End time" }).inputValue()).toBe("09:45");
    await typeInto(page, "Minutes", "0");
    await expect.poll(() => p.getByRole("textbox", { name: "End time" }).inputValue()).toBe("09:15");
    await typeInto(page, "Deadline", "2030-03-01");
    await p.getByText("Fri, 1 Mar 2030").waitFor();
    await page.screenshot({ path: shots + "detail-todo-dark.png" });

    // Bad input is refused in place and changes nothing.
    await typeInto(page, "End time", "25:99");
    await p.getByRole("alert").getByText("Type a time like 09:30 or 9:30 pm").waitFor();
    await typeInto(page, "Deadline", "someday");
    await p.getByText("Type a date like 2024-05-31, today or tomorrow").waitFor();
    expect(await p.getByRole("textbox", { name: "End time" }).getAttribute("aria-invalid")).toBe("true");
    await p.getByRole("textbox", { name: "Deadline" }).fill("2030-03-01");
    await p.getByRole("textbox", { name: "Deadline" }).press("Enter");
    await expect.poll(() => p.getByRole("alert").count()).toBe(1);
    await page.keyboard.press("Escape");

    // Each undo takes one step back: deadline, minutes, hours, start, time block, title.
    await undo(page);
    await expect.poll(() => p.getByRole("textbox", { name: "Deadline" }).inputValue()).toBe("");
    await undo(page);
    await expect.poll(() => p.getByRole("textbox", { name: "End time" }).inputValue()).toBe("09:45");
    await undo(page);
    await expect.poll(() => p.getByRole("textbox", { name: "End time" }).inputValue()).toBe("07:45");
    await undo(page);
    await expect.poll(() => p.getByRole("textbox", { name: "Start time" }).inputValue()).not.toBe("07:15");
    await undo(page);
    await expect.poll(() => p.getByRole("switch", { name: "Time" }).getAttribute("aria-checked")).toBe("false");
    await listRow(page, "Call the plumber about the sink").waitFor();
    await undo(page);
    await expect.poll(() => titleField.inputValue()).toBe("Call the plumber");
    await listRow(page, "Call the plumber").waitFor();
  });

  it("keeps the last typed title when the panel closes mid-edit", async () => {
    const page = await open(context);
    await openRow(page, "1", "Inbox", "Call the plumber");
    const field = panel(page).getByRole("textbox", { name: "Title" });
    await field.focus();
    await page.keyboard.press("End");
    await page.keyboard.type(" now");
    await panel(page).getByRole("button", { name: "Close details" }).click();
    await listRow(page, "Call the plumber now").waitFor();
  });

  for (const theme of ["dark", "light"] as const) {
    it(`looks right for every item type (${theme})`, async () => {
      const page = await open(context, theme);
      await openRow(page, "3", "Upcoming", "Review the quarterly budget with the whole household before the bank meeting");
      await page.screenshot({ path: shots + `detail-todo-${theme}.png` });
      await openRow(page, "5", "Projects", "Run a half marathon");
      await page.screenshot({ path: shots + `detail-project-${theme}.png` });
      await openRow(page, "6", "Goals", "Get fit this year");
      await panel(page).getByText("Shown read-only on your website together with its public projects. Tasks are never published.").waitFor();
      await page.screenshot({ path: shots + `detail-goal-${theme}.png` });
      await openRow(page, "7", "Routines", "Water the plants");
      await page.screenshot({ path: shots + `detail-routine-${theme}.png` });
    });
  }
});
