import { afterEach, describe, expect, it, vi } from "vitest";
import { appVersion, inPhoneShell, inShell, invoke, listen } from "../../src/platform";
import type { ShellBridge } from "../../src/platform";

function installBridge(bridge: ShellBridge, userAgent = "Mozilla/5.0 (X11; Linux x86_64)") {
  vi.stubGlobal("window", { __NORLA_IPC__: bridge });
  vi.stubGlobal("navigator", { userAgent });
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("outside the shell", () => {
  it("degrades: no shell, a refused invoke, a silent listen, the build's version", async () => {
    vi.stubGlobal("window", {});
    expect(inShell()).toBe(false);
    expect(inPhoneShell()).toBe(false);
    await expect(invoke("get_api_key", { provider: "anthropic" })).rejects.toThrow(
      "not running in the Norla shell: get_api_key",
    );
    const off = listen("mcp:tool-call", () => {
      throw new Error("never delivered");
    });
    off();
    await expect(appVersion()).resolves.toBe(__APP_VERSION__);
  });
});

describe("inside the shell", () => {
  it("forwards commands and events to the bridge", async () => {
    const handlers = new Map<string, (payload: unknown) => void>();
    const bridge: ShellBridge = {
      invoke: vi.fn(async (name: string) => (name === "app.version" ? "0.1.1-beta.4" : null)),
      listen: vi.fn((event: string, handler: (payload: unknown) => void) => {
        handlers.set(event, handler);
        return () => handlers.delete(event);
      }),
    };
    installBridge(bridge);
    expect(inShell()).toBe(true);
    await expect(appVersion()).resolves.toBe("0.1.1-beta.4");
    await invoke("set_api_key", { provider: "openai", key: "k" });
    expect(bridge.invoke).toHaveBeenLastCalledWith("set_api_key", { provider: "openai", key: "k" });

    const seen: unknown[] = [];
    const off = listen("auth:code", (code) => seen.push(code));
    handlers.get("auth:code")?.("abc");
    off();
    expect(seen).toEqual(["abc"]);
    expect(handlers.has("auth:code")).toBe(false);
  });

  it.each([
    ["Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", true],
    ["Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)", true],
    ["Mozilla/5.0 (Linux; Android 14; Pixel 8)", true],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15", false],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", false],
  ])("phone-class shell for %s: %s", (userAgent, phone) => {
    installBridge({ invoke: async () => null, listen: () => () => {} }, userAgent);
    expect(inPhoneShell()).toBe(phone);
  });
});
