// What the drag layer shows while a drag lasts: whether one is under way
// (the window's key handler then leaves the keys to it) and where the drop
// line between rows is drawn.

import { create } from "zustand";

export interface DropLine {
  top: number;
  left: number;
  width: number;
}

export interface DragUi {
  active: boolean;
  line: DropLine | null;
}

export const useDragUi = create<DragUi>()(() => ({ active: false, line: null }));

export const isDragging = () => useDragUi.getState().active;

export function setDropLine(line: DropLine | null): void {
  const current = useDragUi.getState().line;
  if (current === line) return;
  if (current && line && current.top === line.top && current.left === line.left && current.width === line.width) return;
  useDragUi.setState({ line });
}
