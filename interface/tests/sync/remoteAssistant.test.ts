// The assistant's remote mode end to end: the built service started as its
// own process, configured through its environment with a provider key and a
// fake provider on loopback; two devices of one person signed in through
// the local account page, each with the real account layer, sync engine and
// store. A turn sent from one device through `sendToAssistant` streams into
// the chat, its to-do reaches the other device by sync, and a delete waits
// for the person's answer through the run's confirm address.

import { spawn } from "node:child_process";
import type { ChildProcess } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { LocalStore } from "../../src/store/localStore";
import { MemoryPersistence } from "../../src/store/persistence";
import { ApiClient } from "../../src/sync/api";
import { SyncEngine } from "../../src/sync/engine";
import { TOKEN_KEY, createAccountLayer } from "../../src/sync/accountLayer";
import type { AccountLayer, KeyValue } from "../../src/sync/accountLayer";
import { codeFromDeepLink } from "../../src/sync/deepLink";
import { assistantMode, generateChatTitle, sendToAssistant, setRemoteAssistant } from "../../src/agent/assistant/assistant";
import type { ProviderSettings } from "../../src/agent/assistant/types";
import { FakeProvider, anthropicMessage, anthropicTurn } from "../fakes/providers";
import { Wire, until } from "./support";

const SERVICE = fileURLToPath(new URL("../../../service", import.meta.url));
const KEY = "sk-ant-operator-5f1e2d3c4b5a69788796";

class Memory implements KeyValue {
  map = new Map<string, string>();
  getItem = (k: string) => this.map.get(k) ?? null;
  setItem = (k: string, v: string) => void this.map.set(k, v);
  removeItem = (k: string) => void this.map.delete(k);
}

interface Device {
  layer: AccountLayer;
  store: LocalStore;
  engine: SyncEngine;
  api: ApiClient;
  wire: Wire;
}

const fake = new FakeProvider();
const dataDir = mkdtempSync(join(tmpdir(), "norla-remote-ai-"));
let child: ChildProcess;
let output = "";
let base = "";
const devices: Device[] = [];

function run(command: string, args: string[], cwd: string): Promise<void> {
  return new Promise((resolve, reject) => {
    const p = spawn(command, args, { cwd, stdio: ["ignore", "inherit", "inherit"] });
    p.once("error", reject);
    p.once("exit", (code) => (code === 0 ? resolve() : reject(new Error(`${command} ${args.join(" ")} exited with ${code}`))));
  });
}

beforeAll(async () => {
  await fake.start();
  // The service as it is deployed: its bundle, its settings from the environment.
  await run(process.execPath, ["scripts/build.mjs"], SERVICE);
  child = spawn(process.execPath, [join(SERVICE, "dist/main.mjs")], {
    env: {
      PATH: process.env.PATH,
      // Port 0: the service takes a free one and says which; no other suite's port is taken meanwhile.
      NORLA_SERVICE_PORT: "0",
      NORLA_DATA_DIR: dataDir,
      NORLA_LOG_LEVEL: "trace",
      NORLA_ANTHROPIC_API_KEY: KEY,
      NORLA_ANTHROPIC_BASE_URL: fake.url,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  child.stdout!.on("data", (chunk: Buffer) => (output += chunk.toString()));
  child.stderr!.on("data", (chunk: Buffer) => (output += chunk.toString()));
  await until(() => output.includes("listening on") || child.exitCode !== null, 30_000, "the service to listen");
  expect(child.exitCode, output).toBeNull();
  base = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(output)![1];
}, 120_000);

afterAll(async () => {
  setRemoteAssistant(null);
  for (const d of devices) d.engine.stop();
  if (child && child.exitCode === null) {
    const exited = new Promise((resolve) => child.once("exit", resolve));
    child.kill("SIGTERM");
    await exited;
  }
  await fake.stop();
  rmSync(dataDir, { recursive: true, force: true });
  // Whatever the service printed while it ran, the operator's key is not in it.
  expect(output).toContain("assistant");
  expect(output).not.toContain(KEY);
});

/** What the person's browser does with the start address: the local account page's one click, then back to the app. */
async function browse(start: string): Promise<string> {
  const first = await fetch(start, { redirect: "manual" });
  const local = new URL(first.headers.get("location")!, start);
  const page = await (await fetch(local)).text();
  const field = (name: string) => new RegExp(`name="${name}" value="([^"]*)"`).exec(page)![1].replace(/&amp;/g, "&");
  const posted = await fetch(new URL("/auth/local", start), {
    method: "POST",
    redirect: "manual",
    headers: { "content-type": "application/x-www-form-urlencoded" },
    body: new URLSearchParams({ state: field("state"), secret: field("secret") }).toString(),
  });
  return new URL(posted.headers.get("location")!).searchParams.get("code")!;
}

/** A device signed in to the service as the one local person, syncing. */
async function signedInDevice(): Promise<Device> {
  const storage = new Memory();
  const store = new LocalStore(new MemoryPersistence());
  await store.ready;
  const wire = new Wire();
  const api = new ApiClient(base, () => storage.getItem(TOKEN_KEY), () => wire.fetch);
  const engine = new SyncEngine(store, api, { backoff: { baseMs: 50, maxMs: 500 }, timeZone: "Europe/Berlin" });
  const layer = createAccountLayer({
    store,
    engine,
    api,
    storage,
    demo: false,
    shell: {
      inShell: () => false,
      inPhoneShell: () => false,
      startLoopback: async () => 0,
      openUrl: async () => undefined,
      listen: () => () => undefined,
      onOpenUrls: () => () => undefined,
      localService: async () => ({ url: null, signInSecret: null }),
    },
    page: { address: () => base + "/", navigate: () => undefined, onOnline: () => () => undefined },
    confirm: () => true,
    baseUrlOverridden: false,
    codeFromDeepLink,
  });
  await layer.initSync();
  const secret = readFileSync(join(dataDir, "local-sign-in-secret"), "utf8").trim();
  const code = await browse(api.auth.nativeStartUrl("http://127.0.0.1:4242/callback") + "&secret=" + encodeURIComponent(secret));
  await layer.completeNativeSignIn(code);
  await until(() => layer.useAccountStore.getState().aiProviders?.length, 10_000, "the service's providers");
  await until(() => ["idle", "live"].includes(engine.current.status), 10_000, "sync");
  const device = { layer, store, engine, api, wire };
  devices.push(device);
  return device;
}

/** The page's wiring: the account's providers and its client's `ai` group (as the account module registers them). */
function useServiceAssistant(d: Device): void {
  setRemoteAssistant({ providers: d.layer.providers, chat: (body, handlers, signal) => d.api.ai.chat(body, handlers, signal), title: (body) => d.api.ai.title(body) });
}

const todos = (store: LocalStore) => store.exportData().items.filter((i) => i.type === "todo" && !i.deleted);
const titles = (store: LocalStore) => todos(store).map((i) => i.title);

// The person has no key of their own: the service's key runs the model.
const SETTINGS: ProviderSettings = { provider: "anthropic", apiKey: "", model: "claude-sonnet-5" };

describe("the assistant run by the service", () => {
  let chatDevice: Device;
  let otherDevice: Device;

  beforeAll(async () => {
    chatDevice = await signedInDevice();
    otherDevice = await signedInDevice();
    expect(chatDevice.layer.useAccountStore.getState().aiProviders).toEqual(["anthropic"]);
    useServiceAssistant(chatDevice);
  }, 60_000);

  it("streams a turn that creates a to-do into the chat, and the to-do reaches the other device", async () => {
    expect(assistantMode()).toBe("remote");
    fake.script(
      anthropicTurn([{ type: "text", text: "Adding it." }, { type: "tool_use", id: "tu_1", name: "create_item", input: { item_type: "todo", title: "Water the plants" } }]),
      anthropicTurn([{ type: "text", text: "Done: created 1 todo.", pieces: ["Done: ", "created 1 todo."] }]),
    );
    const seen: string[] = [];
    const reply = await sendToAssistant(SETTINGS, [{ role: "user", content: "Remind me to water the plants" }], "Gardener", {
      onAwaitingResponse: (waiting) => seen.push(`awaiting:${waiting}`),
      onTextDelta: (delta) => seen.push(`text:${delta}`),
      onToolUse: (id, name, input) => seen.push(`tool:${id}:${name}:${String(input.title)}`),
      onToolResult: (id, success) => seen.push(`result:${id}:${success}`),
    });
    expect(reply).toBe("Adding it.Done: created 1 todo.");
    expect(seen).toEqual([
      "awaiting:true",
      "awaiting:false",
      "text:Adding it.",
      "tool:tu_1:create_item:Water the plants",
      "result:tu_1:true",
      "awaiting:true",
      "awaiting:false",
      "text:Done: ",
      "text:created 1 todo.",
    ]);
    // The service asked the provider with its own key, the page's zone and the profile.
    const [request] = fake.turns();
    expect(request.headers["x-api-key"]).toBe(KEY);
    expect(request.body.model).toBe("claude-sonnet-5");
    expect(request.body.system).toContain("User profile:\nGardener");
    expect(chatDevice.wire.requests.find((r) => r.path === "/ai/chat")!.body).toMatchObject({ userProfile: "Gardener", provider: "anthropic", model: "claude-sonnet-5" });

    // Written on the service, the to-do comes to both devices through sync.
    await until(() => titles(otherDevice.store).includes("Water the plants"), 15_000, "the to-do on the other device");
    await until(() => titles(chatDevice.store).includes("Water the plants"), 15_000, "the to-do on the chat's device");

    fake.route("/v1/messages", anthropicMessage("Plant Care"));
    expect(await generateChatTitle(SETTINGS, "Remind me to water the plants", reply)).toBe("Plant Care");
  });

  it("asks before a delete and sends the answer to the run's confirm address", async () => {
    const todo = todos(otherDevice.store).find((i) => i.title === "Water the plants")!;
    fake.script(
      anthropicTurn([{ type: "text", text: "Deleting it." }, { type: "tool_use", id: "tu_del", name: "delete_item", input: { id: todo.id } }]),
      anthropicTurn([{ type: "text", text: "Deleted." }]),
    );
    const asked: Array<{ id: string; name: string; title: unknown }> = [];
    const reply = await sendToAssistant(SETTINGS, [{ role: "user", content: "Delete the plants to-do" }], "", {
      onConfirmDestructive: async (id, name, input) => {
        asked.push({ id, name, title: input._title });
        // Still there while the person decides.
        expect(titles(otherDevice.store)).toContain("Water the plants");
        return true;
      },
    });
    expect(reply).toBe("Deleting it.Deleted.");
    expect(asked).toEqual([{ id: "tu_del", name: "delete_item", title: "Water the plants" }]);
    const confirms = chatDevice.wire.requests.filter((r) => r.path.startsWith("/ai/runs/"));
    expect(confirms.map((r) => [r.path, r.body])).toEqual([[expect.stringMatching(/^\/ai\/runs\/[0-9a-f-]{36}\/confirm$/), { toolUseId: "tu_del", approved: true }]]);
    await until(() => !titles(otherDevice.store).includes("Water the plants"), 15_000, "the deletion on the other device");
  });
});
