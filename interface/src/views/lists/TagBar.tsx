import { useEffect, useRef, useState } from "react";
import { ChevronDown } from "lucide-react";
import type { Tag } from "../../store/types";
import { commandClient } from "../../store/instance";
import { notifyError } from "../../store/errors";
import { nav } from "../frame/navigation";
import { setFrame } from "../frame/frameStore";
import { usePopover } from "../dialogs/popover";
import { Dialog } from "../dialogs/Dialog";
import { refresh } from "../frame/actions";

/**
 * "All" and one chip per tag carried on the page; choosing a chip again shows
 * all rows. Each chip's menu opens the tag's page, renames or deletes it.
 */
export function TagBar({ tags, active, onChoose }: { tags: readonly Tag[]; active: string | null; onChoose: (id: string | null) => void }) {
  const [menu, setMenu] = useState<string | null>(null);
  const [renaming, setRenaming] = useState<Tag | null>(null);

  usePopover(menu !== null, () => setMenu(null));

  return (
    <div className="tag-bar" role="toolbar" aria-label="Filter by tag">
      <button type="button" className={"chip filter-chip" + (active === null ? " on" : "")} aria-pressed={active === null} onClick={() => onChoose(null)}>
        All
      </button>
      {tags.map((tag) => (
        <span key={tag.id} className={"chip-group menu-anchor" + (active === tag.id ? " on" : "")}>
          <button
            type="button"
            className={"chip filter-chip" + (active === tag.id ? " on" : "")}
            aria-pressed={active === tag.id}
            onClick={() => onChoose(active === tag.id ? null : tag.id)}
            onContextMenu={(e) => {
              e.preventDefault();
              setMenu(tag.id);
            }}
          >
            {tag.color && <span className="tag-dot" style={{ background: tag.color }} aria-hidden />}
            {tag.name}
          </button>
          <button
            type="button"
            className="chip-menu-button"
            aria-label={`${tag.name} options`}
            aria-haspopup="menu"
            aria-expanded={menu === tag.id}
            onClick={() => setMenu(menu === tag.id ? null : tag.id)}
          >
            <ChevronDown size={12} strokeWidth={2} aria-hidden />
          </button>
          {menu === tag.id && (
            <div className="menu left" role="menu" aria-label={`Tag ${tag.name}`} onPointerDown={(e) => e.stopPropagation()}>
              <button
                type="button"
                role="menuitem"
                className="menu-item"
                onClick={() => {
                  setMenu(null);
                  nav().filterByTag(tag.id);
                }}
              >
                Open tag page
              </button>
              <button
                type="button"
                role="menuitem"
                className="menu-item"
                onClick={() => {
                  setMenu(null);
                  setRenaming(tag);
                }}
              >
                Rename…
              </button>
              <button
                type="button"
                role="menuitem"
                className="menu-item danger"
                onClick={() => {
                  setMenu(null);
                  setFrame({ confirmation: { kind: "tag-delete", tagId: tag.id, name: tag.name } });
                }}
              >
                Delete…
              </button>
            </div>
          )}
        </span>
      ))}
      {renaming && <RenameTagDialog tag={renaming} onClose={() => setRenaming(null)} />}
    </div>
  );
}

function RenameTagDialog({ tag, onClose }: { tag: Tag; onClose: () => void }) {
  const [name, setName] = useState(tag.name);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, []);
  const save = () => {
    const next = name.trim();
    onClose();
    if (!next || next === tag.name) return;
    commandClient
      .renameTag(tag.id, next)
      .then(refresh)
      .catch((error: unknown) => notifyError(error instanceof Error ? error.message : "Could not rename the tag", error));
  };
  return (
    <Dialog title="Rename tag" onClose={onClose} initialFocus={false}>
      <input
        ref={field}
        type="text"
        aria-label="Tag name"
        className="picker-filter"
        value={name}
        onChange={(e) => setName(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            save();
          } else if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            onClose();
          }
        }}
      />
      <div className="confirm-actions">
        <button type="button" onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="primary" onClick={save}>
          Rename
        </button>
      </div>
    </Dialog>
  );
}
