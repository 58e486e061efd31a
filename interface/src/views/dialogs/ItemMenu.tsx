// The context menu of one item, opened at the pointer: open it, finish or
// reopen it, reschedule, move, duplicate or archive it.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { commandClient } from "../../store/instance";
import { readProperties } from "../../store/model";
import type { Item } from "../../store/types";
import { archiveRows, toggleCompletion } from "../frame/actions";
import { setFrame, useFrameStore } from "../frame/frameStore";
import { nav } from "../frame/navigation";

export interface ItemMenuAt {
  itemId: string;
  x: number;
  y: number;
}

export function ItemMenu({ at, onClose }: { at: ItemMenuAt; onClose: () => void }) {
  const [item, setItem] = useState<Item | null>(null);
  const ref = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState({ left: at.x, top: at.y });

  useEffect(() => {
    let current = true;
    Promise.resolve(commandClient.getItem(at.itemId))
      .then((found) => current && setItem(found))
      .catch(() => current && onClose());
    return () => {
      current = false;
    };
  }, [at.itemId]); // eslint-disable-line react-hooks/exhaustive-deps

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

  // Kept inside the window.
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const left = Math.max(4, Math.min(at.x, window.innerWidth - el.offsetWidth - 4));
    const top = Math.max(4, Math.min(at.y, window.innerHeight - el.offsetHeight - 4));
    setPlace({ left, top });
  }, [at.x, at.y, item]);

  if (!item) return null;
  const status = readProperties(item).status;
  const finished = status === "done" || status === "cancelled";
  const act = (run: () => void) => () => {
    onClose();
    run();
  };
  const ids = [item.id];
  const entries: { label: string; run: () => void; danger?: boolean }[] = [
    { label: "Open", run: () => nav().openItem(item.id) },
    ...(item.type === "todo" ? [{ label: finished ? "Reopen" : "Complete", run: () => void toggleCompletion(ids, false) }] : []),
    ...(item.type === "todo" ? [{ label: "Reschedule…", run: () => setFrame({ rescheduleIds: ids }) }] : []),
    { label: "Move to…", run: () => window.dispatchEvent(new CustomEvent("norla:show-move-to", { detail: { ids } })) },
    { label: "Duplicate", run: () => window.dispatchEvent(new CustomEvent("norla:duplicate", { detail: { ids } })) },
    { label: "Archive", run: () => void archiveRows(ids), danger: true },
  ];
  return createPortal(
    <div ref={ref} className="menu item-menu" role="menu" aria-label={item.title || "Untitled"} style={{ position: "fixed", left: place.left, top: place.top, right: "auto" }}>
      {entries.map((e) => (
        <button key={e.label} type="button" role="menuitem" className={"menu-item" + (e.danger ? " danger" : "")} onClick={act(e.run)}>
          {e.label}
        </button>
      ))}
    </div>,
    document.querySelector(".planner") ?? document.body,
  );
}
