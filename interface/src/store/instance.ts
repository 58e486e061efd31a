// The interface's one store and the entry points over it.

import { LocalStore } from "./localStore";
import type { Persistence } from "./persistence";
import { MemoryPersistence } from "./persistence";
import { IndexedDbPersistence } from "./indexedDb";
import { createCommandRunner } from "./commands";
import type { ChangeListener } from "./localStore";
import { isDemoMode, seedDemoWorkspace } from "./demo";
import { createLookups } from "./lookups";
import { UndoStore } from "./undo";
import { sweepIntegrity } from "./integrity";

/**
 * Whether this page runs the demo, read once as the page loads. Everything
 * that depends on the mode asks this, never the flag again: the flag turning
 * up later must not make start-up seed (and so wipe) the real workspace.
 */
export const demoMode = isDemoMode();

/** IndexedDB unless demo mode is on or the platform has none. Chosen once, before the store is made. */
export function choosePersistence(demo: boolean = demoMode): Persistence {
  if (!demo && typeof indexedDB !== "undefined") return new IndexedDbPersistence(indexedDB, globalThis.IDBKeyRange, freshIndexedDb);
  return new MemoryPersistence();
}

let storageFrame: HTMLIFrameElement | null = null;

/**
 * IndexedDB as a new document reaches it: a hidden blank frame of this
 * origin. After the browser's storage process ended, WebKit reconnects a new
 * document but never the page's own, so the store saves through the frame
 * instead of asking the person to reload (and lose what is not saved yet).
 */
function freshIndexedDb(): IDBFactory | null {
  if (typeof document === "undefined" || !document.body) return null;
  const frame = document.createElement("iframe");
  frame.hidden = true;
  frame.tabIndex = -1;
  frame.setAttribute("aria-hidden", "true");
  document.body.append(frame);
  storageFrame?.remove();
  storageFrame = frame;
  return frame.contentWindow?.indexedDB ?? null;
}

export const localStore = new LocalStore(choosePersistence());

export const { runCommand, commandClient, undoClient, runBatch } = createCommandRunner(localStore);

export function onChange(listener: ChangeListener): () => void {
  return localStore.onChange(listener);
}

/** Stored entries the last start could not read; they stay in storage as they are. */
export function unreadEntries(): number {
  return localStore.unreadEntries;
}

/** When saves began failing (ms since the epoch), or null while they succeed; and its subscription. */
export function savesFailingSince(): number | null {
  return localStore.savesFailingSince;
}

export function onSaveTrouble(listener: () => void): () => void {
  return localStore.onSaveTrouble(listener);
}

export const { itemLookup, parentGraph, drop: dropLookups } = createLookups(runCommand, localStore);

export const undoStore = new UndoStore(undoClient);

export function runIntegritySweep(): Promise<void> {
  return sweepIntegrity(commandClient, runBatch);
}

let started: Promise<void> | null = null;

/**
 * Start-up work on the store for the tab that owns the workspace: in demo mode
 * the sample workspace is seeded; roll-over and the integrity sweep wait for it.
 */
export function startStore(): Promise<void> {
  started ??= (async () => {
    await localStore.ready;
    if (!demoMode || !(localStore.persistence instanceof MemoryPersistence)) return;
    await seedDemoWorkspace(runCommand);
  })().catch((error: unknown) => console.error("[norla] demo workspace could not be set up:", error));
  return started;
}
