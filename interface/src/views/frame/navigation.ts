// Where the planner is: the page shown, the open item, the selection and the
// back/forward history. The transitions are plain functions over the state so
// the rules can be tested without React.

import { create } from "zustand";

export type PageKey =
  | "chat"
  | "inbox"
  | "today"
  | "upcoming"
  | "anytime"
  | "projects"
  | "goals"
  | "routines"
  | "completed"
  | "archive"
  | "settings"
  | "tag-filter";

export interface PageInfo {
  key: PageKey;
  label: string;
  /** The digit or comma that goes with Control/Command, if any. */
  shortcut: string | null;
}

export const PAGES: readonly PageInfo[] = [
  { key: "chat", label: "Chat", shortcut: "0" },
  { key: "inbox", label: "Inbox", shortcut: "1" },
  { key: "today", label: "Today", shortcut: "2" },
  { key: "upcoming", label: "Upcoming", shortcut: "3" },
  { key: "anytime", label: "Anytime", shortcut: "4" },
  { key: "projects", label: "Projects", shortcut: "5" },
  { key: "goals", label: "Goals", shortcut: "6" },
  { key: "routines", label: "Routines", shortcut: "7" },
  { key: "completed", label: "Completed", shortcut: "8" },
  { key: "archive", label: "Archive", shortcut: "9" },
  { key: "settings", label: "Settings", shortcut: "," },
  { key: "tag-filter", label: "Tag", shortcut: null },
];

export const PAGE_BY_KEY = new Map(PAGES.map((p) => [p.key, p]));

export function pageForShortcut(key: string): PageKey | null {
  return PAGES.find((p) => p.shortcut === key)?.key ?? null;
}

export interface HistoryEntry {
  page: PageKey;
  itemId: string | null;
  tagId: string | null;
}

export const HISTORY_LIMIT = 50;

export interface NavState {
  currentPage: PageKey;
  selectedItemId: string | null;
  selectedTagId: string | null;
  selectedIds: ReadonlySet<string>;
  lastSelectedId: string | null;
  visibleIds: readonly string[];
  detailSubIds: readonly string[];
  navHistory: readonly HistoryEntry[];
  navHistoryCursor: number;
  draggedIds: readonly string[];
  keyboardNav: boolean;
}

const EMPTY: ReadonlySet<string> = new Set();

export function initialNavState(): NavState {
  return {
    currentPage: "today",
    selectedItemId: null,
    selectedTagId: null,
    selectedIds: EMPTY,
    lastSelectedId: null,
    visibleIds: [],
    detailSubIds: [],
    navHistory: [{ page: "today", itemId: null, tagId: null }],
    navHistoryCursor: 0,
    draggedIds: [],
    keyboardNav: false,
  };
}

/** Cuts the forward entries, appends one and keeps the newest fifty. */
function pushEntry(state: NavState, entry: HistoryEntry): Pick<NavState, "navHistory" | "navHistoryCursor"> {
  const kept = state.navHistory.slice(0, state.navHistoryCursor + 1);
  kept.push(entry);
  const history = kept.length > HISTORY_LIMIT ? kept.slice(kept.length - HISTORY_LIMIT) : kept;
  return { navHistory: history, navHistoryCursor: history.length - 1 };
}

export function navigateTo(state: NavState, page: PageKey, tagId: string | null = null): NavState {
  if (state.currentPage === page && state.selectedItemId === null && state.selectedTagId === tagId) return state;
  return {
    ...state,
    ...pushEntry(state, { page, itemId: null, tagId }),
    currentPage: page,
    selectedItemId: null,
    selectedTagId: tagId,
    selectedIds: EMPTY,
    lastSelectedId: null,
    // The new page publishes its own rows once it shows them.
    visibleIds: page === state.currentPage ? state.visibleIds : [],
    detailSubIds: [],
    keyboardNav: false,
  };
}

export function openItemIn(state: NavState, id: string): NavState {
  const at = state.navHistory[state.navHistoryCursor];
  const only = { selectedIds: new Set([id]) as ReadonlySet<string>, lastSelectedId: id };
  if (at && at.page === state.currentPage && at.itemId === id) {
    return { ...state, ...only, selectedItemId: id };
  }
  return {
    ...state,
    ...pushEntry(state, { page: state.currentPage, itemId: id, tagId: state.selectedTagId }),
    ...only,
    selectedItemId: id,
    detailSubIds: id === state.selectedItemId ? state.detailSubIds : [],
  };
}

function showEntry(state: NavState, cursor: number): NavState {
  const entry = state.navHistory[cursor];
  if (!entry || cursor === state.navHistoryCursor) return state;
  return {
    ...state,
    navHistoryCursor: cursor,
    currentPage: entry.page,
    selectedItemId: entry.itemId,
    selectedTagId: entry.tagId,
    selectedIds: entry.itemId ? new Set([entry.itemId]) : EMPTY,
    lastSelectedId: entry.itemId,
    visibleIds: entry.page === state.currentPage ? state.visibleIds : [],
    detailSubIds: entry.itemId === state.selectedItemId ? state.detailSubIds : [],
    keyboardNav: false,
  };
}

export function goBackIn(state: NavState): NavState {
  return state.navHistoryCursor > 0 ? showEntry(state, state.navHistoryCursor - 1) : state;
}

export function goForwardIn(state: NavState): NavState {
  return showEntry(state, state.navHistoryCursor + 1);
}

export function selectItemIn(state: NavState, id: string): NavState {
  if (state.selectedIds.size === 1 && state.selectedIds.has(id)) {
    return { ...state, selectedIds: EMPTY, lastSelectedId: null, keyboardNav: false };
  }
  return { ...state, selectedIds: new Set([id]), lastSelectedId: id, keyboardNav: false };
}

export function selectRangeIn(state: NavState, ids: readonly string[]): NavState {
  return { ...state, selectedIds: new Set(ids), lastSelectedId: ids.length > 0 ? ids[ids.length - 1] : null, keyboardNav: false };
}

/**
 * The row Up or Down lands on: with nothing selected, the first (Down) or the
 * last (Up); otherwise the neighbour of the selection, staying at the ends.
 */
export function stepSelection(ids: readonly string[], selected: ReadonlySet<string>, direction: "up" | "down"): string | null {
  if (ids.length === 0) return null;
  const positions = ids.map((id, i) => (selected.has(id) ? i : -1)).filter((i) => i >= 0);
  if (positions.length === 0) return direction === "down" ? ids[0] : ids[ids.length - 1];
  if (direction === "down") return ids[Math.min(ids.length - 1, positions[positions.length - 1] + 1)];
  return ids[Math.max(0, positions[0] - 1)];
}

export interface NavActions {
  navigate(page: PageKey): void;
  openItem(id: string): void;
  closeItem(): void;
  goBack(): void;
  goForward(): void;
  filterByTag(tagId: string): void;
  selectItem(id: string): void;
  selectRange(ids: readonly string[]): void;
  clearSelection(): void;
  setVisibleIds(ids: readonly string[]): void;
  setDetailSubIds(ids: readonly string[]): void;
  setDraggedIds(ids: readonly string[]): void;
  /** Selects one row from the arrow keys. */
  keyboardSelect(id: string): void;
  reset(): void;
}

export const useNavigationStore = create<NavState & NavActions>()((set) => ({
  ...initialNavState(),
  navigate: (page) => set((s) => navigateTo(s, page)),
  openItem: (id) => set((s) => openItemIn(s, id)),
  closeItem: () => set({ selectedItemId: null, detailSubIds: [] }),
  goBack: () => set((s) => goBackIn(s)),
  goForward: () => set((s) => goForwardIn(s)),
  filterByTag: (tagId) => set((s) => navigateTo(s, "tag-filter", tagId)),
  selectItem: (id) => set((s) => selectItemIn(s, id)),
  selectRange: (ids) => set((s) => selectRangeIn(s, ids)),
  clearSelection: () => set({ selectedIds: EMPTY, lastSelectedId: null, keyboardNav: false }),
  setVisibleIds: (ids) => set({ visibleIds: ids }),
  setDetailSubIds: (ids) => set({ detailSubIds: ids }),
  setDraggedIds: (ids) => set({ draggedIds: ids }),
  keyboardSelect: (id) => set({ selectedIds: new Set([id]), lastSelectedId: id, keyboardNav: true }),
  reset: () => set(initialNavState()),
}));

/** Shorthand for event handlers and commands outside React. */
export const nav = () => useNavigationStore.getState();
