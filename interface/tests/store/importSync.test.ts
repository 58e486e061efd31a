import { describe, expect, it } from "vitest";
import { branch, makeStore, settle, stateOf } from "./helpers";
import type { LocalStore } from "../../src/store/localStore";
import type { Item } from "../../src/store/types";

function populate(store: LocalStore) {
  const { goal } = branch(store);
  const tag = store.createTag("work");
  store.tagItem(goal.id, tag.id);
  const chat = store.createChat("c");
  store.addChatMessage(chat.id, "user", "hi", null);
}

const item = (id: string, updated = "2024-01-01T00:00:00.000Z"): Item => ({
  id,
  type: "todo",
  title: id,
  properties: "{}",
  deleted: false,
  deleted_at: null,
  created_by: "user",
  created_at: updated,
  updated_at: updated,
  sort_order: null,
});

describe("import_data", () => {
  it("merge of the store's own export doubles everything under new ids and maps tags by name", async () => {
    const { store } = await makeStore();
    populate(store);
    const payload = store.exportData();
    const report = store.importData(payload, "merge");
    expect(report).toEqual({
      mode: "merge",
      created: { items: 4, tags: 0, relations: 3, item_tags: 1, chats: 1, chat_messages: 1 },
      updated: { items: 0, tags: 0, chats: 0 },
      skipped: 1,
      errors: [],
    });
    const data = store.exportData();
    expect([data.items.length, data.relations.length, data.chats.length, data.chat_messages.length, data.tags.length]).toEqual([8, 6, 2, 2, 1]);
    expect(new Set(data.items.map((i) => i.id)).size).toBe(8);
    expect(data.item_tags.every((l) => l.tag_id === payload.tags[0].id)).toBe(true);
    const newMessage = data.chat_messages[1];
    expect(newMessage.chat_id).toBe(data.chats[1].id);
    expect(newMessage.metadata).toBe("{}");
  });

  it("upsert replaces by id, maps a same-named tag and counts updates", async () => {
    const { store } = await makeStore();
    const tag = store.createTag("work");
    store.importData({ items: [item("a")] }, "upsert");
    const report = store.importData(
      {
        items: [item("a", "2024-02-01T00:00:00.000Z"), item("b")],
        tags: [{ id: "other", name: "work", color: null, created_at: "x", updated_at: "2030-01-01T00:00:00.000Z" }],
        item_tags: [{ item_id: "b", tag_id: "other" }],
      },
      "upsert",
    );
    expect(report.created).toMatchObject({ items: 1, tags: 0, item_tags: 1 });
    expect(report.updated).toEqual({ items: 1, tags: 1, chats: 0 });
    expect(store.getItem("a").updated_at).toBe("2024-02-01T00:00:00.000Z");
    expect(store.db.tags).toEqual([{ ...tag, updated_at: "2030-01-01T00:00:00.000Z" }]);
    expect(store.db.itemTags).toEqual([{ item_id: "b", tag_id: tag.id }]);
  });

  it("replace purges old rows, and a row imported under an old key reaches the outbox only as its upsert", async () => {
    const { store } = await makeStore();
    store.importData({ items: [item("keep"), item("drop")] }, "upsert");
    store.ackOutbox(store.peekOutbox().map((m) => m.id));
    const pendingChat = store.createChat("pending");
    store.importData({ items: [item("keep", "2024-05-05T00:00:00.000Z"), item("new")] }, "replace");
    const outbox = store.peekOutbox().map((m) => `${m.op} ${m.table} ${m.key}`);
    expect(outbox).toEqual([`purge items drop`, `purge chats ${pendingChat.id}`, `upsert items keep`, `upsert items new`]);
    expect(store.db.items.map((i) => i.id)).toEqual(["keep", "new"]);
    expect(store.db.chats).toEqual([]);
  });

  it("skips rows that point at missing rows, reports them and cuts the list at 20", async () => {
    const { store } = await makeStore();
    const links = Array.from({ length: 23 }, (_, i) => ({ item_id: "x" + i, tag_id: "t" }));
    const report = store.importData(
      {
        items: [item("a")],
        relations: [{ id: "r", from_id: "a", to_id: "gone", rel_type: "parent", created_at: "x", updated_at: "x" }],
        chat_messages: [{ id: "m", chat_id: "nochat", role: "user", content: "", metadata: null, created_at: "x" }],
        item_tags: links,
      },
      "merge",
    );
    expect(report.skipped).toBe(25);
    expect(report.errors).toHaveLength(21);
    expect(report.errors[0]).toBe("item_tag references missing endpoint: item=x0 tag=t");
    expect(report.errors[20]).toBe("… 5 more errors omitted");
    expect(store.db.relations).toEqual([]);
    expect(store.db.chatMessages).toEqual([]);
    expect(store.db.items).toHaveLength(1);
  });

  it("an unknown mode fails before anything changes", async () => {
    const { store, persistence } = await makeStore();
    populate(store);
    await store.flush();
    const saves = persistence.saves;
    const before = stateOf(store);
    expect(() => store.importData({ items: [item("a")] }, "overwrite")).toThrow("unknown import mode: overwrite");
    await settle();
    expect(stateOf(store)).toBe(before);
    expect(persistence.saves).toBe(saves);
  });
});

describe("applyRemote", () => {
  const cases: [string, string | undefined, boolean][] = [
    ["a later pulled row wins", "2999-01-01T00:00:00.000Z", true],
    ["an earlier pulled row loses", "2000-01-01T00:00:00.000Z", false],
    ["a pulled deletion loses", undefined, false],
  ];

  it.each(cases)("against a pending local change: %s", async (_, pulledAt, wins) => {
    const { store } = await makeStore();
    const local = store.createItem("todo", "local");
    const change = pulledAt === undefined ? { table: "items", key: local.id } : { table: "items", key: local.id, row: { ...local, title: "remote", updated_at: pulledAt } };
    store.applyRemote([change]);
    expect(store.getItem(local.id).title).toBe(wins ? "remote" : "local");
    expect(store.peekOutbox().map((m) => m.key)).toEqual([local.id]);
  });

  it("applies rows without pending changes, never records, and notifies remote", async () => {
    const { store } = await makeStore();
    const seen: unknown[] = [];
    store.onChange((c) => seen.push(c));
    store.applyRemote([
      { table: "items", key: "a", row: item("a") },
      { table: "item_tags", key: "a:t", row: { item_id: "a", tag_id: "t" } },
      { table: "items", key: "zzz" },
    ]);
    store.applyRemote([{ table: "items", key: "a", row: item("a") }]);
    expect(store.peekOutbox()).toEqual([]);
    expect(store.db.items).toEqual([item("a")]);
    expect(seen).toEqual([{ source: "remote", tables: ["items", "item_tags"] }]);
  });

  it("an unknown table fails and changes nothing", async () => {
    const { store } = await makeStore();
    const before = stateOf(store);
    expect(() => store.applyRemote([{ table: "items", key: "a", row: item("a") }, { table: "notes", key: "n" }])).toThrow("unknown table: notes");
    expect(stateOf(store)).toBe(before);
  });
});

describe("sync bookkeeping", () => {
  it("seeds the outbox with every row not yet in it, in table order", async () => {
    const { store } = await makeStore();
    populate(store);
    store.ackOutbox(store.peekOutbox().map((m) => m.id));
    const t = store.createTag("fresh");
    expect(store.seedOutboxFromState()).toBe(4 + 3 + 1 + 1 + 1 + 1);
    const tables = store.peekOutbox().map((m) => m.table);
    expect(tables.slice(1)).toEqual(["items", "items", "items", "items", "tags", "relations", "relations", "relations", "item_tags", "chats", "chat_messages"]);
    expect(store.peekOutbox()[0].key).toBe(t.id);
    expect(store.seedOutboxFromState()).toBe(0);
  });

  it("reset, replaceAll and the sync record", async () => {
    const { store } = await makeStore();
    populate(store);
    const device = store.syncState().deviceId;
    store.claimOwner("u1");
    store.setLastPulledSeq(7);
    expect(store.syncState()).toEqual({ deviceId: device, lastPulledSeq: 7, ownerUserId: "u1" });
    const pending = store.peekOutbox().length;
    store.replaceAll({ items: [item("s")], tags: [] }, 42);
    expect(store.db.items).toEqual([item("s")]);
    expect(store.db.relations).toEqual([]);
    expect(store.peekOutbox()).toHaveLength(pending);
    expect(store.syncState()).toMatchObject({ lastPulledSeq: 42, bootstrapped: true, ownerUserId: "u1" });
    store.resetForNewAccount();
    expect(store.peekOutbox()).toEqual([]);
    expect(store.db.items).toEqual([]);
    expect(store.syncState().deviceId).not.toBe(device);
    expect(store.syncState().lastPulledSeq).toBe(0);
  });
});
