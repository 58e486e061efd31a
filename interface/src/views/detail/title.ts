// When the title field writes: 400 ms after the last keystroke, at once when
// it loses focus, and never for a text that changes nothing.

export const DEFAULT_TITLES: ReadonlySet<string> = new Set(["New to-do", "New project", "New goal", "New Routine", "New Template"]);
// Titles the app made up, typed over rather than continued ("New Project" comes from grouping).
export const PLACEHOLDER_TITLES: ReadonlySet<string> = new Set([...DEFAULT_TITLES, "New Project"]);

export const TITLE_DEBOUNCE_MS = 400;
export const TITLE_FOCUS_MS = 250;

/** Whether typing `text` after `written` was the last title written is worth a write. */
export function shouldWriteTitle(text: string, written: string): boolean {
  if (text === written) return false;
  // Emptying a made-up title means "no title yet", not a rename.
  if (text === "" && DEFAULT_TITLES.has(written)) return false;
  return true;
}

export interface TitleEditor {
  /** A keystroke: the write follows once typing pauses. */
  type(text: string): void;
  /** The field lost focus: write now. */
  commit(): void;
  /** The title changed elsewhere; it becomes the last written one. */
  reset(written: string): void;
  /** The field goes away: what was typed is still written. */
  dispose(): void;
}

/**
 * The write rules of one title field. `write` gets the new title and the one
 * it replaces; timers are passed in so tests can drive them.
 */
export function titleEditor(
  initial: string,
  write: (title: string, previous: string) => void,
  timers: { set: (fn: () => void, ms: number) => unknown; clear: (handle: unknown) => void } = {
    set: (fn, ms) => setTimeout(fn, ms),
    clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  },
): TitleEditor {
  let written = initial;
  let pending: string | null = null;
  let timer: unknown = null;
  const stop = () => {
    if (timer !== null) timers.clear(timer);
    timer = null;
  };
  const flush = () => {
    stop();
    const text = pending;
    pending = null;
    if (text === null || !shouldWriteTitle(text, written)) return;
    const previous = written;
    written = text;
    write(text, previous);
  };
  return {
    type(text) {
      pending = text;
      stop();
      timer = timers.set(flush, TITLE_DEBOUNCE_MS);
    },
    commit: flush,
    reset(next) {
      stop();
      pending = null;
      written = next;
    },
    dispose: flush,
  };
}
