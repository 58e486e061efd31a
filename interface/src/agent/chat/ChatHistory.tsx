// The chat list behind the title-bar button: past chats grouped by age, a
// right-click menu to rename or delete one, and renaming in place.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import type { CSSProperties, KeyboardEvent } from "react";
import { createPortal } from "react-dom";
import { ChevronDown } from "lucide-react";
import type { Chat } from "../../store/types";
import { today } from "../../store/model";
import { groupChats } from "./summaries";

export interface ChatHistoryProps {
  chats: readonly Chat[];
  currentTitle: string | null;
  open: boolean;
  setOpen: (open: boolean) => void;
  onOpenChat: (id: string) => void;
  onRename: (id: string, title: string) => void;
  onDelete: (id: string) => void;
}

export function ChatHistory({ chats, currentTitle, open, setOpen, onOpenChat, onRename, onDelete }: ChatHistoryProps) {
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const [menu, setMenu] = useState<{ id: string; x: number; y: number } | null>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [place, setPlace] = useState<CSSProperties>({});

  // Placed 4 px under the button, centred on it, inside the window.
  useLayoutEffect(() => {
    if (!open || !button.current) return;
    const r = button.current.getBoundingClientRect();
    const width = Math.min(300, window.innerWidth - 16);
    const left = Math.max(8, Math.min(window.innerWidth - width - 8, r.left + r.width / 2 - width / 2));
    setPlace({ top: r.bottom + 4, left, width });
  }, [open]);

  // A press anywhere else closes the list (and its menu).
  useEffect(() => {
    if (!open && !menu) return;
    const onDown = (e: MouseEvent) => {
      const t = e.target as Node;
      if (menuRef.current?.contains(t)) return;
      if (menu) setMenu(null);
      if (button.current?.contains(t) || list.current?.contains(t)) return;
      setOpen(false);
    };
    window.addEventListener("mousedown", onDown, true);
    return () => window.removeEventListener("mousedown", onDown, true);
  }, [open, menu, setOpen]);

  useEffect(() => {
    if (!menu) return;
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        setMenu(null);
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [menu]);

  useEffect(() => {
    if (!open) {
      setMenu(null);
      setRenaming(null);
    }
  }, [open]);

  const groups = groupChats(chats, today());
  return (
    <>
      <button ref={button} type="button" className="chat-history-button" title="Chat history" aria-haspopup="listbox" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span className="chat-history-title">{currentTitle || "New chat"}</span>
        <ChevronDown size={13} aria-hidden />
      </button>
      {open &&
        createPortal(
          <div ref={list} className="chat-history" style={place} role="listbox" aria-label="Chat history">
            {groups.length === 0 && <p className="chat-history-empty">No conversations yet.</p>}
            {groups.map((group) => (
              <div key={group.label} role="group" aria-label={group.label}>
                <div className="chat-history-group">{group.label}</div>
                {group.chats.map((chat) =>
                  renaming === chat.id ? (
                    <RenameField
                      key={chat.id}
                      title={chat.title ?? ""}
                      onDone={(title) => {
                        setRenaming(null);
                        if (title !== null && title !== (chat.title ?? "")) onRename(chat.id, title);
                      }}
                    />
                  ) : (
                    <button
                      key={chat.id}
                      type="button"
                      role="option"
                      aria-selected={false}
                      className="chat-history-entry"
                      onClick={() => onOpenChat(chat.id)}
                      onContextMenu={(e) => {
                        e.preventDefault();
                        setMenu({ id: chat.id, x: e.clientX, y: e.clientY });
                      }}
                    >
                      {chat.title || "New chat"}
                    </button>
                  ),
                )}
              </div>
            ))}
          </div>,
          document.body,
        )}
      {menu &&
        createPortal(
          <div ref={menuRef} className="chat-history-menu" role="menu" style={{ top: menu.y, left: menu.x }}>
            <button
              type="button"
              role="menuitem"
              onClick={() => {
                setRenaming(menu.id);
                setMenu(null);
              }}
            >
              Rename
            </button>
            <button
              type="button"
              role="menuitem"
              className="danger"
              onClick={() => {
                onDelete(menu.id);
                setMenu(null);
              }}
            >
              Delete
            </button>
          </div>,
          document.body,
        )}
    </>
  );
}

/** Enter or leaving saves a changed, non-empty title; Escape gives up. */
function RenameField({ title, onDone }: { title: string; onDone: (title: string | null) => void }) {
  const field = useRef<HTMLInputElement>(null);
  const finished = useRef(false);
  useEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, []);
  const finish = (value: string | null) => {
    if (finished.current) return;
    finished.current = true;
    const trimmed = value?.trim() ?? "";
    onDone(value === null || !trimmed ? null : trimmed);
  };
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") finish(e.currentTarget.value);
    else if (e.key === "Escape") {
      e.stopPropagation();
      finish(null);
    }
  };
  return <input ref={field} className="chat-history-rename" aria-label="Chat title" defaultValue={title} onKeyDown={onKeyDown} onBlur={(e) => finish(e.currentTarget.value)} />;
}
