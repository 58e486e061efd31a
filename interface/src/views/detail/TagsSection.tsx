// The item's tags: removed from their chips, added or made in the picker.

import { useEffect, useState } from "react";
import { X } from "lucide-react";
import { commandClient, undoStore } from "../../store/instance";
import { notifyError } from "../../store/errors";
import type { Tag } from "../../store/types";
import { refresh } from "../frame/actions";
import { Section } from "./fields";
import { FindOrCreatePicker, type Taken } from "./FindOrCreate";
import { SAVE_FAILED } from "./edit";

/** Changes the item's tags and pushes the set it had for undo. */
async function retag(itemId: string, before: readonly Tag[], change: () => Promise<unknown>): Promise<void> {
  try {
    await change();
    undoStore.push({ type: "tags", itemId, tagIds: before.map((t) => t.id) });
  } catch (error) {
    notifyError(SAVE_FAILED, error);
  }
  refresh();
}

export function takeTag(itemId: string, linked: readonly Tag[], taken: Taken<Tag>): Promise<void> {
  if ("row" in taken) {
    if (linked.some((t) => t.id === taken.row.id)) return Promise.resolve();
    return retag(itemId, linked, () => commandClient.tagItem(itemId, taken.row.id));
  }
  return retag(itemId, linked, async () => {
    const made = await commandClient.createTag(taken.create);
    await commandClient.tagItem(itemId, made.id);
  });
}

export function TagsSection({ itemId, tags }: { itemId: string; tags: Tag[] }) {
  const [picking, setPicking] = useState(false);
  const [all, setAll] = useState<Tag[] | null>(null);
  useEffect(() => {
    if (!picking) return;
    let current = true;
    commandClient
      .listTags()
      .then((t) => current && setAll(t))
      .catch(() => current && setAll([]));
    return () => {
      current = false;
    };
  }, [picking]);
  return (
    <Section title="Tags">
      <div className="tag-list">
        {tags.map((tag) => (
          <span key={tag.id} className="chip tag-chip detail-tag">
            {tag.color && <span className="tag-dot" style={{ background: tag.color }} aria-hidden />}
            {tag.name}
            <button
              type="button"
              className="chip-remove"
              aria-label={`Remove tag ${tag.name}`}
              onClick={() => void retag(itemId, tags, () => commandClient.untagItem(itemId, tag.id))}
            >
              <X size={11} strokeWidth={2} aria-hidden />
            </button>
          </span>
        ))}
        <button type="button" className="chip add-chip" onClick={() => setPicking(true)}>
          + tag
        </button>
      </div>
      {picking && (
        <FindOrCreatePicker<Tag>
          title="Tags"
          placeholder="Search or create…"
          rows={all}
          nameOf={(t) => t.name}
          createLabel={(name) => `Create tag "${name}"`}
          marked={new Set(tags.map((t) => t.id))}
          onTake={(taken) => void takeTag(itemId, tags, taken)}
          onClose={() => {
            setPicking(false);
            setAll(null);
          }}
        />
      )}
    </Section>
  );
}
