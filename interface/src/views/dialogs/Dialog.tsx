// A modal layer with a title, used by the search dialog, the pickers and
// the confirmations.

import { useEffect, useId, useRef } from "react";
import type { ReactNode } from "react";

export function Dialog({
  title,
  hideTitle = false,
  onClose,
  children,
  className = "",
  initialFocus = true,
}: {
  title: string;
  hideTitle?: boolean;
  onClose: () => void;
  children: ReactNode;
  className?: string;
  initialFocus?: boolean;
}) {
  const id = useId();
  const box = useRef<HTMLDivElement>(null);
  const before = useRef<Element | null>(null);
  useEffect(() => {
    before.current = document.activeElement;
    if (initialFocus) box.current?.focus();
    return () => {
      // Focus goes back where it was, unless something else took it meanwhile.
      const previous = before.current as HTMLElement | null;
      if (previous && document.contains(previous) && (document.activeElement === document.body || document.activeElement === null)) previous.focus?.();
    };
  }, [initialFocus]);
  return (
    <div className="dialog-layer" onPointerDown={(e) => e.target === e.currentTarget && onClose()}>
      <div ref={box} className={"dialog " + className} role="dialog" aria-modal="true" aria-labelledby={id} tabIndex={-1}>
        <h2 id={id} className={hideTitle ? "visually-hidden" : "dialog-title"}>
          {title}
        </h2>
        {children}
      </div>
    </div>
  );
}

/** Up, Down and Enter over a list of entries from a text field. */
export function listKeys(
  event: React.KeyboardEvent,
  count: number,
  highlight: number,
  setHighlight: (n: number) => void,
  choose: (n: number) => void,
  close: () => void,
): void {
  if (event.key === "ArrowDown") {
    event.preventDefault();
    if (count > 0) setHighlight(Math.min(count - 1, highlight + 1));
  } else if (event.key === "ArrowUp") {
    event.preventDefault();
    if (count > 0) setHighlight(Math.max(0, highlight - 1));
  } else if (event.key === "Enter") {
    event.preventDefault();
    if (highlight >= 0 && highlight < count) choose(highlight);
  } else if (event.key === "Escape") {
    event.preventDefault();
    event.stopPropagation();
    close();
  }
}
