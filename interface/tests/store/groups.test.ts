import { describe, expect, it } from "vitest";
import type { LocalStore } from "../../src/store/localStore";
import { PARENT_REL } from "../../src/store/types";
import { itemRow, makeStore } from "./helpers";

function rng(seed: number) {
  return () => {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    return seed / 0x7fffffff;
  };
}

/** What each reader answers, worked out from the whole tables. */
function scanned(s: LocalStore, id: string) {
  const { relations, itemTags, tags, chatMessages } = s.db;
  const tagIds = new Set(itemTags.filter((l) => l.item_id === id).map((l) => l.tag_id));
  return {
    children: relations.filter((r) => r.rel_type === PARENT_REL && r.from_id === id).map((r) => r.to_id),
    parents: relations.filter((r) => r.rel_type === PARENT_REL && r.to_id === id).map((r) => r.from_id),
    relations: relations.filter((r) => r.from_id === id || r.to_id === id),
    tags: tags.filter((t) => tagIds.has(t.id)).sort((a, b) => new Intl.Collator().compare(a.name, b.name)),
    byTag: itemTags.filter((l) => l.tag_id === id).map((l) => l.item_id),
    messages: chatMessages.filter((m) => m.chat_id === id).sort((a, b) => (a.created_at < b.created_at ? -1 : a.created_at > b.created_at ? 1 : 0)),
  };
}

function answered(s: LocalStore, id: string) {
  return {
    children: s.getChildren(id),
    parents: s.getParents(id),
    relations: s.getRelations(id),
    tags: s.getItemTags(id),
    byTag: s.getItemsByTag(id),
    messages: s.getChatMessages(id),
  };
}

describe("grouped readers of relations, tag links and messages", () => {
  it.each([1, 2, 3, 4, 5, 6])("seed %i: after random writes they answer what a scan of the tables answers", async (seed) => {
    const random = rng(seed);
    const { store } = await makeStore();
    const pick = <T,>(list: readonly T[]) => list[Math.floor(random() * list.length)];
    const ids = () => [...store.db.items.map((i) => i.id), ...store.db.tags.map((t) => t.id), ...store.db.chats.map((c) => c.id)];
    for (let i = 0; i < 6; i++) store.createItem(pick(["goal", "project", "todo"]), "i" + i);
    const chat = store.createChat("c");
    for (let step = 0; step < 150; step++) {
      const items = store.db.items;
      const r = random();
      if (r < 0.25) {
        try {
          store.createRelation(pick(items).id, pick(items).id, pick([PARENT_REL, PARENT_REL, "link"]));
        } catch {
          // an edge the store refuses
        }
      }
      else if (r < 0.35 && store.db.relations.length > 0) store.deleteRelation(pick(store.db.relations).id);
      else if (r < 0.45) store.createTag("t" + step);
      else if (r < 0.6 && store.db.tags.length > 0) store.tagItem(pick(items).id, pick(store.db.tags).id);
      else if (r < 0.65 && store.db.itemTags.length > 0) {
        const l = pick(store.db.itemTags);
        store.untagItem(l.item_id, l.tag_id);
      } else if (r < 0.7 && store.db.tags.length > 0) store.deleteTag(pick(store.db.tags).id);
      else if (r < 0.75) store.hardDeleteItems([pick(items).id]);
      else if (r < 0.8) store.createItem("todo", "n" + step);
      else if (r < 0.88) store.addChatMessage(chat.id, "user", "m" + step, null);
      else if (r < 0.92) {
        // A bulk change: the groups are built again.
        const rows = Array.from({ length: 20 }, (_, k) => itemRow(`b${step}-${k}`, "todo", {}));
        store.importData({ items: rows, relations: rows.slice(1).map((row, k) => ({ id: `br${step}-${k}`, from_id: items[0]?.id ?? row.id, to_id: row.id, rel_type: PARENT_REL, created_at: "x", updated_at: "x" })) }, "upsert");
      } else if (r < 0.96) store.deleteRelation(store.db.relations[0]?.id ?? "none");
      else if (items.length > 0) store.getRelations(pick(items).id);
      for (const id of ids()) expect(answered(store, id)).toEqual(scanned(store, id));
    }
  });

  it("a relation from an item to itself is listed once among its relations", async () => {
    const { store } = await makeStore();
    const item = store.createItem("todo", "self");
    const loop = store.createRelation(item.id, item.id, "link");
    expect(store.getRelations(item.id)).toEqual([loop]);
  });
});
