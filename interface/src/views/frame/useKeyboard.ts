// The one key handler of the window. It runs in the capture phase, before
// any page's own handlers, and carries out the command the key table names.

import { useEffect } from "react";
import { isTextField, keyInput, resolveKey, usesSpace, type KeyCommand } from "./keyboard";
import { nav, stepSelection } from "./navigation";
import { frame, setFrame } from "./frameStore";
import { layoutClass } from "./layout";
import {
  archiveOpenItem,
  archiveRows,
  groupIntoProject,
  moveToToday,
  rescheduleTodos,
  rowsActedOn,
  toggleCompletion,
  undoOrRedo,
  ungroupProjects,
} from "./actions";
import { toast } from "../../store/errors";
import { isDragging } from "../drag/dragState";
import { openRowMenu } from "../dialogs/ItemMenu";

export function useKeyboardCommands(): void {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      // A drag under way takes the keys: arrows move it, Space or Enter drop, Escape cancels.
      if (event.defaultPrevented || event.isComposing || isDragging()) return;
      const active = document.activeElement;
      const s = nav();
      const command = resolveKey(keyInput(event), {
        inTextField: isTextField(active),
        inDialogField: !!active?.closest("[role=dialog]"),
        onSpaceControl: usesSpace(active),
        page: s.currentPage,
        itemOpen: s.selectedItemId !== null,
      });
      if (!command) return;
      if (run(command, event) !== false) {
        event.preventDefault();
        event.stopPropagation();
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);
}

/** Carries out a command; false lets the key through to the page. */
function run(command: KeyCommand, event: KeyboardEvent): boolean | void {
  const s = nav();
  switch (command.kind) {
    case "toggle-sidebar":
      if (layoutClass(window.innerWidth) === "narrow") setFrame({ drawerOpen: !frame().drawerOpen });
      else setFrame({ sidebarHidden: !frame().sidebarHidden });
      return;
    case "leave-field":
      (document.activeElement as HTMLElement | null)?.blur();
      return;
    case "swallow":
      return;
    case "escape":
      return escape();
    case "step": {
      // A dialog or picker walks its own entries, a select its own options.
      if (anyDialogOpen() || document.activeElement instanceof HTMLSelectElement) return false;
      const ids = s.selectedItemId ? s.detailSubIds : s.visibleIds;
      const selected = s.selectedItemId ? new Set([...s.selectedIds].filter((id) => ids.includes(id))) : s.selectedIds;
      const next = stepSelection(ids, selected, command.direction);
      if (next) s.keyboardSelect(next);
      return;
    }
    case "mode":
      window.dispatchEvent(new CustomEvent("norla:today-mode", { detail: command.direction }));
      return;
    case "enter": {
      const f = frame();
      if (f.confirmation) {
        window.dispatchEvent(new Event("norla:confirm-accept"));
        return;
      }
      if (anyDialogOpen() || event.target instanceof HTMLButtonElement || event.target instanceof HTMLAnchorElement) return false;
      const scope = s.selectedItemId ? s.detailSubIds.filter((id) => s.selectedIds.has(id)) : [...s.selectedIds];
      if (scope.length === 1) s.openItem(scope[0]);
      return;
    }
    case "delete": {
      if (anyDialogOpen()) return false;
      const children = s.selectedItemId ? s.detailSubIds.filter((id) => s.selectedIds.has(id)) : [];
      const rows = s.selectedItemId ? children : [...s.selectedIds];
      if (rows.length > 0) {
        if (s.currentPage === "archive") window.dispatchEvent(new CustomEvent("norla:confirm-delete", { detail: { ids: rows } }));
        else void archiveRows(rows);
        return;
      }
      if (s.selectedItemId) void archiveOpenItem(s.selectedItemId);
      return;
    }
    case "search":
      setFrame({ searchOpen: !frame().searchOpen });
      return;
    case "undo":
    case "redo":
      void undoOrRedo(command.kind);
      return;
    case "select-all":
      s.selectRange(s.selectedItemId ? s.detailSubIds : s.visibleIds);
      return;
    case "typography":
      setFrame({ typographyOpen: !frame().typographyOpen });
      return;
    case "complete": {
      const ids = s.selectedIds.size > 0 ? [...s.selectedIds] : s.selectedItemId ? [s.selectedItemId] : [];
      if (ids.length > 0) void toggleCompletion(ids, command.cancel);
      return;
    }
    case "back":
      s.goBack();
      return;
    case "forward":
      s.goForward();
      return;
    case "page":
      s.navigate(command.page);
      return;
    case "new-item":
      window.dispatchEvent(new Event("norla:new-item"));
      return;
    case "new-chat":
      window.dispatchEvent(new Event("norla:new-chat"));
      return;
    case "move-to": {
      const ids = s.selectedItemId ? s.detailSubIds.filter((id) => s.selectedIds.has(id)) : [...s.selectedIds];
      if (ids.length > 0) window.dispatchEvent(new CustomEvent("norla:show-move-to", { detail: { ids } }));
      return;
    }
    case "open":
      if (s.selectedItemId) return;
      if (s.selectedIds.size === 1) s.openItem([...s.selectedIds][0]);
      else if (s.selectedIds.size > 1) toast("Select a single item to open");
      return;
    case "to-today":
      void moveToToday(rowsActedOn());
      return;
    case "reschedule": {
      const ids = rowsActedOn();
      if (ids.length > 0) setFrame({ rescheduleIds: ids });
      return;
    }
    case "unschedule":
      void rescheduleTodos(rowsActedOn(), null);
      return;
    case "duplicate":
      window.dispatchEvent(new CustomEvent("norla:duplicate", { detail: { ids: rowsActedOn() } }));
      return;
    case "group":
      void groupIntoProject(rowsActedOn());
      return;
    case "ungroup":
      void ungroupProjects(rowsActedOn());
      return;
    case "menu": {
      // The menu key opens the item menu at the first selected row.
      if (anyDialogOpen()) return false;
      const id = s.visibleIds.find((v) => s.selectedIds.has(v)) ?? s.detailSubIds.find((v) => s.selectedIds.has(v));
      const row = id ? document.querySelector(`[role=option][data-id="${CSS.escape(id)}"]`) : null;
      if (!id || !row) return;
      const r = row.getBoundingClientRect();
      openRowMenu(id, r.left + 32, r.bottom);
      return;
    }
  }
}

function anyDialogOpen(): boolean {
  const f = frame();
  return f.searchOpen || f.rescheduleIds !== null || f.moveToIds !== null || f.confirmation !== null || f.popoverOpen;
}

/** Closes the first open thing, in the frame's order; otherwise clears the selection. */
function escape(): void {
  const f = frame();
  const s = nav();
  if (f.popoverOpen) return setFrame({ popoverOpen: false });
  const focused = document.activeElement as HTMLElement | null;
  // A focused row draws no ring of its own: its selection shows where the keys act.
  if (focused && focused !== document.body && focused.matches(":focus-visible") && focused.getAttribute("role") !== "option") return focused.blur();
  if (f.confirmation) return setFrame({ confirmation: null });
  if (f.rescheduleIds) return setFrame({ rescheduleIds: null });
  if (f.moveToIds) return setFrame({ moveToIds: null });
  if (f.drawerOpen) return setFrame({ drawerOpen: false });
  if (f.searchOpen) return setFrame({ searchOpen: false });
  if (s.selectedItemId) return s.closeItem();
  s.clearSelection();
}
