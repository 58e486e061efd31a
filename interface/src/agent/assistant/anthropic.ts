// Anthropic's Messages API through its client SDK, loaded the first time a
// turn needs it so the planner never pays for it otherwise. Tool calls join
// the step's queue as their blocks finish, so they may run while the model
// still streams the rest of its answer.

import type { StoreClient } from "../../store/commands";
import { plannerTools } from "../tools";
import { anthropicBaseUrl } from "./endpoints";
import type { AnthropicBlock, AnthropicMessage } from "./history";
import { toAnthropicHistory, trimAnthropicHistory } from "./history";
import { MAX_STEPS, MAX_STEPS_REPLY, errorMessage } from "./openai";
import { ToolCallQueue } from "./queue";
import type { AssistantOptions, ConversationMessage } from "./types";

type Sdk = typeof import("@anthropic-ai/sdk");
type Client = InstanceType<Sdk["default"]>;
type StreamParams = Parameters<Client["messages"]["stream"]>[0];

export const MAX_OUTPUT_TOKENS = 8192;

let sdk: Promise<Sdk> | null = null;

function loadSdk(): Promise<Sdk> {
  sdk ??= import("@anthropic-ai/sdk").catch((error: unknown) => {
    sdk = null;
    throw error;
  });
  return sdk;
}

async function makeClient(apiKey: string, baseUrl: string | undefined, fetchImpl?: typeof fetch): Promise<{ client: Client; module: Sdk }> {
  const module = await loadSdk();
  // The key is the user's own and goes only to the provider they chose.
  const client = new module.default({ apiKey, baseURL: baseUrl ?? anthropicBaseUrl(), dangerouslyAllowBrowser: true, ...(fetchImpl ? { fetch: fetchImpl } : {}) });
  return { client, module };
}

export async function runAnthropicLoop(
  store: StoreClient,
  settings: { apiKey: string; model: string; baseUrl?: string },
  systemPrompt: string,
  messages: readonly ConversationMessage[],
  options: AssistantOptions,
  fetchImpl?: typeof fetch,
): Promise<string> {
  const outer = options.signal;
  // Stops the step's tools too when the request fails for another reason, so
  // no call runs (or waits for an answer) after the turn has ended.
  const stop = new AbortController();
  const onOuterAbort = () => stop.abort();
  if (outer?.aborted) stop.abort();
  outer?.addEventListener("abort", onOuterAbort, { once: true });
  try {
    const { client, module } = await makeClient(settings.apiKey, settings.baseUrl, fetchImpl);
    const history: AnthropicMessage[] = trimAnthropicHistory(toAnthropicHistory(messages));
    let reply = "";
    for (let step = 0; step < MAX_STEPS && !stop.signal.aborted; step++) {
      options.onAwaitingResponse?.(true);
      const queue = new ToolCallQueue({ client: store, handlers: options, signal: stop.signal, timeZone: options.timeZone, execute: options.executeTool });
      let produced = false;
      const output = () => {
        if (produced) return;
        produced = true;
        options.onAwaitingResponse?.(false);
      };
      const stream = client.messages.stream(
        { model: settings.model, max_tokens: MAX_OUTPUT_TOKENS, system: systemPrompt, tools: plannerTools as StreamParams["tools"], messages: history as StreamParams["messages"] },
        { signal: stop.signal },
      );
      stream.on("text", (delta) => {
        output();
        reply += delta;
        options.onTextDelta?.(delta);
      });
      stream.on("thinking", (delta) => {
        output();
        options.onThinkingDelta?.(delta);
      });
      stream.on("contentBlock", (block) => {
        if (block.type === "thinking") {
          output();
          options.onThinkingBlock?.(block.thinking, block.signature);
        } else if (block.type === "redacted_thinking") {
          output();
          options.onRedactedThinking?.(block.data);
        } else if (block.type === "tool_use") {
          output();
          queue.add(block.id, block.name, isRecord(block.input) ? block.input : {});
        }
      });

      let final: Awaited<ReturnType<typeof stream.finalMessage>>;
      try {
        final = await stream.finalMessage();
      } catch (error) {
        if (outer?.aborted || error instanceof module.APIUserAbortError) {
          await queue.drain().catch(() => undefined);
          options.onAwaitingResponse?.(false);
          return reply;
        }
        stop.abort();
        await queue.drain().catch(() => undefined);
        throw readableError(module, error);
      }
      options.onUsage?.({ inputTokens: final.usage?.input_tokens ?? 0, outputTokens: final.usage?.output_tokens ?? 0 });

      const outcomes = await queue.drain();
      if (!outcomes.length) return reply;
      history.push({ role: "assistant", content: final.content.flatMap((block) => toParam(block as unknown as { type: string } & Record<string, unknown>)) });
      history.push({
        role: "user",
        content: outcomes.map((o) => ({ type: "tool_result", tool_use_id: o.id, content: o.result, ...(o.declined ? { is_error: true } : {}) })),
      });
    }
    return (reply || outer?.aborted) ? reply : MAX_STEPS_REPLY;
  } finally {
    outer?.removeEventListener("abort", onOuterAbort);
  }
}

/** A block of the model's answer as it is sent back in the next request. */
function toParam(block: { type: string } & Record<string, unknown>): AnthropicBlock[] {
  switch (block.type) {
    case "text":
      return typeof block.text === "string" && block.text ? [{ type: "text", text: block.text }] : [];
    case "thinking":
      return [{ type: "thinking", thinking: String(block.thinking ?? ""), signature: String(block.signature ?? "") }];
    case "redacted_thinking":
      return [{ type: "redacted_thinking", data: String(block.data ?? "") }];
    case "tool_use":
      return [{ type: "tool_use", id: String(block.id), name: String(block.name), input: isRecord(block.input) ? block.input : {} }];
    default:
      return [block as unknown as AnthropicBlock];
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The SDK's failures as one line a person can read in the chat. */
function readableError(module: Sdk, error: unknown): Error {
  if (error instanceof module.APIConnectionError) {
    const cause = (error as { cause?: unknown }).cause;
    return new Error(`Couldn't reach Anthropic: ${cause ? errorMessage(cause) : error.message}`);
  }
  if (error instanceof module.APIError && typeof error.status === "number") {
    const body = error.error as { error?: { message?: unknown } } | undefined;
    const detail = typeof body?.error?.message === "string" ? body.error.message : error.message;
    return new Error(`Anthropic request failed (${error.status}): ${detail}`);
  }
  // The SDK wraps what went wrong while it read the stream.
  const cause = error instanceof Error ? (error as { cause?: unknown }).cause : undefined;
  if (error instanceof SyntaxError || cause instanceof SyntaxError) return new Error(`Anthropic sent an unreadable stream event: ${errorMessage(cause ?? error)}`);
  if (cause instanceof TypeError) return new Error(`The Anthropic stream was interrupted: ${cause.message}`);
  return new Error(`The Anthropic stream failed: ${errorMessage(error)}`);
}

/** A short non-streamed answer to one user message; null on any failure. */
export async function anthropicTitle(apiKey: string, model: string, prompt: string, fetchImpl?: typeof fetch, baseUrl?: string): Promise<string | null> {
  try {
    const { client } = await makeClient(apiKey, baseUrl, fetchImpl);
    const message = await client.messages.create({ model, max_tokens: 30, messages: [{ role: "user", content: prompt }] });
    const first = message.content[0];
    return first && first.type === "text" ? first.text : null;
  } catch {
    return null;
  }
}
