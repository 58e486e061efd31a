import { useEffect, useRef, useState } from "react";
import { TOAST_EVENT } from "../../store/errors";

export const TOAST_MS = 3000;
export const TOAST_FADE_MS = 300;

export function showToast(text: string): void {
  window.dispatchEvent(new CustomEvent(TOAST_EVENT, { detail: text }));
}

/** One line at the bottom centre; a new notice replaces the current one and restarts its time. */
export function Toasts() {
  const [toast, setToast] = useState<{ text: string; n: number; fading: boolean } | null>(null);
  const timers = useRef<number[]>([]);
  useEffect(() => {
    const clear = () => {
      for (const t of timers.current) window.clearTimeout(t);
      timers.current = [];
    };
    const onToast = (event: Event) => {
      const detail = (event as CustomEvent).detail;
      const text = typeof detail === "string" ? detail : String(detail ?? "");
      if (!text) return;
      clear();
      setToast((prev) => ({ text, n: (prev?.n ?? 0) + 1, fading: false }));
      timers.current.push(
        window.setTimeout(() => setToast((t) => t && { ...t, fading: true }), TOAST_MS),
        window.setTimeout(() => setToast(null), TOAST_MS + TOAST_FADE_MS),
      );
    };
    window.addEventListener(TOAST_EVENT, onToast);
    return () => {
      window.removeEventListener(TOAST_EVENT, onToast);
      clear();
    };
  }, []);
  return (
    <div className="toast-region" role="status" aria-live="polite">
      {toast && (
        <div key={toast.n} className={"toast" + (toast.fading ? " fading" : "")}>
          {toast.text}
        </div>
      )}
    </div>
  );
}
