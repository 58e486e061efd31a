import { afterEach, describe, expect, it } from "vitest";
import { isSaveCancelled, saveArchive, SaveCancelledError } from "../../src/imports/save";

const archive = new Blob([new Uint8Array([80, 75, 0, 255])], { type: "application/zip" });
const globals = globalThis as unknown as { window?: unknown };

afterEach(() => {
  delete globals.window;
});

function inShellAnswering(answer: unknown) {
  const calls: [string, Record<string, unknown> | undefined][] = [];
  globals.window = {
    __NORLA_IPC__: {
      invoke: async (name: string, args?: Record<string, unknown>) => {
        calls.push([name, args]);
        if (answer instanceof Error) throw answer;
        return answer;
      },
      listen: () => () => {},
    },
  };
  return calls;
}

describe("saving inside the shell", () => {
  it("hands the name and every byte to save_export_archive", async () => {
    const calls = inShellAnswering(true);
    await saveArchive(archive, "norla-export-2026-01-01.zip");
    expect(calls).toEqual([["save_export_archive", { defaultName: "norla-export-2026-01-01.zip", bytes: [80, 75, 0, 255] }]]);
  });

  it("turns a false answer into SaveCancelledError", async () => {
    inShellAnswering(false);
    const error = await saveArchive(archive, "a.zip").catch((e: unknown) => e);
    expect(error).toBeInstanceOf(SaveCancelledError);
    expect(error).toMatchObject({ name: "SaveCancelledError", message: "Save cancelled" });
    expect(isSaveCancelled(error)).toBe(true);
  });

  it("passes the shell's error text through", async () => {
    inShellAnswering(new Error("write failed: Permission denied"));
    await expect(saveArchive(archive, "a.zip")).rejects.toThrow("write failed: Permission denied");
  });
});

describe("saving into a picked directory", () => {
  function withPicker(pick: () => Promise<unknown>) {
    globals.window = { showDirectoryPicker: pick };
  }

  function directory(write: (data: Blob) => Promise<void>) {
    const log: string[] = [];
    const handle = {
      getFileHandle: async (name: string, options: { create: boolean }) => {
        log.push(`open ${name} create=${options.create}`);
        return {
          createWritable: async () => ({
            write: async (data: Blob) => {
              log.push(`write ${data.size}`);
              await write(data);
            },
            close: async () => {
              log.push("close");
            },
          }),
        };
      },
    };
    return { handle, log };
  }

  it("asks for read-write access and writes the archive under its name", async () => {
    const { handle, log } = directory(async () => {});
    let asked: unknown;
    withPicker(async (...args: unknown[]) => ((asked = args[0]), handle));
    await saveArchive(archive, "b.zip");
    expect(asked).toEqual({ mode: "readwrite" });
    expect(log).toEqual(["open b.zip create=true", "write 4", "close"]);
  });

  it("closes the file when writing fails and passes the error on", async () => {
    const { handle, log } = directory(async () => {
      throw new Error("disk full");
    });
    withPicker(async () => handle);
    await expect(saveArchive(archive, "b.zip")).rejects.toThrow("disk full");
    expect(log).toEqual(["open b.zip create=true", "write 4", "close"]);
  });

  it("turns the user's abort into SaveCancelledError and lets other errors through", async () => {
    withPicker(async () => {
      throw new DOMException("The user aborted a request.", "AbortError");
    });
    await expect(saveArchive(archive, "b.zip")).rejects.toBeInstanceOf(SaveCancelledError);
    withPicker(async () => {
      throw new DOMException("not allowed", "SecurityError");
    });
    await expect(saveArchive(archive, "b.zip")).rejects.toThrow("not allowed");
  });
});
