// The shapes one assistant turn works with: the conversation as the chat
// page keeps it, the segments a reply is made of, and the handlers through
// which a turn reports what it does while it runs.

import type { Provider } from "../../settings/providers";

export type ToolCallStatus = "pending" | "awaiting_confirmation" | "done" | "error" | "denied";

export interface ToolCallRecord {
  /** The provider's tool-call id. */
  id: string;
  name: string;
  /** The model's arguments with the display keys (leading "_") added. */
  input: Record<string, unknown>;
  status: ToolCallStatus;
  result?: string;
}

export type MessageSegment =
  | { type: "text"; content: string }
  | { type: "thinking"; content: string; signature?: string }
  | { type: "redacted_thinking"; data: string }
  | { type: "tool"; call: ToolCallRecord };

export interface ConversationMessage {
  role: "user" | "assistant";
  content: string;
  /** Only on assistant messages holding more than plain text. */
  segments?: MessageSegment[];
}

export interface Usage {
  inputTokens: number;
  outputTokens: number;
}

export interface ProviderSettings {
  provider: Provider;
  apiKey: string;
  model: string;
  /** Where the provider's API is reached instead of its public address (a service's own setting). */
  baseUrl?: string;
}

export interface AssistantHandlers {
  onAwaitingResponse?: (waiting: boolean) => void;
  onTextDelta?: (text: string) => void;
  onThinkingDelta?: (text: string) => void;
  onThinkingBlock?: (thinking: string, signature: string) => void;
  onRedactedThinking?: (data: string) => void;
  onToolUse?: (id: string, name: string, input: Record<string, unknown>) => void;
  onToolResult?: (id: string, success: boolean, result: string) => void;
  onUsage?: (usage: Usage) => void;
  /** Resolves true to go ahead with a guarded tool call. */
  onConfirmDestructive?: (id: string, name: string, input: Record<string, unknown>) => Promise<boolean>;
}

/** Runs one tool call and answers its result text; throws with the tool's error. */
export type ToolExecutor = (name: string, input: Record<string, unknown>, options: { timeZone?: string | null }) => Promise<string>;

export interface AssistantOptions extends AssistantHandlers {
  signal?: AbortSignal;
  /** IANA zone for "today" and "now"; the device's when absent. */
  timeZone?: string | null;
  /**
   * Runs the tool calls instead of `executeTool` over the turn's store: the
   * service stores each call's changes on its own, while the store given to
   * the turn serves only its reads.
   */
  executeTool?: ToolExecutor;
}
