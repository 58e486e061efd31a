// A keyboard-first picker over named rows: those whose name contains the
// typed text, then an entry that makes a new one when no name is exactly
// the text. Used for tags and for linking goals, projects and to-dos.

import { useEffect, useMemo, useRef, useState } from "react";
import type { ReactNode } from "react";
import { Plus } from "lucide-react";
import { Dialog, listKeys } from "../dialogs/Dialog";
import { usePopover } from "../dialogs/popover";

export interface Matches<T> {
  rows: T[];
  /** The trimmed text to make a new row from, or null when one has that name already. */
  create: string | null;
}

/** Rows whose name contains the text, ignoring case; a new name when none is exactly it. */
export function matchRows<T>(rows: readonly T[], nameOf: (row: T) => string, text: string): Matches<T> {
  const needle = text.toLowerCase();
  const wanted = text.trim();
  const exact = wanted.toLowerCase();
  return {
    rows: rows.filter((r) => nameOf(r).toLowerCase().includes(needle)),
    create: wanted !== "" && !rows.some((r) => nameOf(r).trim().toLowerCase() === exact) ? wanted : null,
  };
}

export type Taken<T> = { row: T } | { create: string };

export function FindOrCreatePicker<T extends { id: string }>({
  title,
  placeholder,
  rows,
  nameOf,
  createLabel,
  icon,
  marked,
  onTake,
  onClose,
}: {
  title: string;
  placeholder: string;
  rows: readonly T[] | null;
  nameOf: (row: T) => string;
  createLabel: (name: string) => string;
  icon?: (row: T) => ReactNode;
  /** Rows shown with a check (already linked). */
  marked?: ReadonlySet<string>;
  onTake: (taken: Taken<T>) => void;
  onClose: () => void;
}) {
  const [text, setText] = useState("");
  const [highlight, setHighlight] = useState(0);
  const field = useRef<HTMLInputElement>(null);
  // Escape closes the picker before anything behind it.
  usePopover(true, onClose, false);
  useEffect(() => {
    field.current?.focus();
  }, []);
  const entries = useMemo<Taken<T>[]>(() => {
    if (!rows) return [];
    const m = matchRows(rows, nameOf, text);
    const out: Taken<T>[] = m.rows.map((row) => ({ row }));
    if (m.create !== null) out.push({ create: m.create });
    return out;
  }, [rows, nameOf, text]);
  const take = (i: number) => {
    const entry = entries[i];
    if (!entry) return;
    onClose();
    onTake(entry);
  };
  return (
    <Dialog title={title} onClose={onClose} className="picker" initialFocus={false}>
      <input
        ref={field}
        type="text"
        className="picker-filter"
        aria-label={placeholder}
        placeholder={placeholder}
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          setHighlight(0);
        }}
        onKeyDown={(e) => listKeys(e, entries.length, highlight, setHighlight, take, onClose)}
      />
      <div className="picker-list" role="listbox" aria-label={title}>
        {entries.map((entry, i) => {
          const key = "row" in entry ? entry.row.id : "create";
          const label = "row" in entry ? nameOf(entry.row) || "Untitled" : createLabel(entry.create);
          return (
            <div
              key={key}
              role="option"
              aria-selected={i === highlight}
              className={"picker-entry" + (i === highlight ? " highlighted" : "") + ("create" in entry ? " create" : "")}
              onPointerMove={() => setHighlight(i)}
              onClick={() => take(i)}
            >
              {"create" in entry ? <Plus size={14} strokeWidth={1.75} aria-hidden /> : icon?.(entry.row)}
              <span className="picker-label">{label}</span>
              {"row" in entry && marked?.has(entry.row.id) && <span className="picker-mark">✓</span>}
            </div>
          );
        })}
        {rows !== null && entries.length === 0 && <p className="picker-empty">Type a name</p>}
      </div>
    </Dialog>
  );
}
