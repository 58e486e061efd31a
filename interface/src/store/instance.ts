// The interface's one store and the entry points over it.

import { LocalStore } from "./localStore";
import type { Persistence } from "./persistence";
import { IndexedDbPersistence, MemoryPersistence } from "./persistence";
import { createCommandRunner } from "./commands";
import type { ChangeListener } from "./localStore";
import { isDemoMode } from "./demo";
import { createLookups } from "./lookups";
import { UndoStore } from "./undo";
import { sweepIntegrity } from "./integrity";

/** IndexedDB unless demo mode is on or the platform has none. Chosen once, before the store is made. */
export function choosePersistence(): Persistence {
  if (!isDemoMode() && typeof indexedDB !== "undefined") return new IndexedDbPersistence(indexedDB);
  return new MemoryPersistence();
}

export const localStore = new LocalStore(choosePersistence());

export const { runCommand, commandClient, runBatch } = createCommandRunner(localStore);

export function onChange(listener: ChangeListener): () => void {
  return localStore.onChange(listener);
}

export const { itemLookup, parentGraph, drop: dropLookups } = createLookups(runCommand);

export const undoStore = new UndoStore(commandClient);

export function runIntegritySweep(): Promise<void> {
  return sweepIntegrity(commandClient, runBatch);
}
