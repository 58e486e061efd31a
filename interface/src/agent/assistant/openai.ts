// OpenAI's chat completions API over plain fetch: one streamed request per
// step, read as server-sent "data:" lines; the tool calls of a step run after
// its stream has ended, and their results are sent with the next request.

import type { StoreClient } from "../../store/commands";
import { toOpenAiTools } from "../tools";
import { openAiChatUrl } from "./endpoints";
import type { OpenAiMessage, OpenAiToolCall } from "./history";
import { toOpenAiHistory, trimOpenAiHistory } from "./history";
import { ToolCallQueue } from "./queue";
import type { AssistantOptions, ConversationMessage, Usage } from "./types";

export const MAX_STEPS = 10;
export const MAX_STEPS_REPLY = "I've reached the maximum number of steps. Please try again with a simpler request.";

const ATTEMPTS = 3;
const BASE_DELAY_MS = 500;
// A longer wait than this is not worth holding the chat for: the error shows instead.
const MAX_RETRY_AFTER_S = 30;

/**
 * Repeats a request that met a rate limit, a server error or a network
 * failure, at most three attempts in all. A stop during a wait ends it with
 * the last response (or the network error).
 */
export async function fetchWithRetry(url: string, init: RequestInit, fetchImpl: typeof fetch = fetch): Promise<Response> {
  const signal = init.signal ?? undefined;
  for (let attempt = 0; ; attempt++) {
    const last = attempt === ATTEMPTS - 1;
    let response: Response;
    try {
      response = await fetchImpl(url, init);
    } catch (error) {
      if (last || signal?.aborted) throw error;
      await wait(BASE_DELAY_MS * 2 ** attempt, signal);
      if (signal?.aborted) throw error;
      continue;
    }
    if (last || !(response.status === 429 || response.status >= 500)) return response;
    const after = Number(response.headers.get("retry-after"));
    if (after > MAX_RETRY_AFTER_S) return response;
    await wait(after > 0 ? after * 1000 : BASE_DELAY_MS * 2 ** attempt, signal);
    if (signal?.aborted) return response;
    void response.body?.cancel().catch(() => {});
  }
}

function wait(ms: number, signal?: AbortSignal | null): Promise<void> {
  return new Promise((resolve) => {
    if (signal?.aborted) return resolve();
    const done = () => {
      clearTimeout(timer);
      signal?.removeEventListener("abort", done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    signal?.addEventListener("abort", done, { once: true });
  });
}

export interface OpenAiTurn {
  text: string;
  calls: OpenAiToolCall[];
  usage?: Usage;
}

export interface OpenAiRequest {
  apiKey: string;
  model: string;
  messages: OpenAiMessage[];
  signal?: AbortSignal;
  onTextDelta?: (text: string) => void;
  fetchImpl?: typeof fetch;
  /** The API's address instead of OpenAI's public one. */
  baseUrl?: string;
}

/** One streamed chat completions request. */
export async function streamOpenAiTurn(request: OpenAiRequest): Promise<OpenAiTurn> {
  const response = await reach(() =>
    fetchWithRetry(
      openAiChatUrl(request.baseUrl),
      {
        method: "POST",
        headers: { "Content-Type": "application/json", Authorization: "Bearer " + request.apiKey },
        body: JSON.stringify({
          model: request.model,
          messages: request.messages,
          tools: toOpenAiTools(),
          tool_choice: "auto",
          stream: true,
          stream_options: { include_usage: true },
        }),
        signal: request.signal,
      },
      request.fetchImpl,
    ),
  );
  if (!response.ok) throw new Error(`OpenAI request failed (${response.status}): ${await bodyText(response)}`);
  if (!response.body) throw new Error("OpenAI response did not include a stream body.");

  let text = "";
  let usage: Usage | undefined;
  let finished = false;
  const calls = new Map<number, OpenAiToolCall>();
  const onPayload = (payload: string) => {
    if (payload === "[DONE]") {
      finished = true;
      return;
    }
    let chunk: OpenAiChunk;
    try {
      chunk = JSON.parse(payload) as OpenAiChunk;
    } catch (error) {
      throw new Error(`OpenAI sent an unreadable stream event: ${errorMessage(error)}`);
    }
    if (!chunk || typeof chunk !== "object") throw new Error("OpenAI sent an unreadable stream event: " + payload.slice(0, 200));
    if (chunk.error) throw new Error("OpenAI stream error: " + (chunk.error.message ?? JSON.stringify(chunk.error)));
    if (chunk.usage) usage = { inputTokens: chunk.usage.prompt_tokens ?? 0, outputTokens: chunk.usage.completion_tokens ?? 0 };
    const choice = chunk.choices?.[0];
    if (choice?.finish_reason) finished = true;
    const delta = choice?.delta;
    if (!delta) return;
    if (typeof delta.content === "string" && delta.content) {
      text += delta.content;
      request.onTextDelta?.(delta.content);
    }
    for (const part of delta.tool_calls ?? []) {
      const index = typeof part.index === "number" ? part.index : 0;
      let call = calls.get(index);
      if (!call) {
        call = { id: part.id ?? `tool_call_${index}`, type: "function", function: { name: "", arguments: "" } };
        calls.set(index, call);
      } else if (part.id) {
        call.id = part.id;
      }
      if (part.function?.name) call.function.name += part.function.name;
      if (part.function?.arguments) call.function.arguments += part.function.arguments;
    }
  };

  await readDataLines(response.body, onPayload);
  // A body that ends without the closing event is a cut stream, not a reply.
  if (!finished) throw new Error("The OpenAI stream ended before the reply was complete.");
  const ordered = [...calls.entries()].sort(([a], [b]) => a - b).map(([, call]) => call);
  return { text, calls: ordered.filter((c) => c.function.name !== ""), usage };
}

interface OpenAiChunk {
  error?: { message?: string };
  usage?: { prompt_tokens?: number; completion_tokens?: number } | null;
  choices?: {
    finish_reason?: string | null;
    delta?: {
      content?: string | null;
      tool_calls?: { index?: number; id?: string; function?: { name?: string; arguments?: string } }[];
    };
  }[];
}

/** Reads the body as text lines; each trimmed "data:" line hands its payload on. */
async function readDataLines(body: ReadableStream<Uint8Array>, onPayload: (payload: string) => void): Promise<void> {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let pending = "";
  const lines = (text: string) => {
    for (const raw of text.split("\n")) {
      const line = raw.trim();
      if (line.startsWith("data:")) onPayload(line.slice(5).trim());
    }
  };
  try {
    for (;;) {
      let chunk: ReadableStreamReadResult<Uint8Array>;
      try {
        chunk = await reader.read();
      } catch (error) {
        if (isAbort(error)) throw error;
        throw new Error(`The OpenAI stream was interrupted: ${errorMessage(error)}`);
      }
      if (chunk.done) break;
      pending += decoder.decode(chunk.value, { stream: true });
      const end = pending.lastIndexOf("\n");
      if (end < 0) continue;
      lines(pending.slice(0, end));
      pending = pending.slice(end + 1);
    }
    lines(pending + decoder.decode());
  } finally {
    reader.releaseLock();
  }
}

// ---- The loop -------------------------------------------------------------------

export async function runOpenAiLoop(
  client: StoreClient,
  settings: { apiKey: string; model: string; baseUrl?: string },
  systemPrompt: string,
  messages: readonly ConversationMessage[],
  options: AssistantOptions,
  fetchImpl?: typeof fetch,
): Promise<string> {
  const { signal } = options;
  const history = trimOpenAiHistory(toOpenAiHistory(systemPrompt, messages));
  let reply = "";
  for (let step = 0; step < MAX_STEPS && !signal?.aborted; step++) {
    options.onAwaitingResponse?.(true);
    let first = true;
    let turn: OpenAiTurn;
    try {
      turn = await streamOpenAiTurn({
        apiKey: settings.apiKey,
        model: settings.model,
        messages: history,
        signal,
        fetchImpl,
        baseUrl: settings.baseUrl,
        onTextDelta: (delta) => {
          if (first) options.onAwaitingResponse?.(false);
          first = false;
          reply += delta;
          options.onTextDelta?.(delta);
        },
      });
    } catch (error) {
      if (signal?.aborted) {
        options.onAwaitingResponse?.(false);
        return reply;
      }
      throw error;
    }
    if (turn.usage) options.onUsage?.(turn.usage);
    options.onAwaitingResponse?.(false);
    if (!turn.calls.length) return reply;

    const queue = new ToolCallQueue({ client, handlers: options, signal, timeZone: options.timeZone, execute: options.executeTool });
    for (const call of turn.calls) {
      const { input, error } = parseArguments(call.function.arguments);
      queue.add(call.id, call.function.name, input, error);
    }
    const outcomes = await queue.drain();
    history.push({ role: "assistant", content: turn.text || null, tool_calls: turn.calls });
    for (const outcome of outcomes) history.push({ role: "tool", tool_call_id: outcome.id, content: outcome.result });
  }
  return (reply || signal?.aborted) ? reply : MAX_STEPS_REPLY;
}

/** A call's argument text as an object, with the reason when it is not one. */
export function parseArguments(text: string): { input: Record<string, unknown>; error?: string } {
  if (!text.trim()) return { input: {} };
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch (error) {
    return { input: {}, error: errorMessage(error) };
  }
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return { input: {}, error: "arguments must be a JSON object" };
  return { input: parsed as Record<string, unknown> };
}

// ---- Titles ------------------------------------------------------------------------

/** A short non-streamed answer to one user message; null on any failure. */
export async function openAiTitle(apiKey: string, model: string, prompt: string, fetchImpl?: typeof fetch, baseUrl?: string): Promise<string | null> {
  try {
    const response = await fetchWithRetry(
      openAiChatUrl(baseUrl),
      {
        method: "POST",
        headers: { "Content-Type": "application/json", Authorization: "Bearer " + apiKey },
        body: JSON.stringify({ model, messages: [{ role: "user", content: prompt }], max_completion_tokens: 30 }),
      },
      fetchImpl,
    );
    if (!response.ok) return null;
    const data = (await response.json()) as { choices?: { message?: { content?: unknown } }[] };
    const content = data.choices?.[0]?.message?.content;
    return typeof content === "string" ? content : null;
  } catch {
    return null;
  }
}

// ---- Helpers -------------------------------------------------------------------------

async function reach(send: () => Promise<Response>): Promise<Response> {
  try {
    return await send();
  } catch (error) {
    if (isAbort(error)) throw error;
    throw new Error(`Couldn't reach OpenAI: ${errorMessage(error)}`);
  }
}

async function bodyText(response: Response): Promise<string> {
  try {
    const text = await response.text();
    if (text) return text;
  } catch {
    // fall through to the status text
  }
  return response.statusText;
}

function isAbort(error: unknown): boolean {
  return error instanceof Error && error.name === "AbortError";
}

export function errorMessage(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}
