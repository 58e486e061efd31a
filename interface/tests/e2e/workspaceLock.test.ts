import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { BrowserContext, Page } from "playwright-core";
import { useBuiltApp } from "./serve";
import { chunkOf, decodeChunk, emptyDecoded, encodeChunk } from "../../src/store/chunks";
import type { TableName } from "../../src/store/types";

const built = useBuiltApp();

const blocked = (page: Page) => page.getByText("Norla is open in another tab");
const app = (page: Page) => page.getByTestId("page-title");

/** Rows of one table as stored (in chunk records), read straight from the page's IndexedDB. */
async function storedRows(page: Page, table: TableName | "meta"): Promise<unknown[]> {
  const records = await storedRecords(page, table);
  if (table === "meta") return records;
  const decoded = emptyDecoded();
  for (const record of records) decodeChunk(table, record, decoded);
  return decoded.rows;
}

function storedRecords(page: Page, table: string): Promise<unknown[]> {
  return page.evaluate(
    (name) =>
      new Promise<unknown[]>((resolve, reject) => {
        const req = indexedDB.open("norla");
        req.onerror = () => reject(req.error);
        req.onsuccess = () => {
          const db = req.result;
          const get = db.transaction(name, "readonly").objectStore(name).getAll();
          get.onsuccess = () => {
            db.close();
            resolve(get.result as unknown[]);
          };
          get.onerror = () => reject(get.error);
        };
      }),
    table,
  );
}

describe("workspace lock in a real browser", () => {
  // Each test gets its own profile, so no lock or data leaks from one to the next.
  let context: BrowserContext;
  beforeEach(async () => {
    context = await built.browser().newContext();
  });
  afterEach(async () => {
    await context.close();
  });

  it("a second tab is blocked until it takes over; the first tab is then blocked", async () => {
    const first = await context.newPage();
    await first.goto(built.url());
    await app(first).waitFor();

    const second = await context.newPage();
    await second.goto(built.url());
    await blocked(second).waitFor();
    expect(await second.getByText("Only one tab can edit your workspace at a time. Close the other tab, or take over here.").isVisible()).toBe(true);
    expect(await app(second).count()).toBe(0);

    await second.getByRole("button", { name: "Use here" }).click();
    await app(second).waitFor();
    await blocked(first).waitFor();
    expect(await app(first).count()).toBe(0);
    await first.close();
    await second.close();
  });

  it("demo mode leaves the stored workspace untouched", async () => {
    const page = await context.newPage();
    await page.goto(built.url());
    await app(page).waitFor();
    await page.waitForFunction(() => indexedDB.databases().then((d) => d.some((x) => x.name === "norla")));
    const meta = await storedRows(page, "meta");
    expect(meta).toHaveLength(1);
    // A row of the user's own, written as the store would have written it.
    const at = new Date().toISOString();
    const mine = { id: "mine", type: "todo", title: "My own", properties: "{}", deleted: false, deleted_at: null, created_by: "user", created_at: at, updated_at: at, sort_order: null };
    const record = encodeChunk("items", new Map([["mine", { o: 0, row: mine, mo: -1 }]]));
    await page.evaluate(
      ({ record, chunk }) =>
        new Promise<void>((resolve, reject) => {
          const req = indexedDB.open("norla");
          req.onsuccess = () => {
            const db = req.result;
            const tx = db.transaction("items", "readwrite");
            tx.objectStore("items").put(record, chunk);
            tx.oncomplete = () => {
              db.close();
              resolve();
            };
            tx.onerror = () => reject(tx.error);
          };
        }),
      { record, chunk: chunkOf("mine") },
    );

    // Entering demo mode seeds the sample workspace with a wipe: on the real database that would purge "mine".
    await page.evaluate(() => localStorage.setItem("norla_demo", "on"));
    await page.reload();
    await app(page).waitFor();
    await page.waitForTimeout(500);
    expect((await storedRows(page, "items")).map((r) => (r as { id: string }).id)).toEqual(["mine"]);
    expect(await storedRows(page, "meta")).toEqual(meta);

    await page.evaluate(() => localStorage.removeItem("norla_demo"));
    await page.reload();
    await app(page).waitFor();
    expect((await storedRows(page, "items")).map((r) => (r as { id: string }).id)).toEqual(["mine"]);
    await page.close();
  });
});
