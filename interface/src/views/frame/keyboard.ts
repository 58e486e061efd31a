// The window's key table: which command a key press means in the current
// context. Pure, so the whole table is tested as data; views/commands.ts
// carries the commands out.

import { pageForShortcut, type PageKey } from "./navigation";

export interface KeyInput {
  key: string;
  /** Control or Command: both are accepted on every platform. */
  mod: boolean;
  shift: boolean;
  alt: boolean;
}

export interface KeyContext {
  /** The focus is in a text field or text area. */
  inTextField: boolean;
  /** That field belongs to a dialog, which handles its own Escape. */
  inDialogField: boolean;
  /** The focus is on a control that uses Space itself (button, checkbox, ...). */
  onSpaceControl: boolean;
  page: PageKey;
  itemOpen: boolean;
}

export type KeyCommand =
  | { kind: "toggle-sidebar" }
  | { kind: "leave-field" }
  | { kind: "swallow" }
  | { kind: "escape" }
  | { kind: "step"; direction: "up" | "down" }
  | { kind: "mode"; direction: "left" | "right" }
  | { kind: "enter" }
  | { kind: "delete" }
  | { kind: "search" }
  | { kind: "undo" }
  | { kind: "redo" }
  | { kind: "select-all" }
  | { kind: "typography" }
  | { kind: "complete"; cancel: boolean }
  | { kind: "back" }
  | { kind: "forward" }
  | { kind: "page"; page: PageKey }
  | { kind: "new-item" }
  | { kind: "new-chat" }
  | { kind: "move-to" }
  | { kind: "open" }
  | { kind: "to-today" }
  | { kind: "reschedule" }
  | { kind: "unschedule" }
  | { kind: "duplicate" }
  | { kind: "group" }
  | { kind: "ungroup" }
  | { kind: "menu" };

const NEW_ITEM_PAGES: ReadonlySet<PageKey> = new Set(["today", "upcoming", "anytime", "inbox", "projects", "goals", "routines"]);

/** Letter keys arrive upper-case with Shift; compare them in one case. */
function letter(key: string): string {
  return key.length === 1 ? key.toLowerCase() : key;
}

export function resolveKey(input: KeyInput, ctx: KeyContext): KeyCommand | null {
  const k = letter(input.key);
  if (ctx.inTextField) {
    if (input.mod && !input.shift && !input.alt && k === "/") return { kind: "toggle-sidebar" };
    if (k === "Escape" && !input.mod && !ctx.inDialogField) return { kind: "leave-field" };
    return null;
  }
  if (!input.mod) {
    if (input.alt) return null;
    switch (k) {
      case " ":
        return ctx.onSpaceControl ? null : { kind: "swallow" };
      case "Escape":
        return { kind: "escape" };
      case "ArrowUp":
        return input.shift ? null : { kind: "step", direction: "up" };
      case "ArrowDown":
        return input.shift ? null : { kind: "step", direction: "down" };
      case "ArrowLeft":
      case "ArrowRight":
        if (input.shift || ctx.page !== "today" || ctx.itemOpen) return null;
        return { kind: "mode", direction: k === "ArrowLeft" ? "left" : "right" };
      case "Enter":
        return input.shift ? null : { kind: "enter" };
      case "Backspace":
      case "Delete":
        return input.shift ? null : { kind: "delete" };
      case "ContextMenu":
        return { kind: "menu" };
      case "F10":
        return input.shift ? { kind: "menu" } : null;
      default:
        return null;
    }
  }
  // Control/Command held.
  if (k === "z") return input.shift ? { kind: "redo" } : { kind: "undo" };
  if (k === "." ) return { kind: "complete", cancel: input.alt };
  if (input.shift) {
    switch (k) {
      case "l":
        return { kind: "typography" };
      case "m":
        return { kind: "move-to" };
      case "g":
        return { kind: "ungroup" };
      default:
        return null;
    }
  }
  if (input.alt) return null;
  switch (k) {
    case "k":
      return { kind: "search" };
    case "a":
      return { kind: "select-all" };
    case "/":
      return { kind: "toggle-sidebar" };
    case "[":
      return { kind: "back" };
    case "]":
      return { kind: "forward" };
    case "n":
      if (ctx.page === "chat") return { kind: "new-chat" };
      return NEW_ITEM_PAGES.has(ctx.page) ? { kind: "new-item" } : null;
    case "o":
      return { kind: "open" };
    case "t":
      return { kind: "to-today" };
    case "s":
      return { kind: "reschedule" };
    case "e":
      return { kind: "unschedule" };
    case "d":
      return { kind: "duplicate" };
    case "g":
      return { kind: "group" };
    default: {
      const page = pageForShortcut(k);
      return page ? { kind: "page", page } : null;
    }
  }
}

/** The key input of a DOM keyboard event (Control and Command both count). */
export function keyInput(event: KeyboardEvent): KeyInput {
  // With Shift held, some layouts report "<" or ">" for the period key; the code tells.
  let key = event.key;
  if (event.code === "Period" && (event.ctrlKey || event.metaKey)) key = ".";
  else if (event.code === "Comma" && (event.ctrlKey || event.metaKey)) key = ",";
  else if (event.code === "Slash" && (event.ctrlKey || event.metaKey)) key = "/";
  else if (/^Digit\d$/.test(event.code) && (event.ctrlKey || event.metaKey)) key = event.code.slice(5);
  else if (/^Key[A-Z]$/.test(event.code) && (event.ctrlKey || event.metaKey)) key = event.code.slice(3).toLowerCase();
  return { key, mod: event.ctrlKey || event.metaKey, shift: event.shiftKey, alt: event.altKey };
}

const TEXT_INPUT_TYPES = new Set(["text", "search", "email", "url", "password", "number", "tel", "date", "time", "datetime-local", ""]);

export function isTextField(el: Element | null): boolean {
  if (!el) return false;
  if (el instanceof HTMLTextAreaElement) return true;
  if (el instanceof HTMLInputElement) return TEXT_INPUT_TYPES.has(el.type);
  return (el as HTMLElement).isContentEditable === true;
}

export function usesSpace(el: Element | null): boolean {
  if (!el) return false;
  // A focused list row takes Space to be picked up and dragged.
  if (el.closest("[data-drag-row]")) return true;
  return el instanceof HTMLButtonElement || el instanceof HTMLSelectElement || (el instanceof HTMLInputElement && !TEXT_INPUT_TYPES.has(el.type)) || el.getAttribute("role") === "checkbox" || el.getAttribute("role") === "switch";
}
