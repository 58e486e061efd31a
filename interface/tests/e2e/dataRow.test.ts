import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { BrowserContext, Page } from "playwright-core";
import { strFromU8, unzipSync } from "fflate";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { useBuiltApp } from "./serve";

const built = useBuiltApp();

const ENTRY_ORDER = ["items.csv", "tags.csv", "item_tags.csv", "relations.csv", "chats.csv", "chat_messages.csv", "manifest.json"];
const ITEMS_HEADER = '"id","type","title","properties","deleted","deleted_at","created_by","created_at","updated_at","sort_order"\n';

function itemsCsv(count: number, title = (i: number) => `Imported ${i}`): Buffer {
  let text = ITEMS_HEADER;
  for (let i = 0; i < count; i++) {
    const id = `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`;
    text += `"${id}","todo","${title(i)}","{""status"":""todo"",""priority"":""none""}","0","","user","2024-01-01T00:00:00.000Z","2024-01-01T00:00:00.000Z",""\n`;
  }
  return Buffer.from(text);
}

type Options = { demo?: boolean; picker?: "none" | "abort" | "capture"; locale?: string };

async function openSettings(context: BrowserContext, { demo = false, picker = "none" }: Options = {}): Promise<Page> {
  const page = await context.newPage();
  await page.addInitScript(
    ({ demo, picker }) => {
      if (demo) localStorage.setItem("norla_demo", "on");
      const w = window as unknown as Record<string, unknown>;
      if (picker === "none") {
        Object.defineProperty(window, "showDirectoryPicker", { value: undefined, configurable: true });
      } else if (picker === "abort") {
        w.showDirectoryPicker = async () => {
          throw new DOMException("The user aborted a request.", "AbortError");
        };
      } else {
        w.savedArchives = [] as { name: string; bytes: number[] }[];
        w.showDirectoryPicker = async () => ({
          getFileHandle: async (name: string) => ({
            createWritable: async () => ({
              write: async (data: Blob) => {
                (w.savedArchives as { name: string; bytes: number[] }[]).push({ name, bytes: Array.from(new Uint8Array(await data.arrayBuffer())) });
              },
              close: async () => {},
            }),
          }),
        });
      }
    },
    { demo, picker },
  );
  await page.goto(built.url());
  await page.locator('[data-page="settings"]').click();
  await dataRow(page).waitFor();
  return page;
}

const dataRow = (page: Page) => page.getByRole("region", { name: "Data" });
/** The row's own buttons, Export and Import. */
const button = (page: Page, name: string) => dataRow(page).locator(".data-row-buttons").getByRole("button", { name, exact: true });
/** A button of the open panel (preview, confirmation, report, error). */
const panelButton = (page: Page, name: string) => dataRow(page).locator(".data-panel").getByRole("button", { name, exact: true });

async function pick(page: Page, file: { name: string; mimeType: string; buffer: Buffer } | string) {
  await dataRow(page).getByTestId("data-import-file").setInputFiles(file);
}

/** The figures of the preview or report panel as label → shown text. */
async function figures(page: Page): Promise<Record<string, string>> {
  return dataRow(page)
    .locator(".data-counts > div")
    .evaluateAll((rows) => Object.fromEntries(rows.map((r) => [r.querySelector("dt")!.textContent!, r.querySelector("dd")!.textContent!])));
}

describe("the Data row in a browser", () => {
  let context: BrowserContext;
  beforeEach(async () => {
    context = await built.browser().newContext({ acceptDownloads: true, locale: "en-US" });
  });
  afterEach(async () => {
    await context.close();
  });

  it("exports as a download that re-imports by ID with its counts in the preview", async () => {
    const page = await openSettings(context, { demo: true });
    expect(await dataRow(page).getByText("Back up or restore your workspace as a .zip archive.").isVisible()).toBe(true);

    const download = page.waitForEvent("download");
    await button(page, "Export").click();
    const file = await download;
    expect(file.suggestedFilename()).toMatch(/^norla-export-\d{4}-\d{2}-\d{2}\.zip$/);
    // The download's own path has no extension; keep it under its offered name.
    const dir = await mkdtemp(join(tmpdir(), "norla-export-"));
    const path = join(dir, file.suggestedFilename());
    await file.saveAs(path);
    const zip = unzipSync(new Uint8Array(await readFile(path)));
    expect(Object.keys(zip)).toEqual(ENTRY_ORDER);
    const manifest = JSON.parse(strFromU8(zip["manifest.json"]));
    expect(manifest.counts.items).toBeGreaterThan(0);
    await expect.poll(() => button(page, "Export").isEnabled()).toBe(true);

    await pick(page, path);
    await dataRow(page).getByText("Ready to import").waitFor();
    expect(await figures(page)).toEqual({
      Items: manifest.counts.items.toLocaleString("en-US"),
      Tags: manifest.counts.tags.toLocaleString("en-US"),
      "Item tags": manifest.counts.item_tags.toLocaleString("en-US"),
      Relations: manifest.counts.relations.toLocaleString("en-US"),
      Chats: manifest.counts.chats.toLocaleString("en-US"),
      Messages: manifest.counts.chat_messages.toLocaleString("en-US"),
    });
    expect(await dataRow(page).getByRole("radio", { name: /^Merge/ }).isChecked()).toBe(true);
    await dataRow(page).getByRole("radio", { name: /^Upsert by ID/ }).check();
    await panelButton(page, "Import").click();
    await dataRow(page).getByText("Import complete (upsert)").waitFor();
    const report = await figures(page);
    expect(report.Errors).toBe("0");
    expect(Number(report.Updated)).toBeGreaterThanOrEqual(manifest.counts.items);
    await panelButton(page, "Done").click();
    expect(await dataRow(page).getByText("Import complete (upsert)").count()).toBe(0);
    await rm(dir, { recursive: true });
  });

  it("imports one table's CSV file in merge mode", async () => {
    const page = await openSettings(context);
    await pick(page, { name: "items.csv", mimeType: "text/csv", buffer: itemsCsv(3) });
    await dataRow(page).getByText("Ready to import").waitFor();
    expect(await figures(page)).toEqual({ Items: "3", Tags: "0", "Item tags": "0", Relations: "0", Chats: "0", Messages: "0" });
    expect(await dataRow(page).locator(".data-warnings").count()).toBe(0);
    await panelButton(page, "Import").click();
    await dataRow(page).getByText("Import complete (merge)").waitFor();
    expect(await figures(page)).toMatchObject({ Created: "3", Updated: "0", Errors: "0" });
  });

  it("passes replace through its confirmation with the locale's count", async () => {
    const page = await openSettings(context);
    await pick(page, { name: "items.csv", mimeType: "text/csv", buffer: itemsCsv(1234) });
    await dataRow(page).getByText("Ready to import").waitFor();
    await dataRow(page).getByRole("radio", { name: /^Replace/ }).check();
    expect(await panelButton(page, "Import").count()).toBe(0);
    await panelButton(page, "Continue…").click();
    await dataRow(page).getByText("Replace all data?").waitFor();
    expect(await dataRow(page).getByRole("alertdialog").textContent()).toContain(
      "Every item, tag, relation, chat, and message in your database will be permanently deleted and replaced with the 1,234 rows from this archive. This cannot be undone.",
    );
    await panelButton(page, "Cancel").click();
    await dataRow(page).getByText("Ready to import").waitFor();
    // The choice of mode is kept.
    expect(await dataRow(page).getByRole("radio", { name: /^Replace/ }).isChecked()).toBe(true);
    await panelButton(page, "Continue…").click();
    await panelButton(page, "Yes, delete everything and import").click();
    await dataRow(page).getByText("Import complete (replace)").waitFor();
    expect(await figures(page)).toMatchObject({ Created: "1,234", Errors: "0" });
  });

  it("formats the replace count in the page's locale", async () => {
    const german = await built.browser().newContext({ locale: "de-DE" });
    const page = await openSettings(german);
    await pick(page, { name: "items.csv", mimeType: "text/csv", buffer: itemsCsv(1234) });
    await dataRow(page).getByRole("radio", { name: /^Replace/ }).check();
    await panelButton(page, "Continue…").click();
    expect(await dataRow(page).getByRole("alertdialog").textContent()).toContain("replaced with the 1.234 rows");
    await german.close();
  });

  it("shows a refused file's message and lets the same file be picked again", async () => {
    const page = await openSettings(context);
    const notes = { name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("hello") };
    for (let round = 0; round < 2; round++) {
      await pick(page, notes);
      await dataRow(page).getByText("Operation failed").waitFor();
      expect(await dataRow(page).getByRole("alert").textContent()).toContain("Unsupported file type. Pick a .zip archive or a single .csv file.");
      await panelButton(page, "Dismiss").click();
      expect(await dataRow(page).getByText("Operation failed").count()).toBe(0);
    }
  });

  it("writes into a picked directory, and a cancelled pick returns quietly", async () => {
    const page = await openSettings(context, { picker: "capture" });
    await button(page, "Export").click();
    await expect.poll(() => page.evaluate(() => (window as unknown as { savedArchives: unknown[] }).savedArchives.length)).toBe(1);
    const saved = await page.evaluate(() => (window as unknown as { savedArchives: { name: string; bytes: number[] }[] }).savedArchives[0]);
    expect(saved.name).toMatch(/^norla-export-\d{4}-\d{2}-\d{2}\.zip$/);
    expect(Object.keys(unzipSync(new Uint8Array(saved.bytes)))).toEqual(ENTRY_ORDER);

    const other = await built.browser().newContext();
    const quiet = await openSettings(other, { picker: "abort" });
    await button(quiet, "Export").click();
    await expect.poll(() => button(quiet, "Export").isEnabled()).toBe(true);
    expect(await dataRow(quiet).getByText("Operation failed").count()).toBe(0);
    await other.close();
  });
});
