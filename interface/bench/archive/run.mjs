#!/usr/bin/env node
// Export and re-import of a 50,000-item planner in Debian's Chromium: builds
// the bench page, serves it on 127.0.0.1 and prints time and JS heap per run.
// Figures only; nothing passes or fails.
//
//   npm run bench:archive -- [--items 50000] [--runs 3]
//
// export: export_data, six CSV texts, zip at level 6 (what Export does before saving).
// import: parseImportFile on the archive file, then import_data "replace".
// heap: usedJSHeapSize sampled whenever the work yields, so a peak inside one
//   long synchronous step shows only as far as it is still held at its end.

import { execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { existsSync, readFileSync, statSync } from "node:fs";
import { extname, join, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const iface = resolve(here, "../..");
const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf("--" + name);
  return i >= 0 ? args[i + 1] : fallback;
};
const items = Number(opt("items", "50000"));
const runs = Number(opt("runs", "3"));

execFileSync("npx", ["vite", "build", "-c", join(here, "vite.config.ts")], { cwd: iface, stdio: "inherit" });
const dist = join(here, "dist");
const types = { ".html": "text/html", ".js": "text/javascript" };
const server = createServer((req, res) => {
  const path = new URL(req.url ?? "/", "http://x").pathname;
  const file = join(dist, path === "/" ? "index.html" : path);
  if (!file.startsWith(dist) || !existsSync(file) || statSync(file).isDirectory()) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" });
  res.end(readFileSync(file));
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const url = `http://127.0.0.1:${server.address().port}/`;

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--enable-precise-memory-info", "--js-flags=--expose-gc"],
});
try {
  for (let run = 1; run <= runs; run++) {
    // A fresh page per run, so one run's garbage does not weigh on the next.
    const page = await browser.newPage();
    await page.goto(url);
    await page.waitForFunction(() => typeof window.runBench === "function");
    const f = await page.evaluate((n) => window.runBench(n), items);
    console.log(
      `run ${run}: ${f.items} items, archive ${(f.archiveBytes / 1e6).toFixed(1)} MB | export ${f.exportMs} ms | ` +
        `import ${f.importMs} ms (read ${f.parseMs} ms) | JS heap base ${f.heapBaseMB} MB, ` +
        `peak seen export ${f.exportHeapPeakMB} MB, import ${f.importHeapPeakMB} MB`,
    );
    await page.close();
  }
} finally {
  await browser.close();
  server.close();
}
