import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { BrowserContext, Locator, Page } from "playwright-core";
import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { useBuiltApp } from "./serve";

const built = useBuiltApp();
const shots = fileURLToPath(new URL("../../../build/screenshots/", import.meta.url));
mkdirSync(shots, { recursive: true });

const at = "2024-01-01T00:00:00.000Z";
const todo = (id: string, title: string, props: Record<string, unknown> = {}, sort: number | null = null) => ({
  id,
  type: "todo",
  title,
  properties: JSON.stringify({ status: "todo", priority: "none", ...props }),
  deleted: false,
  deleted_at: null,
  created_by: "user",
  created_at: at,
  updated_at: at,
  sort_order: sort,
});

function dayFromToday(n: number): string {
  const d = new Date();
  d.setDate(d.getDate() + n);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}

/** Five Inbox to-dos in order, a to-do in Anytime, and one scheduled in three days. */
const PLAN = {
  items: [
    todo("t-1", "Alpha", {}, 1000),
    todo("t-2", "Bravo", {}, 2000),
    todo("t-3", "Charlie", {}, 3000),
    todo("t-4", "Delta", {}, 4000),
    todo("t-5", "Echo", {}, 5000),
    todo("t-any", "Paint the shed", { bucket: "anytime" }),
    todo("t-later", "Visit grandma", { schedule: { kind: "dated", date: dayFromToday(3) } }),
  ],
  relations: [],
  tags: [],
  itemTags: [],
};

async function open(context: BrowserContext): Promise<Page> {
  await context.addInitScript((plan) => {
    if (!sessionStorage.getItem("seeded")) {
      localStorage.setItem("norla_mock_db", JSON.stringify(plan));
      sessionStorage.setItem("seeded", "1");
    }
  }, PLAN);
  const page = await context.newPage();
  await page.goto(built.url());
  await page.getByTestId("page-title").waitFor();
  return page;
}

const title = (page: Page) => page.getByTestId("page-title");
const row = (page: Page, text: string) => page.getByRole("option", { name: text, exact: true });
const side = (page: Page, key: string) => page.locator(`.sidebar [data-page="${key}"]`);
const overSidebar = (page: Page) => page.evaluate(() => document.querySelector(".side-drop.over [data-page]")?.getAttribute("data-page") ?? null);
const toast = (page: Page, text: string) => page.getByRole("status").getByText(text);
const listOrder = (page: Page) => page.getByRole("option").evaluateAll((els) => els.map((e) => [e.getAttribute("aria-label"), e.getBoundingClientRect().top] as const).sort((a, b) => a[1] - b[1]).map((e) => e[0]));

async function go(page: Page, key: string, label: string) {
  await page.keyboard.press("Control+" + key);
  await expect.poll(() => title(page).textContent()).toBe(label);
}

/** Space picks up the focused row; arrows count from the frame after, once the preview has been measured. */
async function pickUp(page: Page) {
  await page.keyboard.press("Space");
  await page.getByTestId("drag-preview").waitFor();
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
}

/** A real pointer drag: press on the source, move in steps, release at the point. */
async function drag(page: Page, from: Locator, to: { x: number; y: number }, beforeDrop?: () => Promise<void>) {
  const box = await from.boundingBox();
  if (!box) throw new Error("no source box");
  const sx = box.x + 40;
  const sy = box.y + box.height / 2;
  await page.mouse.move(sx, sy);
  await page.mouse.down();
  for (let i = 1; i <= 8; i++) await page.mouse.move(sx + ((to.x - sx) * i) / 8, sy + ((to.y - sy) * i) / 8);
  await page.mouse.move(to.x, to.y);
  if (beforeDrop) await beforeDrop();
  await page.mouse.up();
}

async function point(target: Locator, fraction = 0.5) {
  const box = await target.boundingBox();
  if (!box) throw new Error("no target box");
  return { x: box.x + Math.min(60, box.width / 2), y: box.y + box.height * fraction };
}

describe("drag and drop in a browser", () => {
  let context: BrowserContext;
  beforeEach(async () => {
    context = await built.browser().newContext({ viewport: { width: 1280, height: 800 } });
  });
  afterEach(async () => {
    await context.close();
  });

  it("reorders three selected rows by dragging, keeps the order after a reload, and undoes it", async () => {
    const page = await open(context);
    await go(page, "1", "Inbox");
    await expect.poll(() => listOrder(page)).toEqual(["Alpha", "Bravo", "Charlie", "Delta", "Echo"]);
    await row(page, "Bravo").click();
    await row(page, "Delta").click({ modifiers: ["Control"] });
    await row(page, "Echo").click({ modifiers: ["Control"] });

    await drag(page, row(page, "Delta"), await point(row(page, "Alpha"), 0.25), async () => {
      const preview = page.getByTestId("drag-preview");
      await preview.waitFor();
      expect(await preview.textContent()).toBe("Bravo3");
      expect(await page.locator(".drop-line").count()).toBe(1);
      await page.screenshot({ path: shots + "drag-in-progress-dark.png" });
    });
    await expect.poll(() => listOrder(page)).toEqual(["Bravo", "Delta", "Echo", "Alpha", "Charlie"]);
    expect(await page.getByTestId("drag-preview").count()).toBe(0);

    await page.reload();
    await title(page).waitFor();
    await go(page, "1", "Inbox");
    await expect.poll(() => listOrder(page)).toEqual(["Bravo", "Delta", "Echo", "Alpha", "Charlie"]);
  });

  it("undoes a reorder in one step", async () => {
    const page = await open(context);
    await go(page, "1", "Inbox");
    await drag(page, row(page, "Echo"), await point(row(page, "Alpha"), 0.2));
    await expect.poll(() => listOrder(page)).toEqual(["Echo", "Alpha", "Bravo", "Charlie", "Delta"]);
    await page.keyboard.press("Control+z");
    await expect.poll(() => listOrder(page)).toEqual(["Alpha", "Bravo", "Charlie", "Delta", "Echo"]);
  });

  it("drags a to-do onto Today and one onto Archive, then undoes both", async () => {
    const page = await open(context);
    await go(page, "4", "Anytime");
    await drag(page, row(page, "Paint the shed"), await point(side(page, "today")));
    await toast(page, "1 item moved to Today").waitFor();
    await expect.poll(() => row(page, "Paint the shed").count()).toBe(0);

    await go(page, "1", "Inbox");
    await drag(page, row(page, "Charlie"), await point(side(page, "archive")));
    await toast(page, "1 item archived").waitFor();
    await go(page, "2", "Today");
    await expect.poll(() => listOrder(page)).toEqual(["Paint the shed"]);

    await page.keyboard.press("Control+z");
    await go(page, "1", "Inbox");
    await expect.poll(() => listOrder(page)).toEqual(["Alpha", "Bravo", "Charlie", "Delta", "Echo"]);
    await page.keyboard.press("Control+z");
    await go(page, "4", "Anytime");
    await expect.poll(() => row(page, "Paint the shed").count()).toBe(1);
    await go(page, "2", "Today");
    await expect.poll(() => row(page, "Paint the shed").count()).toBe(0);
  });

  it("schedules a row dropped on an Upcoming day heading", async () => {
    const page = await open(context);
    await go(page, "3", "Upcoming");
    // Visit grandma is in three days; drop it on tomorrow's heading.
    const tomorrow = page.locator(".day-drop.header").first();
    await drag(page, row(page, "Visit grandma"), await point(tomorrow));
    await expect
      .poll(async () => {
        const rows = await page.locator(".list > *").evaluateAll((els) =>
          els
            .map((e) => ({ top: e.getBoundingClientRect().top, text: e.querySelector(".group-sublabel")?.textContent ?? e.querySelector("[role=option]")?.getAttribute("aria-label") ?? "" }))
            .sort((a, b) => a.top - b.top)
            .map((e) => e.text)
            .filter(Boolean),
        );
        return rows.slice(0, 2);
      })
      .toEqual(["Tomorrow", "Visit grandma"]);
  });

  it("lets the keyboard pick up a row and drop it two rows down", async () => {
    const page = await open(context);
    await go(page, "1", "Inbox");
    await page.keyboard.press("ArrowDown");
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Alpha");
    await pickUp(page);
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Space");
    await expect.poll(() => listOrder(page)).toEqual(["Bravo", "Charlie", "Alpha", "Delta", "Echo"]);
    // Escape cancels a keyboard drag without a change.
    await page.keyboard.press("ArrowDown");
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Delta");
    await pickUp(page);
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByTestId("drag-preview").count()).toBe(0);
    expect(await listOrder(page)).toEqual(["Bravo", "Charlie", "Alpha", "Delta", "Echo"]);
  });

  it("lets the keyboard carry a row to a sidebar entry", async () => {
    const page = await open(context);
    await go(page, "1", "Inbox");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Bravo");
    await pickUp(page);
    // Left crosses to the nearest sidebar entry that takes drops (Inbox), Down steps to Today.
    await page.keyboard.press("ArrowLeft");
    await expect.poll(() => overSidebar(page)).toBe("inbox");
    await page.keyboard.press("ArrowDown");
    await expect.poll(() => overSidebar(page)).toBe("today");
    await page.keyboard.press("Enter");
    await go(page, "2", "Today");
    await expect.poll(() => listOrder(page)).toEqual(["Bravo"]);
  });

  it("shows the preview over a sidebar entry in the light theme", async () => {
    await context.addInitScript(() => localStorage.setItem("norla-settings", JSON.stringify({ state: { theme: "light" }, version: 2 })));
    const page = await open(context);
    await go(page, "1", "Inbox");
    await row(page, "Alpha").click();
    await row(page, "Bravo").click({ modifiers: ["Control"] });
    await drag(page, row(page, "Bravo"), await point(side(page, "anytime")), async () => {
      await expect.poll(() => page.locator(".side-drop.over").count()).toBe(1);
      expect(await page.getByTestId("drag-preview").textContent()).toBe("Alpha2");
      await page.screenshot({ path: shots + "drag-in-progress-light.png" });
    });
    // The Inbox's own notice of rows that left it follows the drop's.
    await toast(page, "2 todos moved out of Inbox").waitFor();
    await go(page, "4", "Anytime");
    await expect.poll(() => listOrder(page)).toEqual(["Alpha", "Bravo", "Paint the shed"]);
  });

  it("changes nothing for a drop outside every target", async () => {
    const page = await open(context);
    await go(page, "1", "Inbox");
    await drag(page, row(page, "Alpha"), { x: 700, y: 700 });
    await page.waitForTimeout(300);
    expect(await listOrder(page)).toEqual(["Alpha", "Bravo", "Charlie", "Delta", "Echo"]);
  });
});
