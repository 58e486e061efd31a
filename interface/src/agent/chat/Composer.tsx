// The message field, its send/stop button, the starter suggestions of an
// empty chat and the reminder to set a key.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import type { KeyboardEvent, WheelEvent } from "react";
import { ArrowUp, Square } from "lucide-react";

export const SUGGESTIONS = ["Plan my day tomorrow", "Create a new project", "Help me break down a goal"] as const;

const MAX_HEIGHT = 200;
const SINGLE_LINE_MAX = 44;

export interface ComposerProps {
  value: string;
  onChange: (value: string) => void;
  onSend: () => void;
  onStop: () => void;
  running: boolean;
  showSuggestions: boolean;
  keyReminder: string | null;
  /** The field takes the focus whenever this changes (opening the page, a new chat). */
  focusSignal: number;
}

export function Composer({ value, onChange, onSend, onStop, running, showSuggestions, keyReminder, focusSignal }: ComposerProps) {
  const field = useRef<HTMLTextAreaElement>(null);
  const [multiLine, setMultiLine] = useState(false);

  useEffect(() => field.current?.focus(), [focusSignal]);

  // WebKitGTK does not size text areas to their content: measure instead.
  useLayoutEffect(() => {
    const el = field.current;
    if (!el) return;
    el.style.height = "auto";
    const content = el.scrollHeight;
    el.style.height = Math.min(MAX_HEIGHT, content + 2) + "px";
    setMultiLine(content > SINGLE_LINE_MAX);
  }, [value]);

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== "Enter" || e.shiftKey || e.nativeEvent.isComposing) return;
    e.preventDefault();
    if (!running) onSend();
  };

  return (
    <div className="chat-composer-wrap">
      {showSuggestions && (
        <Suggestions
          onPick={(text) => {
            onChange(text);
            field.current?.focus();
          }}
        />
      )}
      {keyReminder && <p className="chat-key-reminder">{keyReminder}</p>}
      <div className={"chat-composer" + (multiLine ? " multi" : "")}>
        <textarea
          ref={field}
          rows={1}
          aria-label="Message"
          placeholder="Send a message..."
          value={value}
          onChange={(e) => onChange(e.target.value)}
          onKeyDown={onKeyDown}
        />
        {running ? (
          <button type="button" className="chat-send stop" aria-label="Stop" title="Stop" onClick={onStop}>
            <Square size={13} fill="currentColor" strokeWidth={0} aria-hidden />
          </button>
        ) : (
          <button type="button" className="chat-send" aria-label="Send" title="Send" disabled={!value.trim()} onClick={onSend}>
            <ArrowUp size={16} strokeWidth={2.25} aria-hidden />
          </button>
        )}
      </div>
    </div>
  );
}

/** A sideways row whose edges fade where more lies beyond. */
function Suggestions({ onPick }: { onPick: (text: string) => void }) {
  const row = useRef<HTMLDivElement>(null);
  const [fade, setFade] = useState({ left: false, right: false });
  const measure = () => {
    const el = row.current;
    if (!el) return;
    setFade({ left: el.scrollLeft > 0, right: el.scrollLeft + el.clientWidth < el.scrollWidth - 1 });
  };
  useEffect(() => {
    measure();
    window.addEventListener("resize", measure);
    return () => window.removeEventListener("resize", measure);
  }, []);
  const onWheel = (e: WheelEvent<HTMLDivElement>) => {
    const el = row.current;
    if (!el || e.deltaY === 0 || el.scrollWidth <= el.clientWidth) return;
    el.scrollLeft += e.deltaY;
  };
  return (
    <div
      ref={row}
      className={"chat-suggestions" + (fade.left ? " fade-left" : "") + (fade.right ? " fade-right" : "")}
      onScroll={measure}
      onWheel={onWheel}
    >
      {SUGGESTIONS.map((text) => (
        <button key={text} type="button" className="chat-suggestion" onClick={() => onPick(text)}>
          {text}
        </button>
      ))}
    </div>
  );
}
