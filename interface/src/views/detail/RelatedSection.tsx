// The rows related to the open item, opened on click, and the pickers that
// put the item under a project or goal (or a project under the open goal).

import { useEffect, useState } from "react";
import { Check, Folder, Repeat, Target, X } from "lucide-react";
import { commandClient, runBatch, undoStore } from "../../store/instance";
import { createItemNormalized, linkParent } from "../../store/itemOps";
import { notifyError } from "../../store/errors";
import { readProperties } from "../../store/model";
import type { Item } from "../../store/types";
import type { UndoAction } from "../../store/undo";
import { nav, useNavigationStore } from "../frame/navigation";
import { refresh, toggleCompletion } from "../frame/actions";
import { Section } from "./fields";
import { FindOrCreatePicker, type Taken } from "./FindOrCreate";
import { SAVE_FAILED } from "./edit";

export interface AddOffer {
  label: "Add to project" | "Add to goal";
  /** The type of the rows offered. */
  type: "project" | "goal";
  /** Whether the open item is the parent of the row chosen. */
  openIsParent: boolean;
}

/** What the open item offers: a goal takes projects, a project goes under goals, a to-do under projects. */
export function addOffer(type: string): AddOffer | null {
  if (type === "goal") return { label: "Add to project", type: "project", openIsParent: true };
  if (type === "project") return { label: "Add to goal", type: "goal", openIsParent: false };
  if (type === "todo") return { label: "Add to project", type: "project", openIsParent: false };
  return null;
}

/** Links the open item and the chosen row (making the row first when asked), with one undo action. */
export async function linkChosen(open: Item, offer: AddOffer, taken: Taken<Item>): Promise<void> {
  try {
    await runBatch(async () => {
      const undo: UndoAction[] = [];
      let other: Item;
      if ("row" in taken) other = taken.row;
      else other = await createItemNormalized(commandClient, offer.type, taken.create);
      const [parent, child] = offer.openIsParent ? [open, other] : [other, open];
      undo.push({ type: "parents", itemId: child.id, parentIds: await commandClient.getParents(child.id) });
      // Unlinked before the made row is archived, so undo never archives the open item with it.
      if ("create" in taken) undo.push({ type: "create", itemId: other.id, itemType: other.type });
      await linkParent(commandClient, parent.id, child.id);
      undoStore.push(undo.length === 1 ? undo[0] : { type: "batch", actions: undo });
    });
  } catch (error) {
    notifyError(SAVE_FAILED, error);
  }
  refresh();
}

function RowIcon({ item }: { item: Item }) {
  if (item.type === "todo") {
    const status = readProperties(item).status;
    const done = status === "done";
    const cancelled = status === "cancelled";
    return (
      <button
        type="button"
        className={"check" + (done ? " checked" : "") + (cancelled ? " crossed" : "")}
        role="checkbox"
        aria-checked={done}
        aria-label={done || cancelled ? "Reopen" : "Complete"}
        tabIndex={-1}
        onClick={(e) => {
          e.stopPropagation();
          void toggleCompletion([item.id], e.altKey);
        }}
      >
        {done && <Check size={11} strokeWidth={3} aria-hidden />}
        {cancelled && <X size={11} strokeWidth={3} aria-hidden />}
      </button>
    );
  }
  const Icon = item.type === "goal" ? Target : item.type === "routine" ? Repeat : Folder;
  return (
    <span className={"row-icon type-" + item.type} aria-hidden>
      <Icon size={15} strokeWidth={1.75} />
    </span>
  );
}

export function RelatedSection({ item, groups }: { item: Item; groups: { heading: string; rows: Item[] }[] }) {
  const selected = useNavigationStore((s) => s.selectedIds);
  const offer = addOffer(item.type);
  const [picking, setPicking] = useState(false);
  const [choices, setChoices] = useState<Item[] | null>(null);
  const linked = new Set(groups.flatMap((g) => g.rows.map((r) => r.id)));
  useEffect(() => {
    if (!picking || !offer) return;
    let current = true;
    commandClient
      .listItems(offer.type, false)
      .then((rows) => current && setChoices(rows.filter((r) => r.id !== item.id)))
      .catch(() => current && setChoices([]));
    return () => {
      current = false;
    };
  }, [picking, offer?.type, item.id]);
  // The add button sits with the rows of the type it adds.
  const addHeading = offer ? (offer.type === "goal" ? "Goals" : "Projects") : null;
  return (
    <>
      {groups.map((group) => {
        const adds = !item.deleted && offer !== null && group.heading === addHeading;
        if (group.rows.length === 0 && !adds) return null;
        return (
          <Section key={group.heading} title={group.heading}>
            <div className="related-list" role="listbox" aria-label={group.heading}>
              {group.rows.map((row) => {
                const status = readProperties(row).status;
                return (
                  <div
                    key={row.id}
                    role="option"
                    aria-selected={selected.has(row.id)}
                    aria-label={row.title?.trim() ? row.title : "Untitled"}
                    className={"related-row" + (selected.has(row.id) ? " selected" : "") + (status === "done" || status === "cancelled" ? " finished" : "")}
                    onClick={() => nav().openItem(row.id)}
                  >
                    <RowIcon item={row} />
                    <span className={"row-title" + (row.title?.trim() ? "" : " untitled")}>{row.title?.trim() ? row.title : "Untitled"}</span>
                  </div>
                );
              })}
            </div>
            {adds && offer && (
              <button type="button" className="add-related" onClick={() => setPicking(true)}>
                + {offer.label}
              </button>
            )}
          </Section>
        );
      })}
      {picking && offer && (
        <FindOrCreatePicker<Item>
          title={offer.label}
          placeholder={offer.type === "goal" ? "Find or create a goal…" : "Find or create a project…"}
          rows={choices?.filter((c) => !linked.has(c.id)) ?? null}
          nameOf={(r) => r.title ?? ""}
          createLabel={(name) => `Create ${offer.type} "${name}"`}
          icon={(r) => <RowIcon item={r} />}
          onTake={(taken) => void linkChosen(item, offer, taken)}
          onClose={() => {
            setPicking(false);
            setChoices(null);
          }}
        />
      )}
    </>
  );
}
