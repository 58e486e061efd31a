// The assistant's chat page in Chromium on the production build, with a fake
// provider on loopback set as the base URL through the test-only setting.

import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { BrowserContext, Page } from "playwright-core";
import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { useBuiltApp } from "./serve";
import { todo } from "./fixtures";
import { FakeProvider, anthropicMessage, anthropicTurn, openAiMessage, openAiTurn, resplit } from "../fakes/providers";

const built = useBuiltApp();
const shots = fileURLToPath(new URL("../../../build/screenshots/", import.meta.url));
mkdirSync(shots, { recursive: true });

const fake = new FakeProvider();
beforeAll(async () => {
  await fake.start();
});
afterAll(async () => {
  await fake.stop();
});

const PLAN = { items: [todo("t-old", "Old plan")], relations: [], tags: [], itemTags: [] };

/** The planner with a key and the fake provider set, opened on the chat page. */
async function chatPage(context: BrowserContext): Promise<Page> {
  await context.addInitScript(
    ([plan, base]) => {
      if (sessionStorage.getItem("seeded")) return;
      localStorage.setItem("norla_mock_db", JSON.stringify(plan));
      localStorage.setItem(
        "norla-settings",
        JSON.stringify({ state: { aiProvider: "anthropic", apiKeys: { anthropic: "sk-ant-e2e", openai: "" }, theme: "dark" }, version: 2 }),
      );
      localStorage.setItem("norla_test_ai_base_url", base);
      sessionStorage.setItem("seeded", "1");
    },
    [PLAN, fake.url] as const,
  );
  const page = await context.newPage();
  await page.goto(built.url());
  await page.getByTestId("page-title").waitFor();
  await page.keyboard.press("Control+0");
  await composer(page).waitFor();
  return page;
}

const composer = (page: Page) => page.getByRole("textbox", { name: "Message" });
const thread = (page: Page) => page.locator(".chat-thread");

/** Reloads, goes back to the chat page and opens the chat history. */
async function reopen(page: Page) {
  await page.reload();
  await page.getByTestId("page-title").waitFor();
  await page.keyboard.press("Control+0");
  await composer(page).waitFor();
  await page.getByTitle("Chat history").click();
}

async function say(page: Page, text: string) {
  await composer(page).fill(text);
  await page.keyboard.press("Enter");
}

describe("the chat page in a browser", () => {
  let context: BrowserContext;
  beforeEach(async () => {
    fake.reset();
    context = await built.browser().newContext({ viewport: { width: 1100, height: 760 } });
  });
  afterEach(async () => {
    await context.close();
    expect(fake.pending).toBe(0);
  });

  it("a turn that makes a project with two to-dos shows grouped rows and the summary; the items are in the planner", async () => {
    const page = await chatPage(context);
    fake.script(
      anthropicTurn([
        { type: "text", text: "Setting up the project." },
        { type: "tool_use", id: "toolu_p", name: "create_item", input: { item_type: "project", title: "Move house", properties: { status: "in_progress" } } },
      ]),
      (request) => {
        const project = JSON.parse(FakeProvider.toolResults(request).get("toolu_p") ?? "{}").id;
        return anthropicTurn([
          { type: "tool_use", id: "toolu_a", name: "create_item", input: { item_type: "todo", title: "Pack boxes", parent_id: project } },
          { type: "tool_use", id: "toolu_b", name: "create_item", input: { item_type: "todo", title: "Book a van", parent_id: project } },
        ]);
      },
      anthropicTurn([]),
      anthropicMessage("Moving Plans"),
    );
    await say(page, "Plan my move: a project with two to-dos");
    await thread(page).getByText("Done: created 1 project and 2 todos.").waitFor();
    await thread(page).getByText("Created project Move house").waitFor();
    const group = thread(page).getByRole("button", { name: "Created 2 todos" });
    await group.waitFor();
    await group.click();
    await thread(page).getByText("Created todo Pack boxes").waitFor();
    await thread(page).getByText("Created todo Book a van").waitFor();
    await page.getByRole("button", { name: "Moving Plans" }).waitFor();
    await page.screenshot({ path: shots + "chat-turn.png" });

    await page.keyboard.press("Control+5");
    await page.getByRole("option", { name: "Move house", exact: true }).waitFor();
    // The request carried the key to the provider only, and the system prompt.
    const [first] = fake.turns();
    expect(first.headers["x-api-key"]).toBe("sk-ant-e2e");
    expect(first.body.system).toMatch(/^You are Norla AI assistant\./);
  });

  it("a delete shows the deletion card and changes nothing when kept", async () => {
    const page = await chatPage(context);
    fake.script(
      anthropicTurn([
        { type: "text", text: "I will delete Old plan." },
        { type: "tool_use", id: "toolu_d", name: "delete_item", input: { id: "t-old" } },
      ]),
      anthropicTurn([{ type: "text", text: "Okay, I kept it." }]),
      anthropicMessage("Cleanup"),
    );
    await say(page, "delete my old plan");
    const card = page.getByRole("group", { name: "Delete 1 item?" });
    await card.waitFor();
    await card.getByRole("listitem", { name: "Old plan" }).waitFor();
    await page.screenshot({ path: shots + "chat-deletion-card.png" });
    expect(fake.turns()).toHaveLength(1);
    await card.getByRole("button", { name: "Keep it" }).click();
    await thread(page).getByText("Skipped deleting Old plan").waitFor();
    await thread(page).getByText("Okay, I kept it.").waitFor();
    const declined = FakeProvider.toolResults(fake.turns()[1]).get("toolu_d");
    expect(JSON.parse(declined ?? "{}").error).toMatch(/^User declined/);
    await page.keyboard.press("Control+1");
    await page.getByRole("option", { name: "Old plan", exact: true }).waitFor();
  });

  it("Stop mid-stream keeps the text so far and stores it", async () => {
    const page = await chatPage(context);
    const turn = anthropicTurn([{ type: "text", text: "x", pieces: ["Once upon a time", " there was more"] }]);
    const cut = turn.frames!.findIndex((f) => f.includes("there was more"));
    fake.script({ frames: turn.frames!.slice(0, cut), end: "hold" }, anthropicMessage("Story Time"));
    await say(page, "tell me a story");
    await thread(page).getByText("Once upon a time").waitFor();
    await page.getByRole("button", { name: "Stop" }).click();
    await page.getByRole("button", { name: "Send" }).waitFor();
    await page.getByRole("button", { name: "Story Time" }).waitFor();
    await reopen(page);
    await page.getByRole("option", { name: "Story Time" }).click();
    await thread(page).getByText("Once upon a time").waitFor();
    expect(await thread(page).getByText("there was more").count()).toBe(0);
  });

  it("the chat is stored, titled, listed and reopened after a reload; the reply's HTML and scripts stay inert", async () => {
    const page = await chatPage(context);
    const reply =
      "Here is **the plan** <b>raw</b> <img src=x onerror=\"window.__pwned=1\"><script>window.__pwned=2</script> [run](javascript:window.__pwned=3) [docs](https://example.invalid/doc)";
    fake.script(anthropicTurn([{ type: "text", text: reply }]), anthropicMessage('"Weekly Plan."\nextra'));
    await page.getByRole("button", { name: "Plan my day tomorrow" }).click();
    expect(await composer(page).inputValue()).toBe("Plan my day tomorrow");
    await page.keyboard.press("Enter");
    await thread(page).locator("strong", { hasText: "the plan" }).waitFor();
    await page.getByRole("button", { name: "Weekly Plan" }).waitFor();
    // A javascript: link is not a link at all.
    expect(await thread(page).getByRole("link", { name: "run" }).count()).toBe(0);
    await thread(page).getByText("run", { exact: true }).click();
    expect(await page.evaluate(() => (window as { __pwned?: number }).__pwned)).toBeUndefined();
    expect(await thread(page).locator("img, script, b").count()).toBe(0);
    expect(await thread(page).getByRole("link", { name: "docs" }).getAttribute("href")).toBe("https://example.invalid/doc");

    await reopen(page);
    const list = page.getByRole("listbox", { name: "Chat history" });
    await list.getByRole("group", { name: "Today" }).getByRole("option", { name: "Weekly Plan" }).click();
    await thread(page).getByText("Plan my day tomorrow").waitFor();
    await thread(page).locator("strong", { hasText: "the plan" }).waitFor();
    await page.getByRole("button", { name: "Weekly Plan" }).waitFor();
  });

  it("OpenAI chosen in the settings answers the next turn, with the key reminder when its key is missing", async () => {
    const page = await chatPage(context);
    // The composer takes the focus when the page opens; page keys wait until it is left.
    await expect.poll(() => composer(page).evaluate((el) => el === document.activeElement)).toBe(true);
    await composer(page).blur();
    await page.keyboard.press("Control+,");
    await page.getByRole("radiogroup", { name: "AI Provider" }).getByRole("radio", { name: "OpenAI" }).click();
    await page.getByText("Used for OpenAI agent runs and chat titles.").waitFor();
    await page.keyboard.press("Control+0");
    await page.getByText("Set your OpenAI API key in Settings to use the AI assistant.").waitFor();
    await say(page, "hello");
    await thread(page).getByText("Please set your OpenAI API key in Settings to use the AI assistant.").waitFor();
    expect(fake.requests).toHaveLength(0);

    // Page keys do not act while the composer holds the focus.
    await composer(page).blur();
    await page.keyboard.press("Control+,");
    await page.getByLabel("API Key").fill("sk-e2e");
    await page.getByLabel("API Key").blur();
    await page.keyboard.press("Control+0");
    fake.script({ frames: resplit(openAiTurn({ text: ["Hi ", "from ", "OpenAI."] }).frames!, 5) }, openAiMessage("Greeting"));
    await page.getByRole("button", { name: "New chat", exact: true }).last().click();
    await say(page, "hello again");
    await thread(page).getByText("Hi from OpenAI.").waitFor();
    expect(fake.turns("/v1/chat/completions")[0].headers.authorization).toBe("Bearer sk-e2e");
  });
});
