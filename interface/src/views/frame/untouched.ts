// A freshly created item the user left as it was is thrown away a second
// after another item opens, so Control-N followed by a change of mind leaves
// nothing behind.

import { useEffect } from "react";
import { purgeItemCascade } from "../../store/itemOps";
import { commandClient } from "../../store/instance";
import { defaultStatus, readProperties } from "../../store/model";
import type { Item } from "../../store/types";
import { useNavigationStore } from "./navigation";

export const UNTOUCHED_TITLES: ReadonlySet<string> = new Set(["New to-do", "New project", "New goal", "New Routine"]);
export const DISCARD_DELAY_MS = 1000;

const blank = (v: unknown) => v === undefined || v === null || (typeof v === "string" && v.trim() === "");

/** Whether an item still looks exactly as it was made. */
export function isUntouched(item: Item, tagCount: number): boolean {
  if (item.deleted) return false;
  if (!UNTOUCHED_TITLES.has(item.title ?? "")) return false;
  const props = readProperties(item);
  const schedule = props.schedule as { kind?: unknown } | undefined;
  if (schedule && typeof schedule === "object" && schedule.kind === "scheduled") return false;
  if (!blank(props.description)) return false;
  if (!blank(props.due_date)) return false;
  if (props.priority !== undefined && props.priority !== "none") return false;
  if (item.type === "todo" || item.type === "project" || item.type === "goal") {
    if (props.status !== undefined && props.status !== defaultStatus(item.type)) return false;
  }
  return tagCount === 0;
}

/** Purges the item when it is still untouched; any failure leaves it alone. */
export async function discardIfUntouched(id: string): Promise<boolean> {
  try {
    const item = await commandClient.getItem(id);
    const tags = await commandClient.getItemTags(id);
    if (!isUntouched(item, tags.length)) return false;
    await purgeItemCascade(commandClient, id);
    window.dispatchEvent(new Event("norla:refresh"));
    return true;
  } catch {
    return false;
  }
}

/** Watches the open item and looks at the one left behind a second later. */
export function useDiscardUntouched(): void {
  useEffect(() => {
    const timers = new Map<string, number>();
    let previous = useNavigationStore.getState().selectedItemId;
    const unsubscribe = useNavigationStore.subscribe((state) => {
      const open = state.selectedItemId;
      if (open === previous) return;
      if (open && timers.has(open)) {
        window.clearTimeout(timers.get(open));
        timers.delete(open);
      }
      const left = previous;
      previous = open;
      if (!left) return;
      window.clearTimeout(timers.get(left));
      timers.set(
        left,
        window.setTimeout(() => {
          timers.delete(left);
          if (useNavigationStore.getState().selectedItemId === left) return;
          void discardIfUntouched(left);
        }, DISCARD_DELAY_MS),
      );
    });
    return () => {
      unsubscribe();
      for (const t of timers.values()) window.clearTimeout(t);
    };
  }, []);
}
