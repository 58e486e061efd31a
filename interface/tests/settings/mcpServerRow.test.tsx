// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import type { Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { McpServerRow, MCP_DESCRIPTION } from "../../src/settings/McpServerRow";
import { clientConfig, notRunningText } from "../../src/settings/mcpClientConfig";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const URL_ = "http://127.0.0.1:5721/mcp";
const TOKEN = "AbC123xyz";
const RUNNING = { running: true, port: 5721, url: URL_, token: TOKEN };

describe("client configurations", () => {
  it.each([
    [
      "cursor",
      `{
  "mcpServers": {
    "norla": {
      "url": "${URL_}",
      "headers": {
        "Authorization": "Bearer ${TOKEN}"
      }
    }
  }
}`,
    ],
    ["claude-code", `claude mcp add --transport http norla ${URL_} --header "Authorization: Bearer ${TOKEN}"`],
    [
      "codex",
      `# ~/.codex/config.toml
[mcp_servers.norla]
command = "npx"
args = ["-y", "mcp-remote", "${URL_}", "--header", "Authorization: Bearer ${TOKEN}"]`,
    ],
  ] as const)("%s", (client, expected) => {
    expect(clientConfig(client, URL_, TOKEN)).toBe(expected);
  });

  it("the not-running text names the port", () => {
    expect(notRunningText(5720)).toBe(
      "Not running \u2014 port 5720 may be in use by another Norla instance. Restart the app to retry.",
    );
  });
});

describe("the MCP Server row", () => {
  let container: HTMLDivElement;
  let root: Root;
  let calls: string[];
  let answer: (name: string) => Promise<unknown>;
  let copies: string[];
  let clipboardFails: Error | null;

  beforeEach(() => {
    calls = [];
    copies = [];
    clipboardFails = null;
    answer = async () => RUNNING;
    window.__NORLA_IPC__ = {
      invoke: (name) => {
        calls.push(name);
        return answer(name);
      },
      listen: () => () => {},
    };
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: {
        writeText: async (text: string) => {
          if (clipboardFails) throw clipboardFails;
          copies.push(text);
        },
      },
    });
    container = document.createElement("div");
    document.body.appendChild(container);
    root = createRoot(container);
  });
  afterEach(() => {
    act(() => root.unmount());
    container.remove();
    delete window.__NORLA_IPC__;
    vi.useRealTimers();
  });

  const render = async () => {
    await act(async () => root.render(<McpServerRow />));
  };
  const buttons = () => Array.from(container.querySelectorAll("button"));
  const button = (client: string) => container.querySelector<HTMLButtonElement>(`button[data-client="${client}"]`)!;
  const click = async (client: string) => {
    await act(async () => button(client).click());
  };

  it("asks once, shows the checking text until the answer, then the running endpoint", async () => {
    let release!: (v: unknown) => void;
    answer = () => new Promise((r) => (release = r));
    await render();
    expect(container.querySelector("h3")!.textContent).toBe("MCP Server");
    expect(container.textContent).toContain(MCP_DESCRIPTION);
    expect(container.textContent).toContain("Checking server status…");
    expect(buttons()).toHaveLength(0);

    await act(async () => release(RUNNING));
    expect(container.textContent).not.toContain("Checking server status…");
    expect(container.querySelector(".mcp-status")!.textContent).toBe(`Running at ${URL_}`);
    expect(container.querySelector("code")!.textContent).toBe(URL_);
    expect(buttons().map((b) => b.textContent)).toEqual(["Cursor", "Claude Code", "Codex"]);

    await act(async () => root.render(<McpServerRow />));
    expect(calls).toEqual(["get_mcp_info"]);
  });

  it("shows the not-running text with the port and no buttons", async () => {
    answer = async () => ({ running: false, port: 5720, url: "http://127.0.0.1:5720/mcp", token: TOKEN });
    await render();
    expect(container.querySelector(".mcp-status")!.textContent).toBe(
      "Not running \u2014 port 5720 may be in use by another Norla instance. Restart the app to retry.",
    );
    expect(buttons()).toHaveLength(0);
    expect(container.textContent).not.toContain(TOKEN);
  });

  it("copies each client's configuration and marks the button for 1500 ms", async () => {
    vi.useFakeTimers();
    await render();
    await click("cursor");
    expect(copies).toEqual([clientConfig("cursor", URL_, TOKEN)]);
    expect(button("cursor").textContent).toBe("✓ Copied");

    await act(async () => vi.advanceTimersByTime(1000));
    await click("codex");
    expect(copies[1]).toBe(clientConfig("codex", URL_, TOKEN));
    expect(buttons().map((b) => b.textContent)).toEqual(["Cursor", "Claude Code", "✓ Copied"]);

    // Cursor's timer ends now, but the mark is Codex's: it stays.
    await act(async () => vi.advanceTimersByTime(500));
    expect(button("codex").textContent).toBe("✓ Copied");
    await act(async () => vi.advanceTimersByTime(999));
    expect(button("codex").textContent).toBe("✓ Copied");
    await act(async () => vi.advanceTimersByTime(1));
    expect(buttons().map((b) => b.textContent)).toEqual(["Cursor", "Claude Code", "Codex"]);

    await click("claude-code");
    expect(copies[2]).toBe(clientConfig("claude-code", URL_, TOKEN));
    expect(calls).toEqual(["get_mcp_info"]);
  });

  it("a copy the clipboard refuses shows why and marks nothing", async () => {
    await render();
    clipboardFails = new Error("Document is not focused.");
    await click("cursor");
    expect(button("cursor").textContent).toBe("Cursor");
    expect(container.querySelector("[role=alert]")!.textContent).toBe("Could not copy: Document is not focused.");
  });

  it("a failed query shows its message instead of waiting forever", async () => {
    answer = async () => {
      throw new Error("command get_mcp_info not found");
    };
    await render();
    expect(container.textContent).not.toContain("Checking server status…");
    expect(container.querySelector("[role=alert]")!.textContent).toBe("command get_mcp_info not found");
  });

  it("outside the shell the desktop row is not offered", async () => {
    delete window.__NORLA_IPC__;
    await render();
    expect(container.innerHTML).toBe("");
  });
});
