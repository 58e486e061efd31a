import { describe, expect, it, vi } from "vitest";
import { LEGACY_IMPORTED_KEY, migrateLegacyIfNeeded, normalizeLegacyPayload } from "../../src/imports/legacyMigration";
import type { LegacyPayload, MigrationContext } from "../../src/imports/legacyMigration";
import { legacyNotice } from "../../src/imports/LegacyMigrationNotice";
import type { LocalStore } from "../../src/store/localStore";
import { itemRow, makeStore } from "../store/helpers";

const AT = "2024-01-01T00:00:00.000Z";

function legacyItem(id: string, type: string, properties: unknown, extra: Record<string, unknown> = {}) {
  return {
    id,
    type,
    title: id,
    properties: typeof properties === "string" ? properties : JSON.stringify(properties),
    deleted: false,
    deleted_at: null,
    created_by: "user",
    created_at: AT,
    updated_at: AT,
    sort_order: null,
    ...extra,
  };
}

const tag = (id: string, name = id) => ({ id, name, color: null, created_at: AT, updated_at: AT });
const rel = (id: string, from: string, to: string, rel_type = "parent") => ({ id, from_id: from, to_id: to, rel_type, created_at: AT, updated_at: AT });
const chat = (id: string) => ({ id, title: null, created_at: AT, updated_at: AT });
const message = (id: string, chatId: string, metadata: unknown) => ({ id, chat_id: chatId, role: "user", content: "hi", metadata, created_at: AT });

const props = (item: { properties: string }) => JSON.parse(item.properties);

describe("normalizeLegacyPayload", () => {
  it("turns templates into routines and a todo's template_id into routine_id", () => {
    const out = normalizeLegacyPayload({
      items: [
        legacyItem("tpl", "template", { template_id: "older", trigger: { type: "completion_based", completion_offset: { amount: 2, unit: "day" } } }),
        legacyItem("t1", "todo", { status: "todo", template_id: "tpl" }),
      ],
    });
    expect(out.items.map((i) => i.type)).toEqual(["routine", "todo"]);
    // A routine keeps only the keys of its normal form.
    expect(props(out.items[0])).toEqual({
      trigger: { type: "completion_based", completion_offset: { amount: 2, unit: "day" } },
      instance_defaults: {},
      paused: false,
    });
    expect(props(out.items[1])).toEqual({ status: "todo", priority: "none", routine_id: "tpl" });
  });

  it("leaves template_id and routine_id alone when routine_id is already there", () => {
    const out = normalizeLegacyPayload({ items: [legacyItem("t1", "todo", { status: "done", template_id: "a", routine_id: "b" })] });
    expect(props(out.items[0])).toMatchObject({ template_id: "a", routine_id: "b" });
  });

  it("drops items of other types with their tags and relations; keeps relations between deleted items", () => {
    const out = normalizeLegacyPayload({
      items: [
        legacyItem("g", "goal", { status: "active" }),
        legacyItem("note", "note", {}),
        legacyItem("d1", "project", {}, { deleted: 1, deleted_at: "2024-02-01T00:00:00.000Z" }),
        legacyItem("d2", "todo", {}, { deleted: true }),
      ],
      tags: [tag("t")],
      item_tags: [
        { item_id: "note", tag_id: "t" },
        { item_id: "g", tag_id: "t" },
        { item_id: "g", tag_id: "missing" },
      ],
      relations: [rel("r1", "g", "note"), rel("r2", "d1", "d2"), rel("r3", "g", "d1", "blocks"), rel("r4", "note", "g")],
    });
    expect(out.items.map((i) => [i.id, i.deleted])).toEqual([
      ["g", false],
      ["d1", true],
      ["d2", true],
    ]);
    expect(out.item_tags).toEqual([{ item_id: "g", tag_id: "t" }]);
    expect(out.relations.map((r) => r.id)).toEqual(["r2", "r3"]);
  });

  it("fills absent fields and reads bad properties as an empty object", () => {
    const bare = { id: "x", type: "todo", properties: "not json", created_by: "user", created_at: AT, updated_at: AT };
    const out = normalizeLegacyPayload({
      items: [bare, legacyItem("arr", "goal", "[1]"), legacyItem("empty", "project", "")],
      tags: [{ id: "t", name: "n", created_at: AT, updated_at: AT }],
      chats: [{ id: "c", created_at: AT, updated_at: AT }],
    });
    expect(out.items[0]).toMatchObject({ title: null, deleted: false, deleted_at: null, sort_order: null });
    expect(props(out.items[0])).toEqual({ status: "todo", priority: "none" });
    expect(props(out.items[1])).toEqual({ status: "not_started" });
    expect(props(out.items[2])).toEqual({ status: "not_started" });
    expect(out.tags[0].color).toBeNull();
    expect(out.chats[0].title).toBeNull();
  });

  it("keeps messages of known chats only, with empty metadata as {}", () => {
    const out = normalizeLegacyPayload({
      chats: [chat("c")],
      chat_messages: [message("m1", "c", ""), message("m2", "gone", "{}"), message("m3", "c", '{"a":1}'), message("m4", "c", null)],
    });
    expect(out.chat_messages.map((m) => [m.id, m.metadata])).toEqual([
      ["m1", "{}"],
      ["m3", '{"a":1}'],
      ["m4", "{}"],
    ]);
  });
});

/** A shell and a storage around a real store, recording every native command. */
async function setup(options: { legacy?: LegacyPayload | null; status?: unknown; flag?: string; store?: LocalStore; fail?: string } = {}) {
  const store = options.store ?? (await makeStore()).store;
  const storage = new Map<string, string>();
  if (options.flag !== undefined) storage.set(LEGACY_IMPORTED_KEY, options.flag);
  const calls: string[] = [];
  const context: MigrationContext = {
    inShell: () => true,
    storage: { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => void storage.set(k, v) },
    runCommand: async <T,>(name: string) => {
      calls.push(name);
      if (name === options.fail) throw new Error(`${name} failed`);
      if (name === "legacy_db_status") return ("status" in options ? options.status : { exists: true, migrated: false }) as T;
      if (name === "read_legacy_db") return (options.legacy === undefined ? LEGACY : options.legacy) as T;
      return null as T;
    },
    store,
  };
  return { store, storage, calls, context };
}

const LEGACY: LegacyPayload = {
  items: [legacyItem("g", "goal", { status: "active" }), legacyItem("p", "project", { status: "done" }), legacyItem("n", "note", {})],
  tags: [tag("t")],
  item_tags: [{ item_id: "g", tag_id: "t" }],
  relations: [rel("r", "g", "p")],
  chats: [chat("c")],
  chat_messages: [message("m", "c", "")],
};

describe("migrateLegacyIfNeeded", () => {
  it("imports, persists, sets the flag, marks the file and answers the counts", async () => {
    const { store, storage, calls, context } = await setup();
    const flush = vi.spyOn(store, "flush");
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    const result = await migrateLegacyIfNeeded(context);
    expect(calls).toEqual(["legacy_db_status", "read_legacy_db", "mark_legacy_migrated"]);
    expect(result).toMatchObject({ imported: true, counts: { items: 2, tags: 1, relations: 1, chats: 1 }, report: { mode: "replace", errors: [] } });
    expect(flush).toHaveBeenCalled();
    expect(Date.parse(storage.get(LEGACY_IMPORTED_KEY)!)).not.toBeNaN();
    expect(store.listItems().map((i) => i.id).sort()).toEqual(["g", "p"]);
    expect(info).toHaveBeenCalledWith("[norla] imported legacy norla.db", expect.objectContaining({ mode: "replace" }));
    info.mockRestore();
  });

  it("calls no command at all once the flag is there, whatever its value", async () => {
    const { calls, context } = await setup({ flag: "" });
    expect(await migrateLegacyIfNeeded(context)).toEqual({ imported: false });
    expect(calls).toEqual([]);
  });

  it("does nothing outside the shell", async () => {
    const { calls, context } = await setup();
    expect(await migrateLegacyIfNeeded({ ...context, inShell: () => false })).toEqual({ imported: false });
    expect(calls).toEqual([]);
  });

  it("runs when the shell says migrated but the flag is missing", async () => {
    const { context } = await setup({ status: { exists: true, migrated: true } });
    vi.spyOn(console, "info").mockImplementation(() => {});
    expect(await migrateLegacyIfNeeded(context)).toMatchObject({ imported: true });
  });

  it.each([
    ["no status", null, undefined],
    ["no file", { exists: false, migrated: false }, undefined],
    ["exists not literally true", { exists: "yes" }, undefined],
    ["a null reading", { exists: true }, null],
  ])("stops with %s and leaves the flag unset", async (_name, status, legacy) => {
    const { storage, context } = await setup({ status, legacy });
    expect(await migrateLegacyIfNeeded(context)).toEqual({ imported: false });
    expect(storage.has(LEGACY_IMPORTED_KEY)).toBe(false);
  });

  it.each(["legacy_db_status", "read_legacy_db"])("rejects when %s fails, importing nothing and leaving the flag unset", async (name) => {
    const { store, storage, context } = await setup({ fail: name });
    await expect(migrateLegacyIfNeeded(context)).rejects.toThrow(`${name} failed`);
    expect(storage.has(LEGACY_IMPORTED_KEY)).toBe(false);
    expect(store.listItems()).toEqual([]);
  });

  it("leaves the flag unset when saving fails", async () => {
    const { store, storage, context } = await setup();
    vi.spyOn(store, "flush").mockRejectedValue(new Error("quota exceeded"));
    await expect(migrateLegacyIfNeeded(context)).rejects.toThrow("quota exceeded");
    expect(storage.has(LEGACY_IMPORTED_KEY)).toBe(false);
  });

  it("counts as done when marking the file fails", async () => {
    const { storage, context } = await setup({ fail: "mark_legacy_migrated" });
    vi.spyOn(console, "info").mockImplementation(() => {});
    expect(await migrateLegacyIfNeeded(context)).toMatchObject({ imported: true });
    expect(storage.has(LEGACY_IMPORTED_KEY)).toBe(true);
  });

  it("keeps the rows of a store that already holds some, and never puts an older copy over a newer one", async () => {
    const { store } = await makeStore();
    store.importData(
      {
        items: [
          itemRow("mine", "todo", { status: "todo", priority: "none" }, { title: "made here" }),
          itemRow("g", "goal", { status: "achieved" }, { title: "edited since", updated_at: "2025-06-01T00:00:00.000Z" }),
          itemRow("p", "project", { status: "not_started" }, { title: "older here", updated_at: "2023-01-01T00:00:00.000Z" }),
        ],
      },
      "replace",
    );
    const { context } = await setup({ store });
    vi.spyOn(console, "info").mockImplementation(() => {});
    const result = await migrateLegacyIfNeeded(context);
    expect(result).toMatchObject({ imported: true, report: { mode: "upsert" } });
    const titles = Object.fromEntries(store.listItems().map((i) => [i.id, i.title]));
    expect(titles).toEqual({ mine: "made here", g: "edited since", p: "p" });
    expect(store.listRelations().map((r) => r.id)).toEqual(["r"]);
    // Nothing was purged, so nothing is deleted on the service either.
    expect(store.peekOutbox().filter((m) => m.op === "purge")).toEqual([]);
  });

  it("says item for one and items otherwise", () => {
    expect([0, 1, 2].map(legacyNotice)).toEqual([
      "Imported your existing workspace (0 items).",
      "Imported your existing workspace (1 item).",
      "Imported your existing workspace (2 items).",
    ]);
  });
});
