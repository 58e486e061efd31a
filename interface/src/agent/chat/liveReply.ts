// The reply being streamed: its segments as the page shows them, the text
// that has arrived but is not shown yet (the typewriter reveals it a few
// characters per frame, so bursts from the network read as steady typing),
// and the confirmations waiting for the user.

import type { AssistantHandlers, MessageSegment, ToolCallRecord } from "../assistant/types";

/** Characters revealed in one frame: a twelfth of what is left, between 1 and 6. */
export function revealStep(remaining: number): number {
  return Math.min(6, Math.max(1, Math.ceil(remaining / 12)));
}

export class LiveReply {
  segments: MessageSegment[] = [];
  /** Counts changes, so a view can tell one state of the reply from the next. */
  version = 0;
  private listeners = new Set<() => void>();
  /** The whole text of the current text segment as streamed. */
  buffer = "";
  private confirmations = new Map<string, (approved: boolean) => void>();
  private shownWaiters: (() => void)[] = [];

  /** @param wake asks for `tick` on the next display frame */
  constructor(private readonly wake: () => void) {}

  /** The handlers a turn reports through. */
  handlers(): Required<Pick<AssistantHandlers, "onTextDelta" | "onThinkingDelta" | "onThinkingBlock" | "onRedactedThinking" | "onToolUse" | "onToolResult" | "onConfirmDestructive">> {
    return {
      onTextDelta: (delta) => this.textDelta(delta),
      onThinkingDelta: (delta) => this.thinkingDelta(delta),
      onThinkingBlock: (thinking, signature) => this.thinkingBlock(thinking, signature),
      onRedactedThinking: (data) => {
        this.completeText();
        this.update([...this.segments, { type: "redacted_thinking", data }]);
      },
      onToolUse: (id, name, input) => this.toolUse(id, name, input),
      onToolResult: (id, success, result) => this.patchCall(id, { status: success ? "done" : "error", result }),
      onConfirmDestructive: (id) => this.confirm(id),
    };
  }

  private get last(): MessageSegment | undefined {
    return this.segments[this.segments.length - 1];
  }

  private update(segments: MessageSegment[]): void {
    this.segments = segments;
    this.version++;
    for (const listener of this.listeners) listener();
  }

  /** For useSyncExternalStore: only the live area draws again as the reply grows. */
  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  textDelta(delta: string): void {
    const fresh = this.last?.type !== "text";
    if (fresh) {
      this.buffer = "";
      this.segments = [...this.segments, { type: "text", content: "" }];
    }
    this.buffer += delta;
    // A new run of text shows its first characters at once, not a frame later.
    if (fresh) this.tick();
    this.wake();
  }

  /** One frame of the typewriter; true while text is still hidden. */
  tick(): boolean {
    const last = this.last;
    if (last?.type !== "text" || last.content.length >= this.buffer.length) {
      this.notifyShown();
      return false;
    }
    const shown = this.buffer.slice(0, last.content.length + revealStep(this.buffer.length - last.content.length));
    this.update([...this.segments.slice(0, -1), { type: "text", content: shown }]);
    if (shown.length < this.buffer.length) return true;
    this.notifyShown();
    return false;
  }

  /** Resolves once every streamed character is on screen. */
  whenShown(): Promise<void> {
    const last = this.last;
    if (last?.type !== "text" || last.content.length >= this.buffer.length) return Promise.resolve();
    return new Promise((resolve) => {
      this.shownWaiters.push(resolve);
      this.wake();
    });
  }

  private notifyShown(): void {
    const waiters = this.shownWaiters;
    this.shownWaiters = [];
    for (const resolve of waiters) resolve();
  }

  /** Shows the rest of the current text at once. */
  private completeText(): void {
    const last = this.last;
    if (last?.type === "text" && last.content !== this.buffer) this.segments = [...this.segments.slice(0, -1), { type: "text", content: this.buffer }];
    this.buffer = "";
    this.notifyShown();
  }

  thinkingDelta(delta: string): void {
    // Reasoning after text: the text so far is shown whole before it.
    this.completeText();
    const last = this.last;
    if (last?.type === "thinking" && last.signature === undefined) {
      this.update([...this.segments.slice(0, -1), { ...last, content: last.content + delta }]);
    } else {
      this.update([...this.segments, { type: "thinking", content: delta }]);
    }
  }

  thinkingBlock(thinking: string, signature: string): void {
    this.completeText();
    const last = this.last;
    if (last?.type === "thinking" && last.signature === undefined) {
      this.update([...this.segments.slice(0, -1), { type: "thinking", content: thinking, signature }]);
    } else {
      this.update([...this.segments, { type: "thinking", content: thinking, signature }]);
    }
  }

  toolUse(id: string, name: string, input: Record<string, unknown> | undefined): void {
    this.completeText();
    this.update([...this.segments, { type: "tool", call: { id, name, input: input ?? {}, status: "pending" } }]);
  }

  private patchCall(id: string, patch: Partial<ToolCallRecord>): void {
    let found = false;
    const segments = this.segments.map((s) => {
      if (s.type !== "tool" || s.call.id !== id) return s;
      found = true;
      return { type: "tool" as const, call: { ...s.call, ...patch } };
    });
    if (found) this.update(segments);
  }

  confirm(id: string): Promise<boolean> {
    this.patchCall(id, { status: "awaiting_confirmation" });
    return new Promise((resolve) => this.confirmations.set(id, resolve));
  }

  /** The user's answer to one or more cards. */
  answer(ids: readonly string[], approved: boolean): void {
    for (const id of ids) {
      const resolve = this.confirmations.get(id);
      if (!resolve) continue;
      this.confirmations.delete(id);
      this.patchCall(id, { status: approved ? "pending" : "denied" });
      resolve(approved);
    }
  }

  /** A stop: every card still open is refused. */
  refuseAll(): void {
    this.answer([...this.confirmations.keys()], false);
  }

  /** What the turn stores: the segments with only the fields each kind keeps. */
  finished(): MessageSegment[] {
    this.completeText();
    return this.segments;
  }
}
