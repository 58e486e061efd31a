// A scripted drag over a page of 2,000 rows in Debian's chromium: the work of
// each frame while a row is picked up, moved down the list, held at the
// bottom edge while the list scrolls itself, and dropped. Figures only.
//
//   npm run build && npx vitest run -c vitest.bench-views.config.ts bench/views/drag.browser.ts
//
// frame work: from the frame's first pointer event (or its start) until it has
// been drawn. gap: the time between frames as the page sees it.

import { it } from "vitest";
import { chromium } from "playwright-core";
import { existsSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { serveDist } from "../../tests/e2e/serve";

const N = Number(process.env.BENCH_ROWS ?? 2_000);
const RUNS = Number(process.env.BENCH_RUNS ?? 3);

function plan(n: number) {
  const at = "2024-01-01T00:00:00.000Z";
  const items = Array.from({ length: n }, (_, i) => ({
    id: `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`,
    type: "todo",
    title: `Inbox row ${i} with a title of ordinary length`,
    properties: JSON.stringify({ status: "todo", priority: i % 7 === 0 ? "high" : "none" }),
    deleted: false,
    deleted_at: null,
    created_by: "user",
    created_at: at,
    updated_at: at,
    sort_order: (i + 1) * 1000,
  }));
  return { items, relations: [], tags: [], itemTags: [] };
}

const stats = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  return { median: s[Math.floor(s.length / 2)], p95: s[Math.floor(s.length * 0.95)], worst: s[s.length - 1] };
};

it(`a drag over ${N} rows`, async () => {
  const dist = fileURLToPath(new URL("../../dist", import.meta.url));
  if (!existsSync(`${dist}/index.html`)) throw new Error("build the interface first (npm run build)");
  const { url, server } = await serveDist(dist);
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu"],
  });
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
    await page.keyboard.press("Control+1");
    await page.getByRole("option").first().waitFor();
    await page.waitForTimeout(1500);
    console.log(`\n${N} rows on the Inbox; rows in the DOM: ${await page.getByRole("option").count()}`);

    const all: number[] = [];
    const allGaps: number[] = [];
    for (let run = 0; run < RUNS; run++) {
      await page.locator(".page-scroll").evaluate((el) => (el.scrollTop = 0));
      await page.waitForTimeout(300);
      await page.evaluate(() => {
        // Per frame: from the first input of the frame (or the frame's start) until the frame has
        // been drawn, seen by a message posted from the frame's callback; and the gap between frames.
        const w = window as unknown as { __work: number[]; __gaps: number[]; __stop: boolean; __drop: boolean; __dropWork: number[] };
        w.__work = [];
        w.__dropWork = [];
        w.__drop = false;
        w.__gaps = [];
        w.__stop = false;
        let firstInput: number | null = null;
        const onInput = () => {
          if (firstInput === null) firstInput = performance.now();
        };
        window.addEventListener("pointermove", onInput, { capture: true, passive: true });
        const channel = new MessageChannel();
        let frameStart = 0;
        channel.port1.onmessage = () => {
          const end = performance.now();
          (w.__drop ? w.__dropWork : w.__work).push(end - Math.min(frameStart, firstInput ?? frameStart));
          firstInput = null;
        };
        let last = performance.now();
        const tick = (t: number) => {
          if (!w.__drop) w.__gaps.push(t - last);
          last = t;
          frameStart = performance.now();
          channel.port2.postMessage(0);
          if (!w.__stop) requestAnimationFrame(tick);
          else window.removeEventListener("pointermove", onInput, { capture: true });
        };
        requestAnimationFrame((t) => {
          last = t;
          requestAnimationFrame(tick);
        });
      });
      const source = (await page.getByRole("option").nth(2).boundingBox())!;
      const x = source.x + 80;
      let y = source.y + source.height / 2;
      await page.mouse.move(x, y);
      await page.mouse.down();
      // Down the list in small steps, as a hand moves.
      for (let i = 0; i < 120; i++) {
        y += 4;
        await page.mouse.move(x + (i % 5), y);
      }
      // Held near the bottom edge: the list scrolls itself and new rows come and go under the pointer.
      await page.mouse.move(x, 770);
      for (let i = 0; i < 60; i++) {
        await page.mouse.move(x + (i % 3), 770 + (i % 2));
        await page.waitForTimeout(16);
      }
      await page.mouse.move(x, 400);
      await page.waitForTimeout(100);
      // The drop itself writes 2,000 positions and reloads the list: counted apart.
      await page.evaluate(() => ((window as unknown as { __drop: boolean }).__drop = true));
      await page.mouse.up();
      await page.waitForTimeout(300);
      const { work, gaps, drop } = await page.evaluate(() => {
        const w = window as unknown as { __work: number[]; __gaps: number[]; __stop: boolean; __dropWork: number[] };
        w.__stop = true;
        return { work: w.__work.slice(1), gaps: w.__gaps.slice(1), drop: w.__dropWork };
      });
      const a = stats(work);
      const b = stats(gaps);
      console.log(
        `  run ${run + 1}: ${work.length} frames; frame work median ${a.median.toFixed(1)} ms, p95 ${a.p95.toFixed(1)} ms, worst ${a.worst.toFixed(1)} ms;` +
          ` gap between frames median ${b.median.toFixed(1)} ms, worst ${b.worst.toFixed(1)} ms; the drop's longest frame ${Math.max(...drop).toFixed(1)} ms`,
      );
      all.push(...work);
      allGaps.push(...gaps);
    }
    const a = stats(all);
    const b = stats(allGaps);
    console.log(`  all runs: frame work median ${a.median.toFixed(1)} ms, p95 ${a.p95.toFixed(1)} ms, worst ${a.worst.toFixed(1)} ms; gap median ${b.median.toFixed(1)} ms, worst ${b.worst.toFixed(1)} ms`);
    await context.close();
  } finally {
    await browser.close();
    server.close();
  }
});
