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
/** Control-Z outside text fields (inside one it is the field's own undo). */
async function undo(page: Page) {
  await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
  await page.keyboard.press("Control+z");
}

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
    // One input event: keys typed slower than the 400 ms pause on a busy machine would each be a write and an undo step.
    await page.keyboard.insertText(" about the sink");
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

  it("tags a to-do with a new tag, moves it into a project, and undoes both", async () => {
    const page = await open(context);
    await openRow(page, "1", "Inbox", "Call the plumber");
    const p = panel(page);
    await p.getByRole("button", { name: "+ tag" }).click();
    const picker = page.getByRole("dialog", { name: "Tags" });
    await picker.getByRole("textbox", { name: "Search or create…" }).waitFor();
    await page.keyboard.type("Errands");
    await picker.getByRole("option", { name: 'Create tag "Errands"' }).waitFor();
    await page.screenshot({ path: shots + "detail-tag-picker.png" });
    await page.keyboard.press("Enter");
    await p.getByRole("button", { name: "Remove tag Errands" }).waitFor();
    await listRow(page, "Call the plumber").getByText("Errands").waitFor();

    await p.getByRole("button", { name: "Item actions" }).click();
    await page.getByRole("menuitem", { name: "Move to…" }).click();
    await page.getByRole("dialog", { name: "Move to…" }).waitFor();
    await page.keyboard.type("garden");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await p.getByRole("listbox", { name: "Projects" }).getByRole("option", { name: "Garden" }).waitFor();
    await expect.poll(() => listRow(page, "Call the plumber").count()).toBe(0);

    await undo(page);
    await listRow(page, "Call the plumber").waitFor();
    await expect.poll(() => p.getByRole("listbox", { name: "Projects" }).getByRole("option").count()).toBe(0);
    await undo(page);
    await expect.poll(() => p.getByRole("button", { name: "Remove tag Errands" }).count()).toBe(0);
    await expect.poll(() => listRow(page, "Call the plumber").getByText("Errands").count()).toBe(0);
    // Redo puts the tag back.
    await page.keyboard.press("Control+Shift+z");
    await p.getByRole("button", { name: "Remove tag Errands" }).waitFor();
  });

  it("adds a to-do to a new project from the panel and Escape closes the picker before the panel", async () => {
    const page = await open(context);
    await openRow(page, "1", "Inbox", "Call the plumber");
    const p = panel(page);
    await p.getByRole("button", { name: "+ Add to project" }).click();
    const picker = page.getByRole("dialog", { name: "Add to project" });
    await picker.getByRole("option", { name: "Garden" }).waitFor();
    await page.keyboard.press("Escape");
    await expect.poll(() => picker.count()).toBe(0);
    expect(await p.count()).toBe(1);
    await p.getByRole("button", { name: "+ Add to project" }).click();
    await page.keyboard.type("Bathroom");
    await picker.getByRole("option", { name: 'Create project "Bathroom"' }).click();
    await p.getByRole("listbox", { name: "Projects" }).getByRole("option", { name: "Bathroom" }).waitFor();
    await undo(page);
    await expect.poll(() => p.getByRole("listbox", { name: "Projects" }).getByRole("option").count()).toBe(0);
    await listRow(page, "Call the plumber").waitFor();
  });

  it("makes a weekly routine on Monday and Thursday and shows its next dates", async () => {
    const page = await open(context);
    await go(page, "7", "Routines");
    await page.keyboard.press("Control+n");
    const field = panel(page).getByRole("textbox", { name: "Title" });
    await expect.poll(() => field.inputValue()).toBe("New Routine");
    await expect.poll(() => field.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.type("Stretch");
    await page.keyboard.press("Escape");
    const p = panel(page);
    expect(await p.getByRole("combobox", { name: "Repeat" }).inputValue()).toBe("WEEKLY");
    const days = p.getByRole("group", { name: "And on" });
    const names = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];
    const today = new Date();
    // The new routine runs on today's weekday; Monday and Thursday replace it.
    for (const name of ["Monday", "Thursday"]) if (name !== names[today.getDay()]) await days.getByRole("button", { name }).click();
    const own = names[today.getDay()];
    if (own !== "Monday" && own !== "Thursday") await days.getByRole("button", { name: own }).click();
    await expect.poll(() => p.getByText(/^Every (Mon and Thu)$/).count()).toBe(1);
    const expected: string[] = [];
    for (let d = new Date(today); expected.length < 3; d.setDate(d.getDate() + 1)) {
      if (d.getDay() === 1 || d.getDay() === 4) expected.push(`${d.getMonth() + 1}/${d.getDate()}` + (d.getFullYear() === today.getFullYear() ? "" : `/${d.getFullYear()}`));
    }
    await expect.poll(() => p.getByLabel("Upcoming").textContent()).toMatch(new RegExp("^" + expected.join(", ") + ", "));
    await page.screenshot({ path: shots + "detail-routine-weekly.png" });
    await listRow(page, "Stretch").waitFor();

    // On completion: the day finishing today would give; undo goes back to the weekly rule.
    await p.getByRole("combobox", { name: "Repeat" }).selectOption("COMPLETION");
    await p.getByText("1 week after completion", { exact: true }).waitFor();
    const inAWeek = new Date(today.getFullYear(), today.getMonth(), today.getDate() + 7);
    const short = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"][inAWeek.getDay()];
    await p.getByText(new RegExp(`^If completed today → ${short}, ${inAWeek.getDate()} `)).waitFor();
    await typeInto(page, "Every", "0");
    await p.getByText("Type a whole number from 1 to 999").waitFor();
    await undo(page);
    await p.getByText("Every Mon and Thu", { exact: true }).waitFor();

    // Monthly on the last Friday, from the two "On the" choices.
    await p.getByRole("combobox", { name: "Repeat" }).selectOption("MONTHLY");
    await p.getByRole("combobox", { name: "On the" }).selectOption("o-1");
    await p.getByRole("combobox", { name: "Weekday" }).selectOption("FR");
    await p.getByText("Every month on the last Friday", { exact: true }).waitFor();
  });

  it("asks what to do with open to-dos when a project is closed, both ways, and each answer can be undone", async () => {
    const page = await open(context);
    await openRow(page, "5", "Projects", "Run a half marathon");
    const p = panel(page);
    const status = p.getByRole("combobox", { name: "Status" });
    const visibility = p.getByRole("radiogroup", { name: "Visibility" });
    const published = p.getByText("Shown read-only on your website. Tasks are never published.");
    await visibility.getByRole("radio", { name: "Public" }).click();
    await published.waitFor();
    await visibility.getByRole("radio", { name: "Private" }).click();
    await expect.poll(() => published.count()).toBe(0);
    await undo(page);
    await published.waitFor();
    await undo(page);
    await expect.poll(() => published.count()).toBe(0);

    await status.selectOption("done");
    const question = page.getByRole("dialog", { name: "Mark project as Done?" });
    await question.getByText("2 unfinished to-dos. How should they be handled?").waitFor();
    await page.screenshot({ path: shots + "detail-project-status-question.png" });
    await question.getByRole("button", { name: "Mark as Cancelled" }).click();
    await expect.poll(() => status.inputValue()).toBe("done");
    const todos = p.getByRole("listbox", { name: "Related" });
    await expect.poll(() => todos.getByRole("checkbox", { name: "Reopen" }).count()).toBe(2);
    await undo(page);
    await expect.poll(() => status.inputValue()).toBe("not_started");
    await expect.poll(() => todos.getByRole("checkbox", { name: "Complete" }).count()).toBe(2);

    await status.selectOption("cancelled");
    const cancel = page.getByRole("dialog", { name: "Mark project as Cancelled?" });
    await cancel.waitFor();
    // The answer that matches the target comes first; Enter takes it.
    expect(await cancel.getByRole("button").allTextContents()).toEqual(["Cancel", "Mark as Done", "Mark as Cancelled"]);
    await page.keyboard.press("Enter");
    await expect.poll(() => status.inputValue()).toBe("cancelled");
    await undo(page);
    await expect.poll(() => status.inputValue()).toBe("not_started");
    await status.selectOption("done");
    await page.getByRole("dialog", { name: "Mark project as Done?" }).getByRole("button", { name: "Mark as Done" }).click();
    await expect.poll(() => status.inputValue()).toBe("done");
    await expect.poll(() => todos.getByRole("checkbox", { name: "Reopen" }).count()).toBe(2);
  });

  it("completing the last open to-do of a project finishes the project without a question", async () => {
    const page = await open(context);
    await openRow(page, "5", "Projects", "Garden");
    const p = panel(page);
    await p.getByRole("listbox", { name: "Related" }).getByRole("checkbox", { name: "Complete" }).click();
    await expect.poll(() => p.getByRole("combobox", { name: "Status" }).inputValue()).toBe("done");
    expect(await page.getByRole("dialog").count()).toBe(0);
    await p.getByText("2 of 2 · 100 %").waitFor();
  });

  it("deletes an archived project for good from its menu, with its contents counted", async () => {
    const page = await open(context);
    await openRow(page, "9", "Archive", "Old shed");
    const p = panel(page);
    await p.getByRole("button", { name: "Item actions" }).click();
    expect(await page.getByRole("menuitem").allTextContents()).toEqual(["Duplicate", "Put Back", "Delete"]);
    await page.getByRole("menuitem", { name: "Delete" }).click();
    const dialog = page.getByRole("dialog", { name: "Delete permanently?" });
    await dialog.getByText("This item will be permanently deleted. Contained 2 to-dos will be deleted as well. This cannot be undone.").waitFor();
    await dialog.getByRole("button", { name: "Delete" }).click();
    await page.getByRole("status").getByText("3 items deleted").waitFor();
    await expect.poll(() => p.count()).toBe(0);
    await expect.poll(() => listRow(page, "Old shed").count()).toBe(0);
    await undo(page);
    await listRow(page, "Old shed").waitFor();
  });

  it("duplicates from the menu and opens the copy; Control-T moves the open to-do to today; Put Back restores", async () => {
    const page = await open(context);
    await openRow(page, "1", "Inbox", "Call the plumber");
    const p = panel(page);
    await p.getByRole("button", { name: "Item actions" }).click();
    expect(await page.getByRole("menuitem").allTextContents()).toEqual(["Duplicate", "Move to…", "Archive"]);
    await page.getByRole("menuitem", { name: "Duplicate" }).click();
    await expect.poll(() => p.getByRole("textbox", { name: "Title" }).inputValue()).toBe("Call the plumber (copy)");
    await listRow(page, "Call the plumber (copy)").waitFor();
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await page.keyboard.press("Control+t");
    await expect.poll(() => p.getByRole("textbox", { name: "Date" }).inputValue()).not.toBe("");
    await p.getByText("Today", { exact: true }).waitFor();
    await expect.poll(() => listRow(page, "Call the plumber (copy)").count()).toBe(0);

    await p.getByRole("button", { name: "Item actions" }).click();
    await page.getByRole("menuitem", { name: "Archive" }).click();
    await page.getByRole("status").getByText('To-Do "Call the plumber (copy)" archived').waitFor();
    await openRow(page, "9", "Archive", "Call the plumber (copy)");
    await p.getByText("Archived", { exact: true }).waitFor();
    await p.getByRole("button", { name: "Item actions" }).click();
    await page.getByRole("menuitem", { name: "Put Back" }).click();
    await expect.poll(() => p.count()).toBe(0);
    await expect.poll(() => listRow(page, "Call the plumber (copy)").count()).toBe(0);
    await go(page, "2", "Today");
    await page.getByRole("main").getByRole("option", { name: "Call the plumber (copy)" }).waitFor();
  });

  it("covers the page as a sheet in a narrow window", async () => {
    await context.close();
    context = await built.browser().newContext({ viewport: { width: 400, height: 520 } });
    const page = await open(context);
    await page.keyboard.press("Control+3");
    await expect.poll(() => title(page).textContent()).toBe("Upcoming");
    await listRow(page, "Review the quarterly budget with the whole household before the bank meeting").dblclick();
    await panel(page).getByRole("switch", { name: "Time" }).waitFor();
    await page.screenshot({ path: shots + "detail-todo-narrow.png" });
    await panel(page).getByRole("button", { name: "Close details" }).click();
    await expect.poll(() => panel(page).count()).toBe(0);
  });

  it("walks the related rows with Up and Down, opens one with Enter, and reaches the controls with Tab", async () => {
    const page = await open(context);
    await openRow(page, "5", "Projects", "Run a half marathon");
    const p = panel(page);
    // Tab goes from the title to the status, then on through the fields in order.
    await page.keyboard.press("Tab");
    await expect.poll(() => page.evaluate(() => document.activeElement?.id && document.querySelector(`label[for="${document.activeElement.id}"]`)?.textContent)).toBe("Status");
    await page.keyboard.press("Tab");
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Starts");
    await page.keyboard.press("Escape");
    await page.keyboard.press("ArrowDown");
    await expect.poll(() => p.getByRole("option", { name: "Get fit this year" }).getAttribute("aria-selected")).toBe("true");
    await page.keyboard.press("ArrowDown");
    await expect.poll(() => p.getByRole("option", { name: "Buy running shoes" }).getAttribute("aria-selected")).toBe("true");
    await page.keyboard.press("Enter");
    await expect.poll(() => p.getByRole("textbox", { name: "Title" }).inputValue()).toBe("Buy running shoes");
    await p.getByRole("listbox", { name: "Projects" }).getByRole("option", { name: "Run a half marathon" }).waitFor();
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
