// The planner's pages with 10,000 items in Debian's chromium: how long each
// page takes from its key press until the list has settled, and how long the
// search dialog takes to show results after typing. Figures only.
//
//   npm run build && npm run bench:views     (BENCH_ITEMS, BENCH_RUNS to change the size and rounds)
//
// page: key press → the last DOM change of the page (quiet for 150 ms after).
// search: last keystroke → results shown, less the dialog's 150 ms pause.
// keystroke: key press → next frame while typing in the search field.

import { it } from "vitest";
import { chromium } from "playwright-core";
import { existsSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { serveDist } from "../../tests/e2e/serve";

const N = Number(process.env.BENCH_ITEMS ?? 10_000);
const RUNS = Number(process.env.BENCH_RUNS ?? 5);

function rng(seed: number) {
  return () => {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    return seed / 0x7fffffff;
  };
}

const WORDS = ["plan", "report", "garden", "call", "review", "budget", "trip", "book", "clean", "write", "design", "fix", "order", "paint", "email"];

/** A heavy user's planner spread over every list. */
function plan(n: number) {
  const r = rng(7);
  const pick = <T,>(list: readonly T[]) => list[Math.floor(r() * list.length)];
  const day = (offset: number) => {
    const d = new Date();
    d.setDate(d.getDate() + offset);
    return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
  };
  const at = (i: number) => new Date(Date.now() - (n - i) * 60_000).toISOString();
  const items: Record<string, unknown>[] = [];
  const make = (type: string, props: Record<string, unknown>, extra: Record<string, unknown> = {}) => {
    const i = items.length;
    const item = {
      id: `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`,
      type,
      title: `${pick(WORDS)} ${pick(WORDS)} ${i}`,
      properties: JSON.stringify(props),
      deleted: false,
      deleted_at: null,
      created_by: "user",
      created_at: at(i),
      updated_at: at(i),
      sort_order: r() < 0.7 ? Math.floor(r() * 100_000) : null,
      ...extra,
    };
    items.push(item);
    return item;
  };
  const relations: Record<string, unknown>[] = [];
  const link = (from: { id: unknown }, to: { id: unknown }) =>
    relations.push({ id: `r-${relations.length}`, from_id: from.id, to_id: to.id, rel_type: "parent", created_at: at(0), updated_at: at(0) });
  const goals = Array.from({ length: n / 100 }, () => make("goal", { status: "active" }));
  const projects = Array.from({ length: n / 25 }, (_, i) => make("project", { status: i % 3 ? "in_progress" : "not_started" }));
  projects.forEach((p, i) => link(goals[i % goals.length], p));
  while (items.length < n - n / 100) {
    const k = r();
    let props: Record<string, unknown> = { status: "todo", priority: pick(["none", "none", "high", "urgent"]) };
    let extra: Record<string, unknown> = {};
    if (k < 0.25) props = { ...props };
    else if (k < 0.4) props.schedule = { kind: "dated", date: day(-Math.floor(r() * 5)) };
    else if (k < 0.6) props.schedule = { kind: "dated", date: day(1 + Math.floor(r() * 400)) };
    else if (k < 0.7) props.bucket = "anytime";
    else if (k < 0.9) props = { ...props, status: "done", completed_at: at(items.length) };
    else extra = { deleted: true, deleted_at: at(items.length) };
    const t = make("todo", props, extra);
    if (r() < 0.4) link(pick(projects), t);
  }
  while (items.length < n) make("routine", { trigger: { type: "schedule_based", rrule: "FREQ=DAILY" }, instance_defaults: {}, paused: false, last_generated_at: day(0) });
  const tags = Array.from({ length: 200 }, (_, i) => ({ id: `t-${i}`, name: `tag ${i}`, color: null, created_at: at(0), updated_at: at(0) }));
  const itemTags = items.slice(0, n / 5).map((it, i) => ({ item_id: it.id, tag_id: tags[i % 200].id }));
  return { items, relations, tags, itemTags };
}

const stats = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  return { median: s[Math.floor(s.length / 2)], worst: s[s.length - 1] };
};
const fmt = (xs: number[]) => {
  const { median, worst } = stats(xs);
  return `median ${median.toFixed(1)} ms, worst ${worst.toFixed(1)} ms`;
};

it(`pages and search with ${N} items`, async () => {
  const dist = fileURLToPath(new URL("../../dist", import.meta.url));
  if (!existsSync(`${dist}/index.html`)) throw new Error("build the interface first (npm run build)");
  const { url, server } = await serveDist(dist);
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--headless", "--no-sandbox", "--disable-gpu"] });
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    await context.addInitScript((seed) => {
      if (!sessionStorage.getItem("seeded")) {
        localStorage.setItem("norla_mock_db", seed);
        sessionStorage.setItem("seeded", "1");
      }
    }, JSON.stringify(plan(N)));
    const page = await context.newPage();
    await page.goto(url);
    await page.getByTestId("page-title").waitFor();
    await page.waitForTimeout(3000);

    // Times a key press until the DOM has been quiet for 150 ms.
    const timeKey = (key: string) =>
      page.evaluate(
        (k) =>
          new Promise<number>((resolve) => {
            let last = performance.now();
            const start = last;
            const observer = new MutationObserver(() => (last = performance.now()));
            observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
            const [mods, code] = k.split(":");
            window.dispatchEvent(new KeyboardEvent("keydown", { key: code, code: /^\d$/.test(code) ? "Digit" + code : "", ctrlKey: mods === "ctrl", bubbles: true, cancelable: true }));
            const check = () => {
              if (performance.now() - last >= 150) {
                observer.disconnect();
                resolve(last - start);
              } else setTimeout(check, 20);
            };
            setTimeout(check, 20);
          }),
        key,
      );

    const pages: [string, string][] = [
      ["Inbox", "1"],
      ["Today", "2"],
      ["Upcoming", "3"],
      ["Anytime", "4"],
      ["Projects", "5"],
      ["Goals", "6"],
      ["Routines", "7"],
      ["Completed", "8"],
      ["Archive", "9"],
    ];
    const byPage = new Map<string, number[]>();
    for (let run = 0; run < RUNS; run++) {
      for (const [label, digit] of pages) {
        const ms = await timeKey("ctrl:" + digit);
        byPage.set(label, [...(byPage.get(label) ?? []), ms]);
      }
    }
    const all: number[] = [];
    console.log(`\n${N} items, ${RUNS} rounds over the pages (key press → settled DOM):`);
    for (const [label, xs] of byPage) {
      all.push(...xs);
      console.log(`  ${label.padEnd(10)} ${fmt(xs)}`);
    }
    console.log(`  all pages  ${fmt(all)}`);
    const rows = await page.locator("[role=option]").count();
    console.log(`  rows in the DOM on the last page: ${rows}`);

    // Search: per keystroke, and from the last keystroke to the results.
    const keystrokes: number[] = [];
    const results: number[] = [];
    for (let run = 0; run < RUNS; run++) {
      await page.keyboard.press("Control+k");
      const field = page.getByRole("dialog").getByRole("textbox", { name: "Search" });
      await field.waitFor();
      await page.waitForTimeout(100);
      for (const ch of ["p", "l", "a", "n", " ", String(run)]) {
        keystrokes.push(
          await page.evaluate(
            (c) =>
              new Promise<number>((resolve) => {
                const input = document.querySelector<HTMLInputElement>('[role=dialog] input[aria-label="Search"]');
                if (!input) return resolve(NaN);
                const start = performance.now();
                const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")?.set;
                setter?.call(input, input.value + c);
                input.dispatchEvent(new Event("input", { bubbles: true }));
                requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start), 0));
              }),
            ch,
          ),
        );
      }
      const shown = await page.evaluate(
        () =>
          new Promise<number>((resolve) => {
            const start = performance.now();
            let last = start;
            const list = document.querySelector("[role=dialog]") as HTMLElement;
            const observer = new MutationObserver(() => (last = performance.now()));
            observer.observe(list, { subtree: true, childList: true, characterData: true });
            const check = () => {
              if (performance.now() - last >= 200 && last > start) {
                observer.disconnect();
                resolve(last - start);
              } else if (performance.now() - start > 5000) resolve(NaN);
              else setTimeout(check, 20);
            };
            setTimeout(check, 20);
          }),
      );
      results.push(Math.max(0, shown - 150));
      await page.keyboard.press("Escape");
    }
    console.log(`search, keystroke → next frame: ${fmt(keystrokes)}`);
    console.log(`search, last keystroke → results (less the 150 ms pause): ${fmt(results)}`);
    await context.close();
  } finally {
    await browser.close();
    server.close();
  }
});
