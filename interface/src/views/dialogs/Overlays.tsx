// The frame's dialogs and the window events that open them.

import { useEffect, useState } from "react";
import { closeProject, countDescendants, projectCloseQuestion, purgeConfirmation, unfinishedTodos, type ClosingStatus } from "../../store/itemOps";
import type { UndoAction } from "../../store/undo";
import { purgeWithUndo } from "./purge";
import { commandClient, itemLookup, parentGraph, runBatch, undoStore } from "../../store/instance";
import { notifyError, toast } from "../../store/errors";
import type { Item } from "../../store/types";
import { Dialog } from "./Dialog";
import { setFrame, useFrameStore, type Confirmation } from "../frame/frameStore";
import { MIXED_MOVE, moveTargetType } from "./moveTo";
import { MoveToPicker, ReschedulePicker } from "./Pickers";
import { SearchDialog } from "./SearchDialog";
import { FrameItemMenu } from "./ItemMenu";
import { duplicateRows } from "../frame/duplicate";
import { refresh, refreshSoon } from "../frame/actions";
import "./dialogs.css";
import { nav } from "../frame/navigation";

function idsOf(event: Event): string[] {
  const ids = (event as CustomEvent).detail?.ids;
  return Array.isArray(ids) ? ids.filter((x): x is string => typeof x === "string") : [];
}

/** Listens for the events that open the frame's dialogs. */
function useOverlayEvents() {
  useEffect(() => {
    const onMoveTo = async (event: Event) => {
      const ids = idsOf(event);
      if (ids.length === 0) return;
      const items: Item[] = [];
      for (const id of ids) {
        try {
          items.push(await commandClient.getItem(id));
        } catch {
          // skipped
        }
      }
      if (!moveTargetType(items)) {
        toast(MIXED_MOVE);
        return;
      }
      setFrame({ moveToIds: items.map((i) => i.id) });
    };
    const onConfirmDelete = (event: Event) => {
      const ids = idsOf(event);
      if (ids.length > 0) setFrame({ confirmation: { kind: "delete", ids } });
    };
    const onProjectStatus = async (event: Event) => {
      const detail = (event as CustomEvent).detail as { projectId?: unknown; targetStatus?: unknown } | undefined;
      const projectId = typeof detail?.projectId === "string" ? detail.projectId : null;
      const target = detail?.targetStatus === "done" || detail?.targetStatus === "cancelled" ? detail.targetStatus : null;
      if (!projectId || !target) return;
      try {
        const open = await unfinishedTodos(commandClient, projectId);
        if (open.length === 0) await closeProjectWithUndo(projectId, target, target);
        else setFrame({ confirmation: { kind: "project-status", projectId, targetStatus: target, openCount: open.length } });
      } catch (error) {
        notifyError("Could not change the project's status", error);
      }
    };
    const onDuplicate = (event: Event) => {
      const ids = idsOf(event);
      if (ids.length > 0) void duplicateRows(ids);
    };
    const moveTo = (e: Event) => void onMoveTo(e);
    const projectStatus = (e: Event) => void onProjectStatus(e);
    window.addEventListener("norla:show-move-to", moveTo);
    window.addEventListener("norla:confirm-delete", onConfirmDelete);
    window.addEventListener("norla:project-status-confirm", projectStatus);
    window.addEventListener("norla:duplicate", onDuplicate);
    return () => {
      window.removeEventListener("norla:show-move-to", moveTo);
      window.removeEventListener("norla:confirm-delete", onConfirmDelete);
      window.removeEventListener("norla:project-status-confirm", projectStatus);
      window.removeEventListener("norla:duplicate", onDuplicate);
    };
  }, []);
}

export function Overlays() {
  useOverlayEvents();
  const { searchOpen, moveToIds, rescheduleIds, confirmation } = useFrameStore();
  return (
    <>
      {searchOpen && <SearchDialog />}
      {moveToIds && <MoveToPicker ids={moveToIds} />}
      {rescheduleIds && <ReschedulePicker ids={rescheduleIds} />}
      {confirmation && <ConfirmDialog confirmation={confirmation} />}
      <FrameItemMenu />
    </>
  );
}

/**
 * Gives the project's open to-dos one status and the project its target
 * status, as one batch with one undo action for all of it.
 */
export async function closeProjectWithUndo(projectId: string, target: ClosingStatus, todosTo: ClosingStatus): Promise<void> {
  const project = await commandClient.getItem(projectId);
  const open = await unfinishedTodos(commandClient, projectId);
  await runBatch(() => closeProject(commandClient, projectId, target, todosTo));
  // To-dos first: putting them back re-derives the project's status, which its own entry then overrides.
  const actions: UndoAction[] = open.map((t) => ({ type: "update", itemId: t.id, prevProperties: t.properties }));
  actions.push({ type: "update", itemId: projectId, prevProperties: project.properties });
  undoStore.push(actions.length === 1 ? actions[0] : { type: "batch", actions });
  for (const t of open) window.dispatchEvent(new CustomEvent("norla:status-change", { detail: { itemId: t.id, status: todosTo } }));
  window.dispatchEvent(new CustomEvent("norla:status-change", { detail: { itemId: projectId, status: target } }));
  refreshSoon();
}

/** Purges for good through the confirmation's "Delete", with an undo action that puts the rows back. */
export async function purgeFromViews(ids: readonly string[]): Promise<void> {
  await purgeWithUndo(commandClient, undoStore, ids);
  nav().clearSelection();
  refresh();
}

function ConfirmDialog({ confirmation }: { confirmation: Confirmation }) {
  const close = () => setFrame({ confirmation: null });
  const [text, setText] = useState<{ heading: string; body: string; options: { label: string; run: () => void; destructive?: boolean }[] } | null>(null);

  useEffect(() => {
    let current = true;
    (async () => {
      if (confirmation.kind === "delete") {
        const [items, graph] = await Promise.all([itemLookup(), parentGraph()]);
        const counts = countDescendants(
          (id) => items.get(id),
          (id) => graph.childrenOf.get(id) ?? [],
          confirmation.ids,
        );
        const t = purgeConfirmation(confirmation.ids.length, counts);
        return { heading: t.heading, body: t.body, options: [{ label: t.confirm, destructive: true, run: () => void purgeFromViews(confirmation.ids) }] };
      }
      if (confirmation.kind === "project-status") {
        const q = projectCloseQuestion(confirmation.targetStatus, confirmation.openCount);
        return {
          heading: q.heading,
          body: q.text,
          options: q.options.map((o) => ({
            label: o.label,
            run: () =>
              void closeProjectWithUndo(confirmation.projectId, confirmation.targetStatus, o.status).catch((error: unknown) =>
                notifyError("Could not change the project's status", error),
              ),
          })),
        };
      }
      return {
        heading: "Delete tag?",
        body: `Delete tag "${confirmation.name}"? Items will no longer carry this tag.`,
        options: [
          {
            label: "Delete",
            destructive: true,
            run: () =>
              void commandClient
                .deleteTag(confirmation.tagId)
                .then(refresh)
                .catch((error: unknown) => notifyError("Could not delete the tag", error)),
          },
        ],
      };
    })()
      .then((t) => current && setText(t))
      .catch((error: unknown) => console.error("[norla] confirmation failed:", error));
    return () => {
      current = false;
    };
  }, [confirmation]);

  // Enter confirms through the window's key handler.
  useEffect(() => {
    const accept = () => {
      if (!text) return;
      close();
      text.options[0].run();
    };
    window.addEventListener("norla:confirm-accept", accept);
    return () => window.removeEventListener("norla:confirm-accept", accept);
  }, [text]);

  if (!text) return null;
  return (
    <Dialog title={text.heading} onClose={close} className="confirm">
      <p className="confirm-body">{text.body}</p>
      <div className="confirm-actions">
        <button type="button" onClick={close}>
          Cancel
        </button>
        {[...text.options].reverse().map((o, i) => (
          <button
            key={o.label}
            type="button"
            className={o.destructive ? "danger" : i === text.options.length - 1 ? "primary" : ""}
            onClick={() => {
              close();
              o.run();
            }}
          >
            {o.label}
          </button>
        ))}
      </div>
    </Dialog>
  );
}
