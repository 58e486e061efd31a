// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { makeStore, tree } from "../store/helpers";
import { UndoStore } from "../../src/store/undo";
import { purgeWithUndo } from "../../src/views/dialogs/purge";

describe("permanent delete from the views", () => {
  it("purge from the archive and undo brings back rows, relations and links but not a deleted tag", async () => {
    const { store } = await makeStore();
    const { goal, project, todos } = await tree(store);
    const keep = store.createTag("keep");
    const gone = store.createTag("gone");
    store.tagItem(todos[0].id, keep.id);
    store.tagItem(todos[1].id, gone.id);
    const undo = new UndoStore(store);
    const toasts: string[] = [];
    window.addEventListener("norla:toast", (e) => toasts.push((e as CustomEvent<string>).detail));
    const before = store.exportData();
    await purgeWithUndo(store, undo, [goal.id]);
    expect(store.listItems(null, true)).toEqual([]);
    expect(toasts).toContain("5 items deleted");
    store.deleteTag(gone.id);
    expect(await undo.undo()).toBe(true);
    const after = store.exportData();
    expect(new Set(after.items.map((i) => i.id))).toEqual(new Set(before.items.map((i) => i.id)));
    expect(after.relations).toHaveLength(before.relations.length);
    expect(after.item_tags).toEqual([{ item_id: todos[0].id, tag_id: keep.id }]);
    expect(await undo.redo()).toBe(true);
    expect(store.getChildren(project.id)).toEqual([]);
    expect(store.listItems(null, true)).toEqual([]);
  });
});
