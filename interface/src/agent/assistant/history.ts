// The stored conversation as each provider wants it back: replies are split
// where text follows tool activity, stored tool calls become the provider's
// tool-call and tool-result messages, display keys are dropped, long results
// cut, and the oldest messages go once the estimate passes the budget.

import { withoutDisplayKeys } from "./enrich";
import { USER_DECLINED } from "./queue";
import type { ConversationMessage, MessageSegment, ToolCallRecord } from "./types";

/** Characters of a stored tool result sent back to a model. */
export const RESULT_LIMIT = 4000;
/** Estimated tokens of history sent with a request. */
export const HISTORY_TOKEN_BUDGET = 60_000;
export const LEGACY_RESULT_NOTE = '{"note":"result not persisted for legacy segment"}';
export const TRUNCATED_TOOL_ACTIVITY = "[earlier tool activity truncated]";

/** Characters of the JSON text over four, rounded up. */
export function estimateTokens(message: unknown): number {
  return Math.ceil(JSON.stringify(message).length / 4);
}

/** A stored result as it is replayed: cut to the limit, or a note when none was kept. */
export function replayedResult(call: ToolCallRecord): string {
  // A refused call has no result of its own; the model is told it was refused.
  const result = call.result ?? (call.status === "denied" ? JSON.stringify({ error: USER_DECLINED }) : undefined);
  if (result === undefined) return LEGACY_RESULT_NOTE;
  if (result.length <= RESULT_LIMIT) return result;
  return result.slice(0, RESULT_LIMIT) + `… [truncated ${result.length - RESULT_LIMIT} chars]`;
}

/** A reply's segments, split where something other than a tool call follows one. */
export function segmentGroups(segments: readonly MessageSegment[]): MessageSegment[][] {
  const groups: MessageSegment[][] = [];
  let current: MessageSegment[] = [];
  for (const segment of segments) {
    const last = current[current.length - 1];
    if (last && last.type === "tool" && segment.type !== "tool") {
      groups.push(current);
      current = [];
    }
    current.push(segment);
  }
  if (current.length) groups.push(current);
  return groups;
}

// ---- Anthropic ---------------------------------------------------------------

export type AnthropicBlock =
  | { type: "text"; text: string }
  | { type: "thinking"; thinking: string; signature: string }
  | { type: "redacted_thinking"; data: string }
  | { type: "tool_use"; id: string; name: string; input: Record<string, unknown> }
  | { type: "tool_result"; tool_use_id: string; content: string; is_error?: boolean };

export interface AnthropicMessage {
  role: "user" | "assistant";
  content: string | AnthropicBlock[];
}

export function toAnthropicHistory(messages: readonly ConversationMessage[]): AnthropicMessage[] {
  const out: AnthropicMessage[] = [];
  for (const message of messages) {
    if (message.role === "assistant" && message.segments?.length) {
      for (const group of segmentGroups(message.segments)) {
        const blocks: AnthropicBlock[] = [];
        const results: AnthropicBlock[] = [];
        for (const segment of group) {
          if (segment.type === "text") {
            if (segment.content.trim()) blocks.push({ type: "text", text: segment.content });
          } else if (segment.type === "thinking") {
            if (segment.content && segment.signature) blocks.push({ type: "thinking", thinking: segment.content, signature: segment.signature });
          } else if (segment.type === "redacted_thinking") {
            blocks.push({ type: "redacted_thinking", data: segment.data });
          } else {
            const { call } = segment;
            blocks.push({ type: "tool_use", id: call.id, name: call.name, input: withoutDisplayKeys(call.input ?? {}) });
            results.push({ type: "tool_result", tool_use_id: call.id, content: replayedResult(call) });
          }
        }
        // The API refuses empty messages (a group of unsigned thinking only).
        if (blocks.length) out.push({ role: "assistant", content: blocks });
        if (results.length) out.push({ role: "user", content: results });
      }
    } else if (message.content.trim()) {
      out.push({ role: message.role, content: message.content });
    }
  }
  return mergeSameRole(out);
}

function blocksOf(content: string | AnthropicBlock[]): AnthropicBlock[] {
  return typeof content === "string" ? [{ type: "text", text: content }] : content;
}

function mergeSameRole(messages: AnthropicMessage[]): AnthropicMessage[] {
  const out: AnthropicMessage[] = [];
  for (const message of messages) {
    const last = out[out.length - 1];
    if (last && last.role === message.role) {
      last.content = [...blocksOf(last.content), ...blocksOf(message.content)];
    } else {
      out.push({ ...message });
    }
  }
  return out;
}

function hasToolResult(message: AnthropicMessage): boolean {
  return typeof message.content !== "string" && message.content.some((b) => b.type === "tool_result");
}

/**
 * Drops the oldest messages while the estimate is over budget, then lets the
 * history start with a user message that answers no tool call the model can
 * no longer see.
 */
export function trimAnthropicHistory(history: readonly AnthropicMessage[], budget = HISTORY_TOKEN_BUDGET): AnthropicMessage[] {
  const kept = dropOldest(history, budget);
  while (kept.length > 1 && !(kept[0].role === "user" && !hasToolResult(kept[0]))) kept.shift();
  const first = kept[0];
  if (first && first.role === "user" && typeof first.content !== "string") {
    const blocks = first.content.filter((b) => b.type !== "tool_result");
    kept[0] = { role: "user", content: blocks.length ? blocks : [{ type: "text", text: TRUNCATED_TOOL_ACTIVITY }] };
  }
  return kept;
}

function dropOldest<T>(history: readonly T[], budget: number): T[] {
  const kept = history.slice();
  let total = kept.reduce((sum, m) => sum + estimateTokens(m), 0);
  while (kept.length > 1 && total > budget) total -= estimateTokens(kept.shift());
  return kept;
}

// ---- OpenAI --------------------------------------------------------------------

export interface OpenAiToolCall {
  id: string;
  type: "function";
  function: { name: string; arguments: string };
}

export type OpenAiMessage =
  | { role: "system"; content: string }
  | { role: "user"; content: string }
  | { role: "assistant"; content: string | null; tool_calls?: OpenAiToolCall[] }
  | { role: "tool"; tool_call_id: string; content: string };

export function toOpenAiHistory(systemPrompt: string, messages: readonly ConversationMessage[]): OpenAiMessage[] {
  const out: OpenAiMessage[] = [{ role: "system", content: systemPrompt }];
  for (const message of messages) {
    if (message.role === "user") {
      out.push({ role: "user", content: message.content });
    } else if (message.segments?.length) {
      for (const group of segmentGroups(message.segments)) {
        const texts = group.flatMap((s) => (s.type === "text" && s.content.trim() ? [s.content] : []));
        const calls = group.flatMap((s) => (s.type === "tool" ? [s.call] : []));
        if (!texts.length && !calls.length) continue;
        const assistant: OpenAiMessage = { role: "assistant", content: texts.length ? texts.join("\n\n") : null };
        if (calls.length) {
          assistant.tool_calls = calls.map((call) => ({
            id: call.id,
            type: "function",
            function: { name: call.name, arguments: JSON.stringify(withoutDisplayKeys(call.input ?? {})) },
          }));
        }
        out.push(assistant);
        for (const call of calls) out.push({ role: "tool", tool_call_id: call.id, content: replayedResult(call) });
      }
    } else if (message.content.trim()) {
      out.push({ role: "assistant", content: message.content });
    }
  }
  return out;
}

/** Keeps the system prompt; the rest as for Anthropic, starting at a user message. */
export function trimOpenAiHistory(history: readonly OpenAiMessage[], budget = HISTORY_TOKEN_BUDGET): OpenAiMessage[] {
  const [system, ...rest] = history;
  const kept = dropOldest(rest, budget);
  while (kept.length > 1 && kept[0].role !== "user") kept.shift();
  return system ? [system, ...kept] : kept;
}
