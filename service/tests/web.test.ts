// The web planner: the interface's build served with a strict policy, its
// own addresses answered with index.html, API paths never mistaken for pages,
// nothing outside the build folder reachable; and the real build loading in
// Debian's Chromium under that policy.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { WEB_CSP } from "../src/http/web";
import { startNode, testStore } from "./support/service";
import type { Node, TestStore } from "./support/service";

describe("web planner files", () => {
  let store: TestStore;
  let node: Node;
  const root = mkdtempSync(join(tmpdir(), "norla-web-"));
  writeFileSync(join(root, "index.html"), "<!doctype html><title>Norla</title>");
  mkdirSync(join(root, "assets"));
  writeFileSync(join(root, "assets", "app-1234.js"), "console.log(1)");
  // A file beside the build folder, which no address may reach.
  writeFileSync(join(root, "..", `${root.split("/").pop()}-secret.txt`), "not for the web");

  beforeAll(async () => {
    store = await testStore("sqlite");
    node = await startNode(await store.open(), store.dataDir, { webRoot: root });
  });
  afterAll(async () => {
    await node?.stop();
    await store?.drop();
    rmSync(root, { recursive: true, force: true });
    rmSync(`${root}-secret.txt`, { force: true });
  });

  it.each([
    ["/", 200, "text/html; charset=utf-8", "<title>Norla</title>"],
    ["/today", 200, "text/html; charset=utf-8", "<title>Norla</title>"],
    ["/assets/app-1234.js", 200, "text/javascript; charset=utf-8", "console.log(1)"],
    ["/assets/missing.js", 404, "application/json; charset=utf-8", "no such file"],
    [`/..%2F${root.split("/").pop()}-secret.txt`, 404, "application/json; charset=utf-8", "no such file"],
    ["/sync/unknown", 404, "application/json; charset=utf-8", "no such route"],
    ["/me/elsewhere", 404, "application/json; charset=utf-8", "no such route"],
    ["/%E0%A4%A", 400, "application/json; charset=utf-8", "the address is not valid"],
  ])("answers GET %s", async (path, status, type, body) => {
    const res = await fetch(node.url + path);
    expect(res.status).toBe(status);
    expect(res.headers.get("content-type")).toBe(type);
    expect(await res.text()).toContain(body);
    if (status === 200) {
      expect(res.headers.get("content-security-policy")).toBe(WEB_CSP);
      expect(res.headers.get("x-content-type-options")).toBe("nosniff");
      expect(res.headers.get("cache-control")).toBe(path.startsWith("/assets/") ? "public, max-age=31536000, immutable" : "no-cache");
    }
  });
});

const dist = fileURLToPath(new URL("../../interface/dist", import.meta.url));

describe.skipIf(!existsSync(join(dist, "index.html")))("the interface's build in Chromium", () => {
  let store: TestStore;
  let node: Node;

  beforeAll(async () => {
    store = await testStore("sqlite");
    node = await startNode(await store.open(), store.dataDir, { webRoot: dist });
  });
  afterAll(async () => {
    await node?.stop();
    await store?.drop();
  });

  it("loads and draws the planner with no script or style refused by the policy", async () => {
    const browser = await chromium.launch({
      executablePath: "/usr/bin/chromium",
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    });
    try {
      const page = await browser.newPage();
      const refused: string[] = [];
      await page.exposeFunction("reportRefusal", (text: string) => refused.push(text));
      await page.addInitScript(() => {
        document.addEventListener("securitypolicyviolation", (e) => {
          (window as unknown as { reportRefusal(t: string): void }).reportRefusal(`${e.effectiveDirective} ${e.blockedURI}`);
        });
      });
      const errors: string[] = [];
      page.on("pageerror", (error) => errors.push(error.message));
      await page.goto(node.url + "/", { waitUntil: "load" });
      await page.waitForFunction(() => (document.getElementById("root")?.childElementCount ?? 0) > 0, undefined, { timeout: 20_000 });
      expect(errors).toEqual([]);
      // Only calls to outside hosts may be refused (the planner's default service address is not this one).
      expect(refused.filter((r) => !r.startsWith("connect-src https:"))).toEqual([]);
    } finally {
      await browser.close();
    }
  });
});
