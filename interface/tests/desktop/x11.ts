// Keys and clicks for the real window, sent as a user's are: through the X
// server (xdotool's XTEST events), so GTK and WebKit see them before the page.

import { execFileSync } from "node:child_process";

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

function xdotool(...args: string[]): string {
  return execFileSync("xdotool", args, { encoding: "utf8", timeout: 10_000 }).trim();
}

/** The visible top-level windows of a process, by their X ids. */
export function windowsOf(pid: number): string[] {
  try {
    return xdotool("search", "--onlyvisible", "--pid", String(pid)).split("\n").filter(Boolean);
  } catch {
    return []; // xdotool exits 1 when nothing matches
  }
}

/** Every visible window on the display (popovers and menus are windows of their own on X11). */
export function visibleWindows(): string[] {
  try {
    return xdotool("search", "--onlyvisible", "--name", "").split("\n").filter(Boolean);
  } catch {
    return [];
  }
}

export class XWindow {
  private constructor(readonly id: string) {}

  /** The app's main window once it is mapped. */
  static async of(pid: number, ms = 60_000): Promise<XWindow> {
    const end = Date.now() + ms;
    for (;;) {
      const [id] = windowsOf(pid);
      if (id) return new XWindow(id);
      if (Date.now() > end) throw new Error(`no window of process ${pid}`);
      await sleep(100);
    }
  }

  focus(): void {
    xdotool("windowfocus", "--sync", this.id);
  }

  /** Key names as xdotool spells them: "ctrl+period", "Return", "ctrl+shift+m". */
  key(...keys: string[]): void {
    this.focus();
    xdotool("key", "--clearmodifiers", "--delay", "40", ...keys);
  }

  type(text: string): void {
    this.focus();
    xdotool("type", "--clearmodifiers", "--delay", "40", text);
  }

  /**
   * A click at a point of the page (CSS pixels, the window's own coordinates).
   * The pointer gets there first and the page sees it arrive, as a hand's would:
   * a press sent in the same breath as the move can reach no one.
   */
  async click(x: number, y: number, button: 1 | 3 = 1): Promise<void> {
    xdotool("mousemove", "--window", this.id, String(Math.round(x)), String(Math.round(y)));
    await sleep(150);
    xdotool("click", String(button));
  }
}
