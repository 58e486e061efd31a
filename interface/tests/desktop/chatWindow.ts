// Drives the chat test host (shell/tests/e2e/chat_host.cpp): starts it with a
// Secret Service of its own, reads the probe's "CHAT-EVENT" lines, and sends
// keys to its window with xdotool.

import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { DesktopApp } from "./app";

const run = promisify(execFile);

export interface ChatState {
  page: string | null;
  running: boolean;
  toolRows: string[];
  summaries: string[];
  replies: string[];
  rows: string[];
  history: string | null;
  /** The accessible name of the focused element. */
  focus: string | null;
  /** The composer's text. */
  draft: string | null;
}

export interface ChatWindow {
  /** The next event of that name after those already taken. */
  event(name: string, timeoutMs?: number): Promise<any>;
  /** Waits for a reported state that passes the check. */
  state(check: (s: ChatState) => boolean, timeoutMs?: number): Promise<ChatState>;
  key(keys: string): Promise<void>;
  type(text: string): Promise<void>;
  openChat(): Promise<void>;
  send(text: string): Promise<void>;
  stop(): Promise<void>;
}

export async function chatWindow(host: string, baseUrl: string, certPath: string, env: Record<string, string> = {}): Promise<ChatWindow> {
  const shell = await DesktopApp.started({
    exe: host,
    keyring: true,
    quiet: true,
    env: { NORLA_E2E_AI_BASE_URL: baseUrl, NORLA_E2E_TLS_CERT: certPath, GDK_BACKEND: "x11", ...env },
  });
  const taken = new Map<string, number>();
  const events = (name: string) =>
    shell
      .stdout()
      .split("\n")
      .filter((line) => line.startsWith(`CHAT-EVENT ${name} `))
      .map((line) => JSON.parse(line.slice(`CHAT-EVENT ${name} `.length)));

  const poll = async <T>(what: string, find: () => T | undefined, timeoutMs: number): Promise<T> => {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const found = find();
      if (found !== undefined) return found;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}\n${shell.stdout().slice(-4000)}\n${shell.stderr().slice(-4000)}`);
      await new Promise((r) => setTimeout(r, 25));
    }
  };

  let windowId = "";
  const findWindow = async (): Promise<string> => {
    const end = Date.now() + 30_000;
    for (;;) {
      try {
        const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--name", "^Norla$"]);
        const id = stdout.trim().split("\n")[0];
        if (id) return id;
      } catch {
        // not mapped yet
      }
      if (Date.now() > end) throw new Error("the Norla window never showed");
      await new Promise((r) => setTimeout(r, 100));
    }
  };

  const window: ChatWindow = {
    event: (name, timeoutMs = 30_000) =>
      poll(
        `the event ${name}`,
        () => {
          const list = events(name);
          const next = taken.get(name) ?? 0;
          if (list.length <= next) return undefined;
          taken.set(name, next + 1);
          return list[next];
        },
        timeoutMs,
      ),
    state: (check, timeoutMs = 30_000) => poll("a state", () => (events("state") as ChatState[]).findLast(check), timeoutMs),
    key: async (keys) => {
      windowId ||= await findWindow();
      await run("xdotool", ["windowfocus", "--sync", windowId]);
      await run("xdotool", ["key", "--clearmodifiers", keys]);
    },
    type: async (text) => {
      windowId ||= await findWindow();
      await run("xdotool", ["windowfocus", "--sync", windowId]);
      await run("xdotool", ["type", "--delay", "5", text]);
    },
    openChat: async () => {
      await window.event("key-set");
      await window.state((s) => s.page !== null, 60_000);
      await window.key("ctrl+0");
      // The page loads on first use; keys typed before its field holds the focus would be lost.
      await window.state((s) => s.page === "Chat" && s.focus === "Message", 60_000);
    },
    send: async (text) => {
      // Keys typed while the window is still taking the focus can go nowhere:
      // type again until the composer holds the whole text, then send it.
      for (let attempt = 1; ; attempt++) {
        await window.type(text);
        try {
          await window.state((s) => s.draft === text, 5_000);
          break;
        } catch (error) {
          if (attempt === 3) throw error;
          await window.key("ctrl+a");
          await window.key("BackSpace");
        }
      }
      await window.key("Return");
    },
    stop: () => shell.stop(),
  };
  return window;
}
