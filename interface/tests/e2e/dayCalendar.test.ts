import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { BrowserContext, Page } from "playwright-core";
import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { useBuiltApp } from "./serve";

const built = useBuiltApp();
const shots = fileURLToPath(new URL("../../../build/screenshots/", import.meta.url));
mkdirSync(shots, { recursive: true });

function day(offset = 0): string {
  const d = new Date();
  d.setDate(d.getDate() + offset);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}

const at = "2024-01-01T00:00:00.000Z";
const todo = (id: string, title: string, props: Record<string, unknown>) => ({
  id,
  type: "todo",
  title,
  properties: JSON.stringify({ status: "todo", priority: "none", ...props }),
  deleted: false,
  deleted_at: null,
  created_by: "user",
  created_at: at,
  updated_at: at,
  sort_order: null,
});
const block = (d: string, from: string, to: string) => ({ kind: "scheduled", start: `${d}T${from}:00`, end: `${d}T${to}:00` });

const PLAN = {
  items: [
    todo("t-review", "Review the quarterly budget with a rather long title that will not fit", { priority: "urgent", schedule: block(day(), "13:00", "14:30") }),
    todo("t-gym", "Gym", { priority: "low", schedule: block(day(), "13:30", "14:15") }),
    todo("t-call", "Call the bank", { priority: "high", schedule: block(day(), "15:00", "15:45") }),
    todo("t-dated", "Buy milk", { schedule: { kind: "dated", date: day() } }),
  ],
  relations: [],
  tags: [],
  itemTags: [],
};

async function open(context: BrowserContext, theme: "dark" | "light" = "dark"): Promise<Page> {
  await context.addInitScript(
    ([plan, t]) => {
      if (!sessionStorage.getItem("seeded")) {
        localStorage.setItem("norla_mock_db", JSON.stringify(plan));
        localStorage.setItem("norla-settings", JSON.stringify({ state: { theme: t }, version: 2 }));
        sessionStorage.setItem("seeded", "1");
      }
    },
    [PLAN, theme] as const,
  );
  const page = await context.newPage();
  await page.goto(built.url());
  await page.getByTestId("page-title").waitFor();
  return page;
}

const lane = (page: Page, time: string) => page.locator(`td.fc-timegrid-slot-lane[data-time="${time}:00"]`);
const event = (page: Page, title: string) => page.locator(".fc-timegrid-event").filter({ hasText: title });
const timeOf = (page: Page, title: string) => event(page, title).locator(".cal-time").textContent();
/** Away from the edges, where the grid would scroll itself during a drag. */
const centre = (target: ReturnType<typeof event>) => target.evaluate((el) => el.scrollIntoView({ block: "center" }));

async function toCalendar(page: Page) {
  await page.getByRole("button", { name: "View by" }).click();
  await page.getByRole("menuitemradio", { name: "Calendar" }).click();
  await page.getByTestId("day-calendar").waitFor();
}

/** Pointer down at one point, moved in small steps, released at another. */
async function drag(page: Page, from: { x: number; y: number }, to: { x: number; y: number }) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  for (let i = 1; i <= 10; i++) await page.mouse.move(from.x + ((to.x - from.x) * i) / 10, from.y + ((to.y - from.y) * i) / 10);
  await page.mouse.up();
}

/** Presses at a point and moves down until the grid's moving copy reads the wanted times, as a person would. */
async function dragUntil(page: Page, from: { x: number; y: number }, wanted: string) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  const mirror = page.locator(".fc-event-mirror .cal-time");
  for (let dy = 1; dy <= 120; dy++) {
    await page.mouse.move(from.x, from.y + dy);
    if (dy > 6 && (await mirror.textContent().catch(() => null)) === wanted) break;
  }
  await page.mouse.up();
}

describe("the day calendar in a browser", () => {
  let context: BrowserContext;
  beforeEach(async () => {
    context = await built.browser().newContext({ viewport: { width: 1280, height: 800 } });
  });
  afterEach(async () => {
    await context.close();
  });

  it("creates a block by dragging 09:00 to 10:15, opens it, moves and resizes it, and keeps it after a reload", async () => {
    const page = await open(context);
    await toCalendar(page);
    // Only blocks are drawn, not the dated to-do.
    await expect.poll(() => page.locator(".fc-timegrid-event").count()).toBe(3);
    expect(await timeOf(page, "Gym")).toBe("1:30\u20132:15 · 45m");
    expect(await timeOf(page, "Review the quarterly")).toBe("1:00\u20132:30 · 1h 30m");

    await centre(lane(page, "09:30"));
    const nine = (await lane(page, "09:00").boundingBox())!;
    const ten = (await lane(page, "10:00").boundingBox())!;
    expect(Math.round(ten.y - nine.y)).toBe(48);
    await drag(page, { x: nine.x + 120, y: nine.y + 3 }, { x: nine.x + 120, y: ten.y + 6 });

    await expect.poll(() => event(page, "New to-do").count()).toBe(1);
    expect(await timeOf(page, "New to-do")).toBe("9:00\u201310:15 · 1h 15m");
    // The new to-do is open and selected.
    await page.locator(".panel-wrap").waitFor();
    await expect.poll(() => event(page, "New to-do").getAttribute("class")).toContain("is-selected");

    // Move it an hour later.
    await centre(event(page, "New to-do"));
    let box = (await event(page, "New to-do").boundingBox())!;
    await dragUntil(page, { x: box.x + box.width / 2, y: box.y + 30 }, "10:00\u201311:15 · 1h 15m");
    await expect.poll(() => timeOf(page, "New to-do")).toBe("10:00\u201311:15 · 1h 15m");

    // Resize it half an hour longer from its end.
    await centre(event(page, "New to-do"));
    box = (await event(page, "New to-do").boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height - 10);
    const resizer = event(page, "New to-do").locator(".fc-event-resizer-end");
    const handle = (await resizer.boundingBox())!;
    await dragUntil(page, { x: handle.x + handle.width / 2, y: handle.y + handle.height / 2 }, "10:00\u201311:45 · 1h 45m");
    await expect.poll(() => timeOf(page, "New to-do")).toBe("10:00\u201311:45 · 1h 45m");

    // Undo puts the resize back, redo the resize again.
    await page.keyboard.press("Escape");
    await page.keyboard.press("Control+z");
    await expect.poll(() => timeOf(page, "New to-do")).toBe("10:00\u201311:15 · 1h 15m");
    await page.keyboard.press("Control+Shift+z");
    await expect.poll(() => timeOf(page, "New to-do")).toBe("10:00\u201311:45 · 1h 45m");

    await page.reload();
    await page.getByTestId("day-calendar").waitFor();
    await expect.poll(() => event(page, "New to-do").count()).toBe(1);
    expect(await timeOf(page, "New to-do")).toBe("10:00\u201311:45 · 1h 45m");
  });

  it("switches modes with Left and Right and opens as a list for any other stored view", async () => {
    const page = await open(context);
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    await page.getByTestId("day-calendar").waitFor();
    expect(await page.evaluate(() => [localStorage.getItem("norla_today_view"), localStorage.getItem("norla_today_sort")])).toEqual(["calendar", "status"]);
    // Shown with the calendar, the page has the now line in view, in the middle where the grid allows.
    await expect
      .poll(async () => {
        const line = await page.locator(".fc-timegrid-now-indicator-line").boundingBox();
        const main = await page.locator("main.page-scroll").evaluate((el) => {
          const r = el.getBoundingClientRect();
          return { top: r.top, bottom: r.bottom, scrollTop: el.scrollTop, max: el.scrollHeight - el.clientHeight };
        });
        if (!line) return "no line";
        const middle = (main.top + main.bottom) / 2;
        const atMiddle = Math.abs(line.y - middle) < 4;
        const clamped = (main.scrollTop === 0 && line.y < middle) || (main.scrollTop >= main.max - 1 && line.y > middle);
        return line.y > main.top && line.y < main.bottom && (atMiddle || clamped) ? "in view" : JSON.stringify({ line: line.y, ...main });
      })
      .toBe("in view");
    await page.keyboard.press("ArrowLeft");
    await expect.poll(() => page.getByTestId("day-calendar").count()).toBe(0);
    await page.evaluate(() => localStorage.setItem("norla_today_view", "grid"));
    await page.reload();
    await page.getByRole("option", { name: "Buy milk" }).waitFor();
    expect(await page.getByTestId("day-calendar").count()).toBe(0);
  });

  it("selects a block on click, opens it on a second click, and offers its menu on a secondary click", async () => {
    const page = await open(context);
    await toCalendar(page);
    await event(page, "Call the bank").scrollIntoViewIfNeeded();
    await event(page, "Call the bank").click();
    await expect.poll(() => event(page, "Call the bank").getAttribute("class")).toContain("is-selected");
    expect(await page.locator(".panel-wrap").count()).toBe(0);
    await event(page, "Call the bank").click();
    await page.locator(".panel-wrap").waitFor();

    await event(page, "Gym").click({ button: "right" });
    const menu = page.getByRole("menu", { name: "Gym" });
    await menu.waitFor();
    await expect.poll(() => event(page, "Gym").getAttribute("class")).toContain("is-selected");
    await menu.getByRole("menuitem", { name: "Complete" }).click();
    await page.getByRole("status").getByText("1 task completed").waitFor();
    // A finished to-do leaves the Today list, and so the grid.
    await expect.poll(() => event(page, "Gym").count()).toBe(0);
  });

  it.each(["dark", "light"] as const)("looks right in the %s theme", async (theme) => {
    const page = await open(context, theme);
    await toCalendar(page);
    await expect.poll(() => page.locator(".fc-timegrid-event").count()).toBe(3);
    await event(page, "Gym").click();
    await lane(page, "12:00").scrollIntoViewIfNeeded();
    await page.locator(".page-scroll").evaluate((el, y) => (el.scrollTop = y), 11.5 * 48);
    await page.waitForTimeout(200);
    await page.screenshot({ path: `${shots}day-calendar-${theme}.png` });
  });
});
