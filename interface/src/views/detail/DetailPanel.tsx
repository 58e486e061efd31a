// The detail panel: the open item's title and properties, edited in place.

import { useEffect, useRef, useState } from "react";
import type { PointerEvent as ReactPointerEvent } from "react";
import { MoreHorizontal, X } from "lucide-react";
import { commandClient, undoStore } from "../../store/instance";
import { createItemNormalized, linkParent, restoreItemCascade } from "../../store/itemOps";
import { notifyError } from "../../store/errors";
import { readProperties, typeLabel } from "../../store/model";
import type { Item } from "../../store/types";
import { nav, useNavigationStore } from "../frame/navigation";
import { PANEL_MAX, PANEL_MIN, clamp, setFrame, useFrameStore } from "../frame/frameStore";
import { archiveOpenItem, refresh } from "../frame/actions";
import { copyTitle } from "../frame/duplicate";
import { isPhone, useLayoutClass } from "../frame/layout";
import { usePopover } from "../dialogs/popover";
import { loadPanel, type PanelData } from "./data";
import { STATUS_CHANGE, editProperties, withKey, writeTitle } from "./edit";
import { DEFAULT_TITLES, PLACEHOLDER_TITLES, TITLE_FOCUS_MS, titleEditor } from "./title";
import { Section } from "./fields";
import { TodoSection } from "./TodoSection";
import { PlanSection } from "./PlanSection";
import { TagsSection } from "./TagsSection";
import { RoutineSection } from "./RoutineSection";
import { RelatedSection } from "./RelatedSection";
import { onViewRefresh } from "../lists/refreshes";
import "./detail.css";

export function DetailPanel({ itemId }: { itemId: string }) {
  const closeItem = useNavigationStore((s) => s.closeItem);
  const [data, setData] = useState<PanelData | null>(null);
  const [missing, setMissing] = useState(false);
  const seen = useRef(false);

  useEffect(() => {
    let current = true;
    seen.current = false;
    setData(null);
    setMissing(false);
    const load = () =>
      loadPanel(itemId)
        .then((d) => {
          if (!current) return;
          if (d === null) {
            // An item that was here and is gone (deleted for good) closes its panel.
            if (seen.current) nav().closeItem();
            else setMissing(true);
            return;
          }
          seen.current = true;
          setData(d);
        })
        .catch((error: unknown) => console.error("[norla] detail panel could not load:", error));
    void load();
    // A status set here shows at once; other changes come with the views' reloads.
    const stop = onViewRefresh(load);
    window.addEventListener(STATUS_CHANGE, load);
    return () => {
      current = false;
      stop();
      window.removeEventListener(STATUS_CHANGE, load);
    };
  }, [itemId]);

  // Up and Down walk the rows listed here.
  const subIds = data?.item.id === itemId ? data.groups.flatMap((g) => g.rows.map((r) => r.id)) : [];
  const subKey = subIds.join(",");
  useEffect(() => {
    nav().setDetailSubIds(subKey ? subKey.split(",") : []);
  }, [subKey]);

  const item = data && data.item.id === itemId ? data.item : null;
  return (
    <aside className="detail" aria-label="Item details">
      <header className="detail-head">
        <span className="detail-type">{item ? typeLabel(item.type) : ""}</span>
        <span className="detail-actions">
          {item && <HeaderMenu item={item} />}
          <button type="button" className="icon-button" onClick={closeItem} aria-label="Close details" title="Close (Esc)">
            <X size={16} strokeWidth={1.75} aria-hidden />
          </button>
        </span>
      </header>
      {missing ? (
        <p className="empty">This item no longer exists.</p>
      ) : item && data ? (
        <div className="detail-body" key={item.id}>
          <TitleField item={item} />
          {item.deleted && <p className="field-note archived-note">Archived</p>}
          {item.type === "todo" && <TodoSection item={item} />}
          {(item.type === "project" || item.type === "goal") && <PlanSection item={item} progress={data.progress} />}
          {item.type === "routine" && <RoutineSection item={item} />}
          <NotesField item={item} />
          <TagsSection itemId={item.id} tags={data.tags} />
          <RelatedSection item={item} groups={data.groups} />
        </div>
      ) : null}
    </aside>
  );
}

function TitleField({ item }: { item: Item }) {
  const stored = item.title ?? "";
  const [text, setText] = useState(stored);
  const field = useRef<HTMLTextAreaElement>(null);
  const layout = useLayoutClass();
  const editor = useRef(
    titleEditor(stored, (title, previous) => {
      void writeTitle(item.id, title, previous).then((ok) => {
        if (ok) return;
        // The write did not stand: show what is stored again.
        void commandClient
          .getItem(item.id)
          .then((fresh) => {
            editor.current.reset(fresh.title ?? "");
            setText(fresh.title ?? "");
          })
          .catch(() => undefined);
      });
    }),
  );

  useEffect(() => {
    // On touch-first devices the keyboard would cover the panel; only a made-up title asks to be typed over.
    if (isPhone(layout) && !DEFAULT_TITLES.has(stored)) return;
    const t = window.setTimeout(() => {
      const el = field.current;
      if (!el) return;
      el.focus();
      if (PLACEHOLDER_TITLES.has(el.value)) el.select();
      else el.setSelectionRange(el.value.length, el.value.length);
    }, TITLE_FOCUS_MS);
    return () => window.clearTimeout(t);
    // Only when the panel opens on this item.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // A title written elsewhere shows here unless the user is typing.
  useEffect(() => {
    if (document.activeElement !== field.current) {
      editor.current.reset(stored);
      setText(stored);
    }
  }, [stored]);

  // Closing the panel mid-typing still keeps what was typed.
  useEffect(() => () => editor.current.dispose(), []);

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
        editor.current.type(value);
      }}
      onBlur={() => editor.current.commit()}
      onKeyDown={(e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          e.currentTarget.blur();
        }
      }}
    />
  );
}

function NotesField({ item }: { item: Item }) {
  const props = readProperties(item);
  const stored = typeof props.description === "string" ? props.description : "";
  const [text, setText] = useState(stored);
  const dirty = useRef<string | null>(null);
  const field = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    if (document.activeElement !== field.current) {
      setText(stored);
      dirty.current = null;
    }
  }, [stored]);
  const save = () => {
    const next = dirty.current;
    dirty.current = null;
    if (next === null || next === stored) return;
    void editProperties(item.id, (p) => withKey(p, "description", next === "" ? undefined : next));
  };
  const saveRef = useRef(save);
  saveRef.current = save;
  useEffect(() => () => saveRef.current(), []);
  return (
    <Section title="Notes">
      <textarea
        ref={field}
        className="detail-notes"
        aria-label="Notes"
        placeholder="Add notes…"
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          dirty.current = e.target.value;
        }}
        onBlur={save}
      />
    </Section>
  );
}

// ---- Header menu -------------------------------------------------------------

/** Copies the item next to itself, under the same parents, and opens the copy. */
async function duplicateOpenItem(item: Item): Promise<void> {
  try {
    const copy = await createItemNormalized(commandClient, item.type, copyTitle(item.title), item.properties);
    if (item.sort_order !== null) await commandClient.reorderItems([[copy.id, item.sort_order + 0.001]]).catch(() => undefined);
    for (const parent of await commandClient.getParents(item.id).catch(() => [] as string[])) {
      await linkParent(commandClient, parent, copy.id).catch(() => undefined);
    }
    undoStore.push({ type: "create", itemId: copy.id, itemType: copy.type });
    refresh();
    nav().openItem(copy.id);
  } catch (error) {
    notifyError("Could not duplicate the item", error);
  }
}

async function putBack(item: Item): Promise<void> {
  try {
    const ids = await restoreItemCascade(commandClient, item.id);
    if (ids.length > 0) undoStore.push({ type: "restore_cascade", rootIds: [item.id], ids });
    nav().closeItem();
    refresh();
  } catch (error) {
    notifyError("Could not put the item back", error);
  }
}

function HeaderMenu({ item }: { item: Item }) {
  const [open, setOpen] = useState(false);
  usePopover(open, () => setOpen(false));
  const run = (action: () => void) => () => {
    setOpen(false);
    action();
  };
  const entries: { label: string; danger?: boolean; run: () => void }[] = [{ label: "Duplicate", run: () => void duplicateOpenItem(item) }];
  if (!item.deleted && item.type !== "routine") {
    entries.push({ label: "Move to…", run: () => window.dispatchEvent(new CustomEvent("norla:show-move-to", { detail: { ids: [item.id] } })) });
  }
  if (item.deleted) {
    entries.push({ label: "Put Back", run: () => void putBack(item) });
    entries.push({ label: "Delete", danger: true, run: () => window.dispatchEvent(new CustomEvent("norla:confirm-delete", { detail: { ids: [item.id] } })) });
  } else {
    entries.push({ label: "Archive", danger: true, run: () => void archiveOpenItem(item.id) });
  }
  return (
    <span className="menu-anchor">
      <button type="button" className="icon-button" aria-label="Item actions" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        <MoreHorizontal size={16} strokeWidth={1.75} aria-hidden />
      </button>
      {open && (
        <div className="menu" role="menu" aria-label="Item actions" onPointerDown={(e) => e.stopPropagation()}>
          {entries.map((e) => (
            <button key={e.label} type="button" role="menuitem" className={"menu-item" + (e.danger ? " danger" : "")} onClick={run(e.run)}>
              {e.label}
            </button>
          ))}
        </div>
      )}
    </span>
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
