// The frame's own state: sidebar, dialogs and pickers. Not persisted.

import { create } from "zustand";
import type { ItemMenuAt } from "../dialogs/ItemMenu";

export type Confirmation =
  | { kind: "delete"; ids: string[] }
  | { kind: "project-status"; projectId: string; targetStatus: "done" | "cancelled"; openCount: number }
  | { kind: "tag-delete"; tagId: string; name: string };

export interface FrameState {
  sidebarHidden: boolean;
  drawerOpen: boolean;
  sidebarWidth: number;
  panelWidth: number;
  searchOpen: boolean;
  rescheduleIds: string[] | null;
  moveToIds: string[] | null;
  confirmation: Confirmation | null;
  /** A popover menu is open; Escape closes it first. */
  popoverOpen: boolean;
  /** The item menu of the rows under the pointer (or the selection, from the keyboard). */
  itemMenu: ItemMenuAt | null;
  shortcutHints: boolean;
  typographyOpen: boolean;
}

export const SIDEBAR_MIN = 180;
export const SIDEBAR_MAX = 400;
export const PANEL_MIN = 360;
export const PANEL_MAX = 480;

export const clamp = (value: number, min: number, max: number) => Math.min(max, Math.max(min, value));

export const useFrameStore = create<FrameState>()(() => ({
  sidebarHidden: false,
  drawerOpen: false,
  sidebarWidth: 240,
  panelWidth: 400,
  searchOpen: false,
  rescheduleIds: null,
  moveToIds: null,
  confirmation: null,
  popoverOpen: false,
  itemMenu: null,
  shortcutHints: false,
  typographyOpen: false,
}));

export const frame = () => useFrameStore.getState();
export const setFrame = (patch: Partial<FrameState>) => useFrameStore.setState(patch);
