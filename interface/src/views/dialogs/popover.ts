// A popover (menu, calendar, picker) tells the frame it is open, so Escape
// closes it before anything else, and it closes when the frame says so.

import { useEffect, useRef } from "react";
import { setFrame, useFrameStore } from "../frame/frameStore";

export function usePopover(open: boolean, close: () => void, closeOnOutsidePointer = true): void {
  const closeRef = useRef(close);
  closeRef.current = close;
  useEffect(() => {
    if (!open) return;
    setFrame({ popoverOpen: true });
    const unsubscribe = useFrameStore.subscribe((s) => {
      if (!s.popoverOpen) closeRef.current();
    });
    const outside = () => closeRef.current();
    if (closeOnOutsidePointer) window.addEventListener("pointerdown", outside);
    return () => {
      unsubscribe();
      window.removeEventListener("pointerdown", outside);
      setFrame({ popoverOpen: false });
    };
  }, [open, closeOnOutsidePointer]);
}
