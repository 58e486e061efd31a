// The detail panel's place in the frame. Until the full panel exists it
// shows the open item's type and an editable title.

import { useEffect, useRef, useState } from "react";
import type { PointerEvent as ReactPointerEvent } from "react";
import { X } from "lucide-react";
import { commandClient, undoStore } from "../store/instance";
import { updateItemNormalized } from "../store/itemOps";
import { typeLabel } from "../store/model";
import type { Item } from "../store/types";
import { useNavigationStore } from "./navigation";
import { PANEL_MAX, PANEL_MIN, clamp, setFrame, useFrameStore } from "./frameStore";
import { refresh } from "./actions";

export const DEFAULT_TITLES = new Set(["New to-do", "New project", "New goal", "New Routine", "New Template"]);
// Titles the app made up, typed over rather than continued ("New Project" comes from grouping).
const PLACEHOLDER_TITLES = new Set([...DEFAULT_TITLES, "New Project"]);

export function DetailSlot({ itemId }: { itemId: string }) {
  const closeItem = useNavigationStore((s) => s.closeItem);
  const [item, setItem] = useState<Item | null>(null);
  const [missing, setMissing] = useState(false);
  useEffect(() => {
    let current = true;
    const load = () =>
      commandClient
        .getItem(itemId)
        .then((i) => current && (setItem(i), setMissing(false)))
        .catch(() => current && setMissing(true));
    void load();
    window.addEventListener("norla:refresh", load);
    window.addEventListener("norla:undo", load);
    return () => {
      current = false;
      window.removeEventListener("norla:refresh", load);
      window.removeEventListener("norla:undo", load);
    };
  }, [itemId]);

  return (
    <aside className="detail" aria-label="Item details">
      <header className="detail-head">
        <span className="detail-type">{item ? typeLabel(item.type) : ""}</span>
        <button type="button" className="icon-button" onClick={closeItem} aria-label="Close details" title="Close (Esc)">
          <X size={16} strokeWidth={1.75} aria-hidden />
        </button>
      </header>
      {missing ? <p className="empty">This item no longer exists.</p> : item && item.id === itemId ? <TitleField key={item.id} item={item} /> : null}
    </aside>
  );
}

function TitleField({ item }: { item: Item }) {
  const [text, setText] = useState(item.title ?? "");
  const written = useRef(item.title ?? "");
  const timer = useRef<number | undefined>(undefined);
  const field = useRef<HTMLTextAreaElement>(null);
  const pending = useRef<string | null>(null);

  useEffect(() => {
    const t = window.setTimeout(() => {
      const el = field.current;
      if (!el) return;
      el.focus();
      // A default title is there to be typed over; a real one is continued.
      if (PLACEHOLDER_TITLES.has(el.value)) el.select();
      else el.setSelectionRange(el.value.length, el.value.length);
    }, 250);
    return () => window.clearTimeout(t);
  }, []);

  // Text written elsewhere shows here unless the user is typing.
  useEffect(() => {
    if (document.activeElement !== field.current) {
      setText(item.title ?? "");
      written.current = item.title ?? "";
    }
  }, [item.title]);

  const write = (value: string) => {
    window.clearTimeout(timer.current);
    pending.current = null;
    if (value === written.current) return;
    if (value === "" && DEFAULT_TITLES.has(written.current)) return;
    const previous = written.current;
    written.current = value;
    undoStore.push({ type: "update", itemId: item.id, prevTitle: previous });
    updateItemNormalized(commandClient, item.id, value, null)
      .then(refresh)
      .catch((error: unknown) => console.error("[norla] title write failed:", error));
  };

  // Closing the panel mid-typing still keeps what was typed.
  const writeRef = useRef(write);
  writeRef.current = write;
  useEffect(
    () => () => {
      window.clearTimeout(timer.current);
      if (pending.current !== null) writeRef.current(pending.current);
    },
    [],
  );

  return (
    <textarea
      ref={field}
      className="detail-title"
      aria-label="Title"
      rows={1}
      value={text}
      placeholder="Untitled"
      onChange={(e) => {
        const value = e.target.value.replace(/\n/g, " ");
        setText(value);
        pending.current = value;
        window.clearTimeout(timer.current);
        timer.current = window.setTimeout(() => write(value), 400);
      }}
      onBlur={() => write(text)}
      onKeyDown={(e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          e.currentTarget.blur();
        }
      }}
    />
  );
}

export function PanelResizer() {
  const start = (e: ReactPointerEvent<HTMLDivElement>) => {
    e.preventDefault();
    const startX = e.clientX;
    const startWidth = useFrameStore.getState().panelWidth;
    const move = (ev: PointerEvent) => setFrame({ panelWidth: clamp(startWidth - (ev.clientX - startX), PANEL_MIN, PANEL_MAX) });
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };
  return <div className="resizer panel-resizer" role="separator" aria-orientation="vertical" aria-label="Resize details" onPointerDown={start} />;
}
