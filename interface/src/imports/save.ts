// Hands a finished archive to the user: the shell's save dialog, a directory
// the browser lets us write into, or a plain download.

import { inShell, invoke } from "../platform";

export class SaveCancelledError extends Error {
  constructor() {
    super("Save cancelled");
    this.name = "SaveCancelledError";
  }
}

export function isSaveCancelled(error: unknown): error is SaveCancelledError {
  return error instanceof Error && error.name === "SaveCancelledError";
}

interface WritableFile {
  write(data: Blob): Promise<void>;
  close(): Promise<void>;
}

interface DirectoryHandle {
  getFileHandle(name: string, options: { create: boolean }): Promise<{ createWritable(): Promise<WritableFile> }>;
}

type DirectoryPicker = (options: { mode: "readwrite" }) => Promise<DirectoryHandle>;

/** How long a download link stays alive; the browser has taken the file by then. */
export const DOWNLOAD_LINK_LIFETIME_MS = 1000;

export async function saveArchive(archive: Blob, name: string): Promise<void> {
  if (inShell()) {
    const bytes = Array.from(new Uint8Array(await archive.arrayBuffer()));
    const saved = await invoke<boolean>("save_export_archive", { defaultName: name, bytes });
    if (saved === false) throw new SaveCancelledError();
    return;
  }
  const picker = (window as unknown as { showDirectoryPicker?: DirectoryPicker }).showDirectoryPicker;
  if (typeof picker === "function") {
    let directory: DirectoryHandle;
    try {
      directory = await picker.call(window, { mode: "readwrite" });
    } catch (error) {
      if ((error as { name?: unknown } | null)?.name === "AbortError") throw new SaveCancelledError();
      throw error;
    }
    const handle = await directory.getFileHandle(name, { create: true });
    const file = await handle.createWritable();
    try {
      await file.write(archive);
    } finally {
      await file.close();
    }
    return;
  }
  const url = URL.createObjectURL(archive);
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  link.style.display = "none";
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), DOWNLOAD_LINK_LIFETIME_MS);
}
