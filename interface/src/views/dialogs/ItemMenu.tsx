// The context menu of the rows under the pointer (the right-clicked row, or
// the whole selection it belongs to): each action beside its key, so the
// menu teaches the keyboard. Opened at the pointer, or at the selected row
// with the menu key; Up and Down walk it, Enter takes, Escape closes.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import type { KeyboardEvent as ReactKeyboardEvent } from "react";
import { createPortal } from "react-dom";
import { commandClient, undoStore } from "../../store/instance";
import { restoreItemCascade } from "../../store/itemOps";
import { notifyError } from "../../store/errors";
import { readProperties } from "../../store/model";
import type { Item } from "../../store/types";
import { archiveRows, moveToToday, refresh, toggleCompletion } from "../frame/actions";
import { setFrame, useFrameStore } from "../frame/frameStore";
import { nav } from "../frame/navigation";
import { shortcut, type ShortcutName } from "../frame/shortcuts";

export interface ItemMenuAt {
  itemId: string;
  /** The rows it acts on; the item alone when absent. */
  ids?: readonly string[];
  x: number;
  y: number;
}

interface Entry {
  label: string;
  keys?: ShortcutName;
  danger?: boolean;
  run: () => void;
}

/** Opens the menu for a row: the selection when the row is part of it, else the row alone (then selected). */
export function openRowMenu(itemId: string, x: number, y: number): void {
  const s = nav();
  const inSelection = s.selectedIds.has(itemId);
  if (!inSelection && s.selectedItemId !== itemId) s.selectRange([itemId]);
  const ids = inSelection && s.selectedIds.size > 1 ? s.visibleIds.filter((id) => s.selectedIds.has(id)) : [itemId];
  setFrame({ itemMenu: { itemId, ids, x, y } });
}

export function menuEntries(items: readonly Item[], archivePage: boolean): Entry[] {
  const ids = items.map((i) => i.id);
  const todos = items.filter((i) => i.type === "todo");
  const live = items.filter((i) => !i.deleted);
  const allFinished = todos.length > 0 && todos.every((t) => ["done", "cancelled"].includes(String(readProperties(t).status)));
  const moveable = items.length > 0 && (items.every((i) => i.type === "todo") || items.every((i) => i.type === "project"));
  const entries: Entry[] = [];
  if (items.length === 1) entries.push({ label: "Open", keys: "open", run: () => nav().openItem(ids[0]) });
  if (todos.length > 0) {
    entries.push({ label: allFinished ? "Reopen" : "Complete", keys: "complete", run: () => void toggleCompletion(ids, false) });
    if (!allFinished) entries.push({ label: "Cancel", keys: "cancel", run: () => void toggleCompletion(ids, true) });
    entries.push({ label: "Move to Today", keys: "toToday", run: () => void moveToToday(ids) });
    entries.push({ label: "Reschedule…", keys: "reschedule", run: () => setFrame({ rescheduleIds: [...ids] }) });
  }
  if (moveable && live.length === items.length) {
    entries.push({ label: "Move to…", keys: "moveTo", run: () => window.dispatchEvent(new CustomEvent("norla:show-move-to", { detail: { ids } })) });
  }
  entries.push({ label: "Duplicate", keys: "duplicate", run: () => window.dispatchEvent(new CustomEvent("norla:duplicate", { detail: { ids } })) });
  if (live.length < items.length) entries.push({ label: "Put Back", run: () => void putBack(items.filter((i) => i.deleted)) });
  if (archivePage) {
    entries.push({ label: "Delete Permanently…", keys: "archive", danger: true, run: () => window.dispatchEvent(new CustomEvent("norla:confirm-delete", { detail: { ids } })) });
  } else if (live.length > 0) {
    entries.push({ label: "Archive", keys: "archive", danger: true, run: () => void archiveRows(live.map((i) => i.id)) });
  }
  return entries;
}

async function putBack(items: readonly Item[]): Promise<void> {
  const rootIds: string[] = [];
  const restored: string[] = [];
  for (const item of items) {
    try {
      const ids = await restoreItemCascade(commandClient, item.id);
      if (ids.length > 0) rootIds.push(item.id);
      restored.push(...ids);
    } catch (error) {
      notifyError("Could not put the item back", error);
    }
  }
  if (restored.length > 0) undoStore.push({ type: "restore_cascade", rootIds, ids: restored });
  nav().clearSelection();
  refresh();
}

// One function for the life of the page: the menu's effects depend on it.
const closeFrameMenu = () => setFrame({ itemMenu: null });

/** The menu of the frame, shown while the frame holds one. */
export function FrameItemMenu() {
  const at = useFrameStore((s) => s.itemMenu);
  if (!at) return null;
  return <ItemMenu key={`${at.itemId}@${at.x},${at.y}`} at={at} onClose={closeFrameMenu} />;
}

export function ItemMenu({ at, onClose }: { at: ItemMenuAt; onClose: () => void }) {
  const [items, setItems] = useState<Item[] | null>(null);
  const ref = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState({ left: at.x, top: at.y });

  useEffect(() => {
    let current = true;
    const ids = at.ids && at.ids.length > 0 ? at.ids : [at.itemId];
    Promise.all(ids.map((id) => Promise.resolve(commandClient.getItem(id)).catch(() => null)))
      .then((found) => {
        if (!current) return;
        const present = found.filter((i): i is Item => i !== null);
        if (present.length === 0) onClose();
        else setItems(present);
      })
      .catch(() => current && onClose());
    return () => {
      current = false;
    };
  }, [at.itemId, at.ids]); // eslint-disable-line react-hooks/exhaustive-deps

  // Escape and any press outside close it, like the other popovers.
  useEffect(() => {
    setFrame({ popoverOpen: true });
    const unsubscribe = useFrameStore.subscribe((s) => {
      if (!s.popoverOpen) onClose();
    });
    const away = (e: PointerEvent) => {
      if (!ref.current?.contains(e.target as Node)) onClose();
    };
    window.addEventListener("pointerdown", away, true);
    return () => {
      window.removeEventListener("pointerdown", away, true);
      unsubscribe();
      setFrame({ popoverOpen: false });
    };
  }, [onClose]);

  // Kept inside the window; the first action takes the focus, so the keys walk the menu.
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const left = Math.max(4, Math.min(at.x, window.innerWidth - el.offsetWidth - 4));
    const top = Math.max(4, Math.min(at.y, window.innerHeight - el.offsetHeight - 4));
    setPlace({ left, top });
    el.querySelector<HTMLElement>("[role=menuitem]")?.focus({ preventScroll: true });
  }, [at.x, at.y, items]);

  if (!items) return null;
  const entries = menuEntries(items, nav().currentPage === "archive");
  const act = (run: () => void) => () => {
    onClose();
    run();
  };
  const onKeyDown = (e: ReactKeyboardEvent) => {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp" && e.key !== "Home" && e.key !== "End") return;
    e.preventDefault();
    e.stopPropagation();
    const buttons = [...(ref.current?.querySelectorAll<HTMLElement>("[role=menuitem]") ?? [])];
    const at = buttons.indexOf(document.activeElement as HTMLElement);
    const next =
      e.key === "Home" ? 0 : e.key === "End" ? buttons.length - 1 : (at + (e.key === "ArrowDown" ? 1 : -1) + buttons.length) % buttons.length;
    buttons[next]?.focus();
  };
  const label = items.length === 1 ? items[0].title || "Untitled" : `${items.length} items`;
  return createPortal(
    <div
      ref={ref}
      className="menu item-menu"
      role="menu"
      aria-label={label}
      style={{ position: "fixed", left: place.left, top: place.top, right: "auto" }}
      onKeyDown={onKeyDown}
      onContextMenu={(e) => e.preventDefault()}
    >
      {entries.map((e) => (
        <button key={e.label} type="button" role="menuitem" className={"menu-item" + (e.danger ? " danger" : "")} onClick={act(e.run)}>
          <span className="menu-label">{e.label}</span>
          {e.keys && <kbd className="menu-keys">{shortcut(e.keys)}</kbd>}
        </button>
      ))}
    </div>,
    document.querySelector(".planner") ?? document.body,
  );
}
