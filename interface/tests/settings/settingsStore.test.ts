// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type Handler = (name: string, args: Record<string, unknown>) => unknown;

/** A stand-in for the shell's bridge object; its presence means "in the shell". */
function installBridge(handler: Handler) {
  const calls: [string, Record<string, unknown>][] = [];
  window.__NORLA_IPC__ = {
    invoke: async (name, args = {}) => {
      calls.push([name, args]);
      return handler(name, args);
    },
    listen: () => () => {},
  };
  return calls;
}

/** A fresh interface load: the module (and its shared loader promise) anew. */
async function load(stored?: unknown) {
  if (stored !== undefined) localStorage.setItem("norla-settings", typeof stored === "string" ? stored : JSON.stringify(stored));
  vi.resetModules();
  return import("../../src/settings/settingsStore");
}

const persisted = () => JSON.parse(localStorage.getItem("norla-settings") ?? "null");

beforeEach(() => {
  localStorage.clear();
  delete window.__NORLA_IPC__;
});
afterEach(() => vi.restoreAllMocks());

describe("stored settings", () => {
  const cases: { name: string; stored: unknown; keys: object; models: object; provider: string }[] = [
    {
      name: "a single apiKey of the oldest format becomes the anthropic key",
      stored: { state: { apiKey: "sk-ant-old" }, version: 0 },
      keys: { anthropic: "sk-ant-old", openai: "" },
      models: { anthropic: "claude-sonnet-5", openai: "gpt-4.1-mini" },
      provider: "anthropic",
    },
    {
      name: "apiKeys win over the single apiKey",
      stored: { state: { apiKey: "old", apiKeys: { anthropic: "new" }, aiProvider: "openai" }, version: 1 },
      keys: { anthropic: "new", openai: "" },
      models: { anthropic: "claude-sonnet-5", openai: "gpt-4.1-mini" },
      provider: "openai",
    },
    {
      name: "the retired model id falls back to the default; others stay",
      stored: { state: { modelIds: { anthropic: "claude-sonnet-4-20250514", openai: "gpt-5" } }, version: 1 },
      keys: { anthropic: "", openai: "" },
      models: { anthropic: "claude-sonnet-5", openai: "gpt-5" },
      provider: "anthropic",
    },
    {
      name: "a stored object without a version is used as stored",
      stored: { state: { aiProvider: "openai", modelIds: { anthropic: "claude-sonnet-4-20250514", openai: "x" } } },
      keys: { anthropic: "", openai: "" },
      models: { anthropic: "claude-sonnet-4-20250514", openai: "x" },
      provider: "openai",
    },
    {
      name: "unreadable settings give the defaults",
      stored: "{not json",
      keys: { anthropic: "", openai: "" },
      models: { anthropic: "claude-sonnet-5", openai: "gpt-4.1-mini" },
      provider: "anthropic",
    },
  ];

  it.each(cases)("$name", async ({ stored, keys, models, provider }) => {
    const { useSettingsStore } = await load(stored);
    const state = useSettingsStore.getState();
    expect(state.apiKeys).toEqual(keys);
    expect(state.modelIds).toEqual(models);
    expect(state.aiProvider).toBe(provider);
    expect(state.theme).toBe("dark");
    expect(state.apiKeysLoaded).toBe(true);
  });

  it("is written back as version 2 at once, with the keys only outside the shell", async () => {
    const old = { state: { apiKey: "sk-ant-old", userProfile: "me" }, version: 1 };
    await load(old);
    expect(persisted().version).toBe(2);
    expect(persisted().state.apiKeys).toEqual({ anthropic: "sk-ant-old", openai: "" });

    localStorage.clear();
    installBridge(() => null);
    const { useSettingsStore } = await load(old);
    expect(useSettingsStore.getState().apiKeys.anthropic).toBe("sk-ant-old");
    expect(useSettingsStore.getState().apiKeysLoaded).toBe(false);
    expect(persisted().version).toBe(2);
    expect(persisted().state.apiKeys).toBeUndefined();
    expect(JSON.stringify(persisted())).not.toContain("sk-ant-old");
  });

  it("persists only the persisted fields on every change", async () => {
    const { useSettingsStore } = await load();
    useSettingsStore.getState().setTheme("light");
    useSettingsStore.getState().setProviderModelId("openai", "gpt-x");
    expect(persisted()).toEqual({
      state: {
        aiProvider: "anthropic",
        apiKeys: { anthropic: "", openai: "" },
        modelIds: { anthropic: "claude-sonnet-5", openai: "gpt-x" },
        userProfile: "",
        theme: "light",
      },
      version: 2,
    });
  });
});

describe("keys inside the shell", () => {
  it("setProviderApiKey writes the keychain and logs a failed write", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const calls = installBridge((name) => {
      if (name === "set_api_key") throw new Error("locked");
    });
    const { useSettingsStore } = await load();
    useSettingsStore.getState().setProviderApiKey("openai", "sk-1");
    expect(useSettingsStore.getState().apiKeys.openai).toBe("sk-1");
    await vi.waitFor(() => expect(error).toHaveBeenCalledWith("[norla] keychain write failed:", expect.any(Error)));
    expect(calls).toEqual([["set_api_key", { provider: "openai", key: "sk-1" }]]);
    expect(useSettingsStore.getState().keychainError).toBe("Couldn't save the key in your keychain: locked");
  });

  it("a later write that succeeds clears the failure shown", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    let fail = true;
    installBridge((name) => {
      if (name === "set_api_key" && fail) throw new Error("Cancelled by the user");
    });
    const { useSettingsStore } = await load();
    useSettingsStore.getState().setProviderApiKey("anthropic", "s");
    await vi.waitFor(() => expect(useSettingsStore.getState().keychainError).not.toBeNull());
    fail = false;
    useSettingsStore.getState().setProviderApiKey("anthropic", "sk");
    await vi.waitFor(() => expect(useSettingsStore.getState().keychainError).toBeNull());
  });

  it("loads once, however often it is asked", async () => {
    const calls = installBridge((name, args) => (name === "get_api_key" && args.provider === "openai" ? "sk-o" : null));
    const { loadKeychainKeys, useSettingsStore } = await load();
    const first = loadKeychainKeys();
    expect(loadKeychainKeys()).toBe(first);
    await first;
    await loadKeychainKeys();
    expect(calls.map(([name, args]) => `${name} ${args.provider}`)).toEqual([
      "get_api_key anthropic",
      "get_api_key openai",
    ]);
    expect(useSettingsStore.getState().apiKeys).toEqual({ anthropic: "", openai: "sk-o" });
    expect(useSettingsStore.getState().apiKeysLoaded).toBe(true);
  });

  it("moves a key left in memory into an empty keychain, and keeps a key typed while loading", async () => {
    let release: () => void = () => {};
    const gate = new Promise<void>((resolve) => (release = resolve));
    const calls = installBridge(async (name, args) => {
      if (name !== "get_api_key") return null;
      await gate;
      return args.provider === "openai" ? "sk-from-keychain" : null;
    });
    const { loadKeychainKeys, preloadKeychainKeys, useSettingsStore } = await load({
      state: { apiKey: "sk-ant-old" },
      version: 1,
    });
    const loading = preloadKeychainKeys();
    // The user types an OpenAI key while the keychain is still answering.
    useSettingsStore.setState((s) => ({ apiKeys: { ...s.apiKeys, openai: "typed" } }));
    release();
    await loading;
    expect(loadKeychainKeys()).toBe(loading);
    expect(useSettingsStore.getState().apiKeys).toEqual({ anthropic: "sk-ant-old", openai: "typed" });
    expect(calls).toContainEqual(["set_api_key", { provider: "anthropic", key: "sk-ant-old" }]);
  });

  it("logs a failed read and keeps the snapshot's key", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    installBridge((name, args) => {
      if (name === "get_api_key" && args.provider === "anthropic") throw new Error("not valid UTF-8");
      return null;
    });
    const { loadKeychainKeys, useSettingsStore } = await load({ state: { apiKeys: { anthropic: "mem" } }, version: 1 });
    await loadKeychainKeys();
    expect(error).toHaveBeenCalledWith("[norla] keychain read failed for anthropic:", expect.any(Error));
    expect(useSettingsStore.getState().keychainError).toBe("Couldn't read your keychain: not valid UTF-8");
    expect(useSettingsStore.getState().apiKeys.anthropic).toBe("mem");
    expect(useSettingsStore.getState().apiKeysLoaded).toBe(true);
  });

  it("does not preload when no key is in memory", async () => {
    const calls = installBridge(() => null);
    const { preloadKeychainKeys } = await load();
    await preloadKeychainKeys();
    expect(calls).toEqual([]);
  });
});
