// The keys of the window's commands as people read them, for menus, tooltips
// and toasts: "Ctrl+Shift+M" away from a Mac, "⇧⌘M" on one. The key table
// itself is keyboard.ts; these texts follow it.

const MAC = typeof navigator !== "undefined" && /Mac/.test(navigator.platform);

interface Keys {
  mod?: boolean;
  shift?: boolean;
  alt?: boolean;
  key: string;
}

export const SHORTCUTS = {
  open: { key: "Enter" },
  complete: { mod: true, key: "." },
  cancel: { mod: true, alt: true, key: "." },
  reschedule: { mod: true, key: "S" },
  toToday: { mod: true, key: "T" },
  unschedule: { mod: true, key: "E" },
  moveTo: { mod: true, shift: true, key: "M" },
  duplicate: { mod: true, key: "D" },
  group: { mod: true, key: "G" },
  ungroup: { mod: true, shift: true, key: "G" },
  archive: { key: "Delete" },
  undo: { mod: true, key: "Z" },
  redo: { mod: true, shift: true, key: "Z" },
  search: { mod: true, key: "K" },
  newItem: { mod: true, key: "N" },
  sidebar: { mod: true, key: "/" },
  back: { mod: true, key: "[" },
  forward: { mod: true, key: "]" },
  close: { key: "Esc" },
} as const satisfies Record<string, Keys>;

export type ShortcutName = keyof typeof SHORTCUTS;

/** A key combination as the platform writes it. */
export function keysText(keys: Keys, mac = MAC): string {
  if (mac) {
    const key = keys.key === "Delete" ? "\u232b" : keys.key === "Enter" ? "\u21a9" : keys.key;
    return (keys.alt ? "\u2325" : "") + (keys.shift ? "\u21e7" : "") + (keys.mod ? "\u2318" : "") + key;
  }
  const key = keys.key === "Delete" ? "Del" : keys.key;
  return [keys.mod && "Ctrl", keys.alt && "Alt", keys.shift && "Shift", key].filter(Boolean).join("+");
}

export function shortcut(name: ShortcutName, mac = MAC): string {
  return keysText(SHORTCUTS[name], mac);
}

/** "Label (keys)", the form tooltips take. */
export function withKeys(label: string, name: ShortcutName): string {
  return `${label} (${shortcut(name)})`;
}
