// The single entry to planner data: store commands by name, everything else
// to the shell. Views and tools go through here; what they change is
// announced from the store's own change notification (see changes.ts).

import type { Chat, ChatMessage, Item, Relation, Tag } from "./types";
import type { ExportPayload, ImportReport } from "./snapshot";
import type { LocalStore, RemovalReport } from "./localStore";
import { inShell, invoke } from "../platform";
import { announceChanges } from "./changes";
import type { StoreChange } from "./snapshot";

type Awaitable<T> = T | Promise<T>;

/**
 * The store's operations under their camelCase names. Both `LocalStore`
 * (answering at once) and `commandClient` (answering through `runCommand`)
 * have this shape, so item operations run over either.
 */
export interface StoreClient {
  createItem(itemType: string, title?: string | null, properties?: string | null): Awaitable<Item>;
  getItem(id: string): Awaitable<Item>;
  listItems(itemType?: string | null, includeDeleted?: boolean | null): Awaitable<Item[]>;
  updateItem(id: string, title?: string | null, properties?: string | null): Awaitable<Item>;
  deleteItem(id: string): Awaitable<void>;
  deleteItems(ids: readonly string[]): Awaitable<string[]>;
  restoreItem(id: string): Awaitable<void>;
  hardDeleteItem(id: string): Awaitable<void>;
  hardDeleteItems(ids: readonly string[]): Awaitable<string[]>;
  reorderItems(updates: ReadonlyArray<readonly [string, number | null]>): Awaitable<void>;
  createRelation(fromId: string, toId: string, relType: string): Awaitable<Relation>;
  getChildren(itemId: string): Awaitable<string[]>;
  getParents(itemId: string): Awaitable<string[]>;
  getRelations(itemId: string): Awaitable<Relation[]>;
  listRelations(): Awaitable<Relation[]>;
  deleteRelation(id: string): Awaitable<void>;
  cleanupInvalidRelations(): Awaitable<{ removed: RemovalReport[] }>;
  createTag(name: string, color?: string | null): Awaitable<Tag>;
  listTags(): Awaitable<Tag[]>;
  tagItem(itemId: string, tagId: string): Awaitable<void>;
  untagItem(itemId: string, tagId: string): Awaitable<void>;
  getItemTags(itemId: string): Awaitable<Tag[]>;
  getItemsByTag(tagId: string): Awaitable<string[]>;
  renameTag(id: string, name: string): Awaitable<void>;
  deleteTag(id: string): Awaitable<void>;
  searchItems(query: string, includeTerminal?: boolean | null): Awaitable<Item[]>;
  createChat(title?: string | null): Awaitable<Chat>;
  listChats(): Awaitable<Chat[]>;
  getChatMessages(chatId: string): Awaitable<ChatMessage[]>;
  addChatMessage(chatId: string, role: string, content: string, metadata?: string | null): Awaitable<ChatMessage>;
  updateChatTitle(id: string, title: string | null): Awaitable<void>;
  deleteChat(id: string): Awaitable<void>;
  exportData(): Awaitable<ExportPayload>;
  importData(payload: Partial<ExportPayload>, mode: string): Awaitable<ImportReport>;
  wipeAllData(): Awaitable<void>;
}

export type CommandMethod = keyof StoreClient;

/** The same operations, always answering with a promise. */
export type CommandClient = {
  [M in CommandMethod]: (...args: Parameters<StoreClient[M]>) => Promise<Awaited<ReturnType<StoreClient[M]>>>;
};

export interface StoreCommand {
  method: CommandMethod;
  name: string;
  args: readonly string[];
  /** Whether a successful run can change what the planner's views show (and so brings a refresh). */
  refresh: boolean;
}

const command = (method: CommandMethod, name: string, args: readonly string[], refresh: boolean): StoreCommand => ({ method, name, args, refresh });

export const STORE_COMMANDS: readonly StoreCommand[] = [
  command("createItem", "create_item", ["itemType", "title", "properties"], true),
  command("getItem", "get_item", ["id"], false),
  command("listItems", "list_items", ["itemType", "includeDeleted"], false),
  command("updateItem", "update_item", ["id", "title", "properties"], true),
  command("deleteItem", "delete_item", ["id"], true),
  command("deleteItems", "delete_items", ["ids"], true),
  command("restoreItem", "restore_item", ["id"], true),
  command("hardDeleteItem", "hard_delete_item", ["id"], true),
  command("hardDeleteItems", "hard_delete_items", ["ids"], true),
  command("reorderItems", "reorder_items", ["updates"], true),
  command("createRelation", "create_relation", ["fromId", "toId", "relType"], true),
  command("getChildren", "get_children", ["itemId"], false),
  command("getParents", "get_parents", ["itemId"], false),
  command("getRelations", "get_relations", ["itemId"], false),
  command("listRelations", "list_relations", [], false),
  command("deleteRelation", "delete_relation", ["id"], true),
  command("cleanupInvalidRelations", "cleanup_invalid_relations", [], true),
  command("createTag", "create_tag", ["name", "color"], true),
  command("listTags", "list_tags", [], false),
  command("tagItem", "tag_item", ["itemId", "tagId"], true),
  command("untagItem", "untag_item", ["itemId", "tagId"], true),
  command("getItemTags", "get_item_tags", ["itemId"], false),
  command("getItemsByTag", "get_items_by_tag", ["tagId"], false),
  command("renameTag", "rename_tag", ["id", "name"], true),
  command("deleteTag", "delete_tag", ["id"], true),
  command("searchItems", "search_items", ["query", "includeTerminal"], false),
  command("createChat", "create_chat", ["title"], false),
  command("listChats", "list_chats", [], false),
  command("getChatMessages", "get_chat_messages", ["chatId"], false),
  command("addChatMessage", "add_chat_message", ["chatId", "role", "content", "metadata"], false),
  command("updateChatTitle", "update_chat_title", ["id", "title"], false),
  command("deleteChat", "delete_chat", ["id"], false),
  command("exportData", "export_data", [], false),
  command("importData", "import_data", ["payload", "mode"], true),
  command("wipeAllData", "wipe_all_data", [], true),
];

const BY_NAME = new Map(STORE_COMMANDS.map((c) => [c.name, c]));

export function isStoreCommand(name: string): boolean {
  return BY_NAME.has(name);
}

/**
 * Runs a store command by name on anything with the `StoreClient` methods.
 * Missing arguments are passed as null.
 */
export function dispatchCommand(target: StoreClient, name: string, args?: Record<string, unknown> | null): Promise<unknown> {
  const entry = BY_NAME.get(name);
  if (!entry) return Promise.reject(new Error("unknown command: " + name));
  return Promise.resolve().then(() => callEntry(target, entry, args ?? {}));
}

function callEntry(target: StoreClient, entry: StoreCommand, args: Record<string, unknown>): unknown {
  const positional = entry.args.map((key) => args[key] ?? null);
  return (target[entry.method] as (...a: unknown[]) => unknown).apply(target, positional);
}

export interface CommandRunner {
  runCommand<T = unknown>(name: string, args?: Record<string, unknown> | null): Promise<T>;
  commandClient: CommandClient;
  /** The same commands, their changes tagged "undo": the undo stack runs on it. */
  undoClient: CommandClient;
  /** Holds refresh events back while the action runs; one follows at its end if anything changed meanwhile. */
  runBatch<T>(action: () => Promise<T>): Promise<T>;
}

export { REFRESH_EVENT } from "./changes";

/** Builds the entry point over one store; the interface uses the one over `localStore`. */
export function createCommandRunner(store: LocalStore): CommandRunner {
  const announcer = announceChanges(store);

  const run = async <T,>(name: string, args: Record<string, unknown> | null | undefined, source: StoreChange["source"]): Promise<T> => {
    const entry = BY_NAME.get(name);
    if (!entry) {
      if (inShell()) return invoke<T>(name, args ?? {});
      console.warn(`[norla] native command ${name} is only available in the desktop app`);
      return undefined as T;
    }
    await store.ready;
    return store.withSource(source, () => callEntry(store, entry, args ?? {})) as T;
  };

  const clientOf = (source: StoreChange["source"]): CommandClient => {
    const client = {} as Record<string, (...a: unknown[]) => Promise<unknown>>;
    for (const entry of STORE_COMMANDS) {
      client[entry.method] = (...positional: unknown[]) => {
        const args: Record<string, unknown> = {};
        entry.args.forEach((key, i) => (args[key] = positional[i] ?? null));
        return run(entry.name, args, source);
      };
    }
    return client as unknown as CommandClient;
  };

  return {
    runCommand: (name, args) => run(name, args, "local"),
    commandClient: clientOf("local"),
    undoClient: clientOf("undo"),
    runBatch: (action) => announcer.batch(action),
  };
}
