// What the planner sends to /ai/chat and /ai/title, checked before a model
// sees it: a malformed conversation gets a 400 with the reason, never a
// failure halfway through a run.

import type { ConversationMessage, MessageSegment, ToolCallRecord, ToolCallStatus } from "../../../interface/src/agent/assistant/types";
import { HttpError } from "../http/errors";
import { isTimeZone } from "../sync/push";

export interface ChatBody {
  messages: ConversationMessage[];
  userProfile: string;
  timeZone: string | null;
  provider: string | null;
  model: string | null;
}

export interface TitleBody {
  userMessage: string;
  assistantMessage: string;
  provider: string | null;
  model: string | null;
}

const MAX_MESSAGES = 10_000;
const STATUSES: ReadonlySet<ToolCallStatus> = new Set(["pending", "awaiting_confirmation", "done", "error", "denied"]);

type Json = Record<string, unknown>;

const isObject = (v: unknown): v is Json => typeof v === "object" && v !== null && !Array.isArray(v);
const bad = (why: string) => new HttpError(400, why);

export function readChatBody(body: unknown): ChatBody {
  if (!isObject(body)) throw bad("the body must be a JSON object with messages");
  const { messages } = body;
  if (!Array.isArray(messages) || messages.length === 0) throw bad("messages must be a non-empty list");
  if (messages.length > MAX_MESSAGES) throw bad(`at most ${MAX_MESSAGES} messages`);
  const read = messages.map((m, i) => readMessage(m, `messages[${i}]`));
  if (read[read.length - 1].role !== "user") throw bad("the last message must be the user's");
  const zone = optionalText(body.timeZone, "timeZone");
  return {
    messages: read,
    userProfile: optionalText(body.userProfile, "userProfile") ?? "",
    // An unknown zone is not worth refusing the turn over: the user's own zone is used instead.
    timeZone: zone && isTimeZone(zone) ? zone : null,
    provider: optionalText(body.provider, "provider"),
    model: optionalText(body.model, "model"),
  };
}

export function readTitleBody(body: unknown): TitleBody {
  if (!isObject(body)) throw bad("the body must be a JSON object");
  const userMessage = body.userMessage;
  const assistantMessage = body.assistantMessage;
  if (typeof userMessage !== "string" || typeof assistantMessage !== "string") throw bad("userMessage and assistantMessage must be texts");
  return { userMessage, assistantMessage, provider: optionalText(body.provider, "provider"), model: optionalText(body.model, "model") };
}

function optionalText(value: unknown, name: string): string | null {
  if (value === undefined || value === null) return null;
  if (typeof value !== "string") throw bad(`${name} must be a text`);
  return value.trim() ? value : null;
}

function readMessage(value: unknown, where: string): ConversationMessage {
  if (!isObject(value)) throw bad(`${where} must be an object`);
  const { role, content, segments } = value;
  if (role !== "user" && role !== "assistant") throw bad(`${where}.role must be "user" or "assistant"`);
  if (typeof content !== "string") throw bad(`${where}.content must be a text`);
  const message: ConversationMessage = { role, content };
  if (segments === undefined || segments === null) return message;
  if (!Array.isArray(segments)) throw bad(`${where}.segments must be a list`);
  if (role === "assistant") message.segments = segments.map((s, i) => readSegment(s, `${where}.segments[${i}]`));
  return message;
}

function readSegment(value: unknown, where: string): MessageSegment {
  if (!isObject(value)) throw bad(`${where} must be an object`);
  const text = (v: unknown, field: string) => {
    if (typeof v !== "string") throw bad(`${where}.${field} must be a text`);
    return v;
  };
  switch (value.type) {
    case "text":
      return { type: "text", content: text(value.content, "content") };
    case "thinking": {
      const segment: MessageSegment = { type: "thinking", content: text(value.content, "content") };
      if (value.signature !== undefined && value.signature !== null) segment.signature = text(value.signature, "signature");
      return segment;
    }
    case "redacted_thinking":
      return { type: "redacted_thinking", data: text(value.data, "data") };
    case "tool": {
      const call = value.call;
      if (!isObject(call)) throw bad(`${where}.call must be an object`);
      const id = text(call.id, "call.id");
      const name = text(call.name, "call.name");
      if (call.input !== undefined && !isObject(call.input)) throw bad(`${where}.call.input must be an object`);
      const status = STATUSES.has(call.status as ToolCallStatus) ? (call.status as ToolCallStatus) : "done";
      const record: ToolCallRecord = { id, name, input: (call.input as Json | undefined) ?? {}, status };
      if (call.result !== undefined && call.result !== null) record.result = text(call.result, "call.result");
      return { type: "tool", call: record };
    }
    default:
      throw bad(`${where}.type must be one of text, thinking, redacted_thinking, tool`);
  }
}
