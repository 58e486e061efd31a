// What a stored assistant row keeps besides its text: the reply's segments
// (when it holds more than text) and the tokens it cost. Rows of an older
// version kept only a list of tool calls; they read back as the text followed
// by those calls.

import type { ChatMessage } from "../../store/types";
import type { ConversationMessage, MessageSegment, ToolCallRecord, Usage } from "./types";

export interface ChatMessageMetadata {
  segments?: MessageSegment[];
  usage?: Usage;
}

/** The metadata text of a finished reply, or null when there is nothing to keep. */
export function buildMetadata(segments: readonly MessageSegment[], usage: Usage): string | null {
  const metadata: ChatMessageMetadata = {};
  if (segments.some((s) => s.type !== "text")) metadata.segments = segments.map(storedSegment);
  if (usage.inputTokens > 0 || usage.outputTokens > 0) metadata.usage = { inputTokens: usage.inputTokens, outputTokens: usage.outputTokens };
  return metadata.segments || metadata.usage ? JSON.stringify(metadata) : null;
}

/** Only the fields each kind of segment keeps. */
export function storedSegment(segment: MessageSegment): MessageSegment {
  switch (segment.type) {
    case "text":
      return { type: "text", content: segment.content };
    case "thinking":
      return segment.signature === undefined
        ? { type: "thinking", content: segment.content }
        : { type: "thinking", content: segment.content, signature: segment.signature };
    case "redacted_thinking":
      return { type: "redacted_thinking", data: segment.data };
    case "tool":
      return { type: "tool", call: segment.call };
  }
}

/** A stored row as the conversation holds it; unreadable metadata gives no segments. */
export function messageFromRow(row: ChatMessage): ConversationMessage {
  const role = row.role === "assistant" ? "assistant" : "user";
  const message: ConversationMessage = { role, content: row.content };
  const segments = segmentsOf(row.content, row.metadata);
  if (segments) message.segments = segments;
  return message;
}

function segmentsOf(content: string, metadata: string | null): MessageSegment[] | undefined {
  if (!metadata) return undefined;
  let parsed: unknown;
  try {
    parsed = JSON.parse(metadata);
  } catch {
    return undefined;
  }
  if (!isRecord(parsed)) return undefined;
  if (Array.isArray(parsed.segments) && parsed.segments.length) {
    const segments = parsed.segments.filter(isSegment);
    return segments.length ? segments : undefined;
  }
  if (Array.isArray(parsed.toolCalls) && parsed.toolCalls.length) {
    const calls = parsed.toolCalls.filter(isCall);
    return [{ type: "text", content }, ...calls.map((call): MessageSegment => ({ type: "tool", call }))];
  }
  return undefined;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// Stored rows come from other devices and older versions: only well-formed
// segments are drawn, so one odd entry does not take the chat down.
function isSegment(value: unknown): value is MessageSegment {
  if (!isRecord(value)) return false;
  switch (value.type) {
    case "text":
    case "thinking":
      return typeof value.content === "string";
    case "redacted_thinking":
      return typeof value.data === "string";
    case "tool":
      return isCall(value.call);
    default:
      return false;
  }
}

function isCall(value: unknown): value is ToolCallRecord {
  if (!isRecord(value) || typeof value.id !== "string" || typeof value.name !== "string") return false;
  if (!isRecord(value.input)) value.input = {};
  if (typeof value.status !== "string") value.status = value.result === undefined ? "pending" : "done";
  if (value.result !== undefined && typeof value.result !== "string") value.result = JSON.stringify(value.result);
  return true;
}
