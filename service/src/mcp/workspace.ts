// Runs one planner tool over a user's workspace with the planner's own code:
// the workspace is loaded into the interface's `LocalStore`, the interface's
// executor runs the tool there, and the changes it recorded are pushed like a
// device's, so they get sequence numbers and poke the user's devices.
//
// The push only lands if the workspace did not change since it was read;
// otherwise the tool runs again on the newer workspace, so a tool never
// writes over a change it did not see.

import { LocalStore } from "../../../interface/src/store/localStore";
import { MemoryPersistence } from "../../../interface/src/store/persistence";
import { emptySnapshot } from "../../../interface/src/store/snapshot";
import type { StoreSnapshot } from "../../../interface/src/store/snapshot";
import type { Item, ItemTag, Relation, Tag, Chat, ChatMessage } from "../../../interface/src/store/types";
import { executeTool } from "../../../interface/src/agent/tools";
import type { Db, Tx } from "../storage/db";
import { readSnapshot } from "../sync/read";
import { applyPush } from "../sync/push";
import type { Mutation } from "../sync/push";

export interface ToolOutcome {
  text: string;
  isError: boolean;
  /** The sequence number the tool's changes were stored under, when it changed anything. */
  seq: number | null;
}

const ATTEMPTS = 5;
const DEVICE_ID = "service-mcp";

class WorkspaceMoved extends Error {}

export async function runTool(db: Db, userId: string, name: string, input: unknown, options: { timeZone?: string | null; now?: () => Date } = {}): Promise<ToolOutcome> {
  const outcome = await inWorkspace(db, userId, async (store) => {
    try {
      return { text: await executeTool(store, name, input, { timeZone: options.timeZone ?? "UTC" }), isError: false };
    } catch (error) {
      // What the tool changed before it failed is kept, as in the planner.
      return { text: error instanceof Error ? error.message : String(error), isError: true };
    }
  }, { now: options.now });
  return { ...outcome.result, seq: outcome.seq };
}

export interface WorkspaceOptions {
  now?: () => Date;
  /**
   * Checked inside the storing transaction, after the user's pushes are
   * ordered: false drops the work's changes (someone else did it already).
   */
  stillWanted?: (tx: Tx) => Promise<boolean>;
  /** Runs inside the storing transaction, whether or not the work changed rows. */
  alsoInTransaction?: (tx: Tx) => Promise<void>;
}

/**
 * Runs `work` on the user's workspace in a `LocalStore` and stores what it
 * changed as one push. If the workspace moved on while `work` ran, runs it
 * again on the newer workspace.
 */
export async function inWorkspace<T>(db: Db, userId: string, work: (store: LocalStore) => Promise<T>, options: WorkspaceOptions = {}): Promise<{ result: T; seq: number | null }> {
  for (let attempt = 1; ; attempt++) {
    const { store, serverSeq } = await loadWorkspace(db, userId);
    const result = await work(store);
    try {
      const seq = await savePending(db, userId, store, serverSeq, options);
      return { result, seq };
    } catch (error) {
      if (!(error instanceof WorkspaceMoved)) throw error;
      if (attempt >= ATTEMPTS) throw new Error("the workspace kept changing while the tool ran; try again");
    }
  }
}

/** The user's workspace as it is now, in a `LocalStore` whose changes go nowhere unless stored. */
export async function loadWorkspace(db: Db, userId: string): Promise<{ store: LocalStore; serverSeq: number }> {
  const snapshot = await readSnapshot(db, userId);
  const store = new LocalStore(new MemoryPersistence(storeSnapshot(snapshot)), DEVICE_ID);
  await store.ready;
  return { store, serverSeq: snapshot.serverSeq };
}

async function savePending(db: Db, userId: string, store: LocalStore, readAt: number, options: WorkspaceOptions): Promise<number | null> {
  const mutations = store.peekOutbox() as unknown as Mutation[];
  if (mutations.length === 0 && !options.alsoInTransaction) return null;
  return db.transaction(async (tx) => {
    const result = await applyPush(
      tx,
      { userId, sessionId: null, deviceId: null, now: options.now?.() ?? new Date(), expectedSeq: readAt, stillWanted: options.stillWanted },
      mutations,
    );
    if (result.dropped) return null;
    if (result.moved) throw new WorkspaceMoved();
    const refused = result.rejected[0];
    if (refused) throw new Error(`the service refused the change: ${refused.reason}${refused.detail ? " (" + refused.detail + ")" : ""}`);
    await options.alsoInTransaction?.(tx);
    return result.seq;
  });
}

function storeSnapshot(s: Awaited<ReturnType<typeof readSnapshot>>): StoreSnapshot {
  const snapshot = emptySnapshot(DEVICE_ID);
  snapshot.items = s.items as Item[];
  snapshot.relations = s.relations as Relation[];
  snapshot.tags = s.tags as Tag[];
  snapshot.itemTags = s.item_tags as ItemTag[];
  snapshot.chats = s.chats as Chat[];
  snapshot.chatMessages = s.chat_messages as ChatMessage[];
  snapshot.sync = { deviceId: DEVICE_ID, lastPulledSeq: s.serverSeq, bootstrapped: true };
  return snapshot;
}
