import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ShellBridge } from "../../src/platform";
import {
  bannerVisible,
  CHECK_EVERY_MS,
  checkForUpdate,
  dismissUpdate,
  displayVersion,
  DOWNLOAD_EVENT,
  FIRST_CHECK_MS,
  installUpdate,
  resetUpdates,
  startUpdateSchedule,
  updateOffered,
  useUpdateStore,
} from "../../src/sync/updates";
import type { DownloadEvent, FoundUpdate } from "../../src/sync/updates";

// A shell whose updater answers as each test says; records every command.
function installShell() {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const shell = {
    calls: [] as string[],
    check: async (): Promise<FoundUpdate | null> => null,
    install: async (_emit: (event: DownloadEvent) => void): Promise<void> => {},
    restart: async (): Promise<void> => {},
    emit(event: string, payload: unknown) {
      for (const listener of listeners.get(event) ?? []) listener(payload);
    },
  };
  const bridge: ShellBridge = {
    invoke: async (name: string, args?: Record<string, unknown>) => {
      shell.calls.push(name);
      if (name === "updater.check") return shell.check();
      if (name === "updater.download_and_install")
        return shell.install((event) => shell.emit(DOWNLOAD_EVENT, { ...event, id: args?.id }));
      if (name === "process.restart") return shell.restart();
      throw new Error(`unexpected ${name}`);
    },
    listen: (event, handler) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)!.delete(handler);
    },
  };
  vi.stubGlobal("window", { __NORLA_IPC__: bridge });
  return shell;
}

let nextId = 1;
function found(version: string, notes: string | null = null): FoundUpdate {
  return { id: nextId++, version, currentVersion: "0.1.1-beta.4", notes, date: null };
}

const state = () => useUpdateStore.getState();

beforeEach(() => resetUpdates());
afterEach(() => {
  resetUpdates();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("checking", () => {
  it("with no update (204, or not greater) shows no banner and sets no error", async () => {
    const shell = installShell();
    shell.check = async () => null;
    await checkForUpdate();
    expect(state()).toMatchObject({ phase: "idle", version: null, notes: null, error: null });
    expect(bannerVisible(state())).toBe(false);
  });

  it("finds a version and offers it, with its notes", async () => {
    const shell = installShell();
    shell.check = async () => found("0.2.0", "Faster lists");
    await checkForUpdate();
    expect(state()).toMatchObject({ phase: "available", version: "0.2.0", notes: "Faster lists", dismissed: false });
    expect(bannerVisible(state())).toBe(true);
    expect(updateOffered(state())).toBe(true);
  });

  it("a failed check ends idle with the error kept and nothing shown", async () => {
    const shell = installShell();
    shell.check = async () => {
      throw new Error("update endpoint did not respond with a successful status code");
    };
    await checkForUpdate();
    expect(state()).toMatchObject({
      phase: "idle",
      error: "update endpoint did not respond with a successful status code",
    });
    expect(bannerVisible(state())).toBe(false);
  });

  it("Later for 0.2.0 holds through checks finding 0.2.0 again, and 0.2.1 shows the banner again", async () => {
    const shell = installShell();
    shell.check = async () => found("0.2.0");
    await checkForUpdate();
    dismissUpdate();
    expect(bannerVisible(state())).toBe(false);
    expect(updateOffered(state())).toBe(true); // the settings row ignores Later
    await checkForUpdate();
    await checkForUpdate();
    expect(state()).toMatchObject({ version: "0.2.0", dismissed: true });
    expect(bannerVisible(state())).toBe(false);
    shell.check = async () => found("0.2.1");
    await checkForUpdate();
    expect(state()).toMatchObject({ version: "0.2.1", dismissed: false });
    expect(bannerVisible(state())).toBe(true);
  });

  it("never overlaps: a check while one runs, or while downloading, does nothing", async () => {
    const shell = installShell();
    let answer!: (update: FoundUpdate | null) => void;
    shell.check = () => new Promise((resolve) => (answer = resolve));
    const first = checkForUpdate();
    await checkForUpdate();
    expect(shell.calls).toEqual(["updater.check"]);
    answer(found("0.2.0"));
    await first;

    let finish!: () => void;
    shell.install = () => new Promise((resolve) => (finish = resolve));
    const install = installUpdate();
    expect(state().phase).toBe("downloading");
    await checkForUpdate();
    expect(shell.calls.filter((c) => c === "updater.check")).toHaveLength(1);
    finish();
    await install;
  });

  it("outside the shell does nothing", async () => {
    vi.stubGlobal("window", {});
    await checkForUpdate();
    await installUpdate();
    expect(state().phase).toBe("idle");
  });
});

describe("installing", () => {
  async function offered(shell: ReturnType<typeof installShell>, version = "0.2.0") {
    shell.check = async () => found(version);
    await checkForUpdate();
  }

  it("follows the download's progress, then installs and restarts", async () => {
    const shell = installShell();
    await offered(shell);
    const seen: number[] = [];
    shell.install = async (emit) => {
      emit({ event: "Started", data: { contentLength: 1000 } });
      emit({ event: "Progress", data: { chunkLength: 250 } });
      seen.push(state().progress);
      emit({ event: "Progress", data: { chunkLength: 500 } });
      seen.push(state().progress);
      emit({ event: "Progress", data: { chunkLength: 900 } }); // more than announced: capped
      seen.push(state().progress);
      emit({ event: "Finished" });
      expect(state()).toMatchObject({ phase: "installing", progress: 1 });
    };
    await installUpdate();
    expect(seen).toEqual([0.25, 0.75, 1]);
    expect(shell.calls).toEqual(["updater.check", "updater.download_and_install", "process.restart"]);
  });

  it("a download without a size keeps progress at 0 until Finished", async () => {
    const shell = installShell();
    await offered(shell);
    const seen: number[] = [];
    shell.install = async (emit) => {
      emit({ event: "Started", data: {} });
      emit({ event: "Progress", data: { chunkLength: 4096 } });
      seen.push(state().progress);
      emit({ event: "Progress", data: { chunkLength: 4096 } });
      seen.push(state().progress);
      emit({ event: "Finished" });
      seen.push(state().progress);
    };
    await installUpdate();
    expect(seen).toEqual([0, 0, 1]);
  });

  it("a failure shows the error; Retry starts the download again from 0", async () => {
    const shell = installShell();
    await offered(shell);
    shell.install = async (emit) => {
      emit({ event: "Started", data: { contentLength: 100 } });
      emit({ event: "Progress", data: { chunkLength: 60 } });
      throw new Error("the update's signature does not match its package");
    };
    await installUpdate();
    expect(state()).toMatchObject({
      phase: "error",
      error: "the update's signature does not match its package",
      progress: 0.6,
    });
    expect(bannerVisible(state())).toBe(true);

    let atStart: object | null = null;
    shell.install = async () => {
      atStart = { phase: state().phase, progress: state().progress, error: state().error };
    };
    await installUpdate();
    expect(atStart).toEqual({ phase: "downloading", progress: 0, error: null });
  });

  it("a failed restart is a failed install", async () => {
    const shell = installShell();
    await offered(shell);
    shell.restart = async () => {
      throw new Error("the app to restart could not be found");
    };
    await installUpdate();
    expect(state()).toMatchObject({ phase: "error", error: "the app to restart could not be found" });
  });

  it("ignores another download's events and does nothing without a found update", async () => {
    const shell = installShell();
    await installUpdate();
    expect(shell.calls).toEqual([]);
    await offered(shell);
    shell.install = async (emit) => {
      emit({ event: "Started", data: { contentLength: 10 } });
      shell.emit(DOWNLOAD_EVENT, { event: "Progress", data: { chunkLength: 10 }, id: -1 });
      expect(state().progress).toBe(0);
    };
    await installUpdate();
  });

  it("a check while the install failed can replace the update with a newer one", async () => {
    const shell = installShell();
    await offered(shell, "0.2.0");
    shell.install = async () => {
      throw new Error("the download failed: Connection refused");
    };
    await installUpdate();
    await offered(shell, "0.2.1");
    expect(state()).toMatchObject({ phase: "available", version: "0.2.1" });
    const ids: unknown[] = [];
    shell.install = async () => {
      ids.push(state().version);
    };
    await installUpdate();
    expect(ids).toEqual(["0.2.1"]);
  });
});

describe("the schedule", () => {
  it("checks after 10 s and then every 6 hours, once, until stopped", async () => {
    vi.useFakeTimers();
    const shell = installShell();
    const stop = startUpdateSchedule();
    const again = startUpdateSchedule();
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_MS - 1);
    expect(shell.calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(shell.calls).toEqual(["updater.check"]);
    await vi.advanceTimersByTimeAsync(CHECK_EVERY_MS - FIRST_CHECK_MS);
    expect(shell.calls).toHaveLength(2);
    again(); // the second start got nothing to stop
    await vi.advanceTimersByTimeAsync(CHECK_EVERY_MS);
    expect(shell.calls).toHaveLength(3);
    stop();
    await vi.advanceTimersByTimeAsync(CHECK_EVERY_MS * 2);
    expect(shell.calls).toHaveLength(3);
    // Stopped, it can start again (the main view mounted anew).
    const restarted = startUpdateSchedule();
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_MS);
    expect(shell.calls).toHaveLength(4);
    restarted();
  });

  it("does not run outside the shell", async () => {
    vi.useFakeTimers();
    vi.stubGlobal("window", {});
    const stop = startUpdateSchedule();
    await vi.advanceTimersByTimeAsync(CHECK_EVERY_MS);
    stop();
    expect(vi.getTimerCount()).toBe(0);
  });
});

it.each([
  ["0.1.1-beta.4", "0.1.1-beta.4"],
  ["0.1.1-beta.4+linux.5", "0.1.1-beta.4"],
  ["  9.9.9 ", "9.9.9"],
  ["+build", "0.1.0"],
  ["", "0.1.0"],
])("the version %j shows as %j", (text, shown) => {
  expect(displayVersion(text)).toBe(shown);
});
