// A fake AI provider on loopback for the assistant's tests: it speaks the wire
// formats of Anthropic's Messages API (server-sent events) and OpenAI's chat
// completions API (data lines), answers each request with the next scripted
// step, and records what it was sent. The real Anthropic SDK and the real
// fetch reach it through the base URL, in Node, in Chromium and in the window.

import { createServer as createHttpServer } from "node:http";
import type { IncomingMessage, Server, ServerResponse } from "node:http";
import { createServer as createHttpsServer } from "node:https";

export interface Recorded {
  method: string;
  path: string;
  headers: IncomingMessage["headers"];
  body: any;
  at: number;
}

/** One answer: a status and either a JSON body, raw text, or a stream of frames. */
export interface Step {
  status?: number;
  headers?: Record<string, string>;
  json?: unknown;
  text?: string;
  /** Written one after another, each as its own chunk. */
  frames?: string[];
  /** Pause before each frame. */
  delayMs?: number;
  /** After the frames: "cut" drops the connection mid-body; "hold" keeps it open until the client goes. */
  end?: "cut" | "hold";
  /** Runs before the first frame is written (a test can wait here). */
  before?: () => Promise<void>;
  /** Waits before writing the frame at this index. */
  gate?: { at: number; wait: () => Promise<void> };
}

export interface FakeProviderOptions {
  /** PEM key and certificate: serve HTTPS (the desktop window allows only https: besides its own scheme). */
  tls?: { key: string; cert: string };
}

export class FakeProvider {
  readonly requests: Recorded[] = [];
  /** When the first frame of each streamed answer went out (epoch ms, sub-ms precision), by path. */
  readonly firstFrames: { path: string; at: number }[] = [];
  private steps: (Step | ((request: Recorded) => Step))[] = [];
  private routes = new Map<string, Step[]>();
  private server: Server;
  private open = new Set<ServerResponse>();
  url = "";

  private readonly tls: boolean;

  constructor(options: FakeProviderOptions = {}) {
    this.tls = options.tls !== undefined;
    const handler = (req: IncomingMessage, res: ServerResponse) => void this.answer(req, res);
    this.server = options.tls ? createHttpsServer(options.tls, handler) : createHttpServer(handler);
  }

  async start(): Promise<this> {
    await new Promise<void>((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    const address = this.server.address();
    if (address === null || typeof address === "string") throw new Error("no port");
    this.url = `${this.tls ? "https" : "http"}://127.0.0.1:${address.port}`;
    return this;
  }

  /** Queues answers for the next requests, in order; a function answers from what was sent. */
  script(...steps: (Step | ((request: Recorded) => Step))[]): this {
    this.steps.push(...steps);
    return this;
  }

  /** Queues answers for one path only, apart from the main script. */
  route(path: string, ...steps: Step[]): this {
    this.routes.set(path, [...(this.routes.get(path) ?? []), ...steps]);
    return this;
  }

  get pending(): number {
    return this.steps.length;
  }

  /** Answers still being written (a held stream stays here until its client goes). */
  get openAnswers(): number {
    return this.open.size;
  }

  /** Resolves once every scripted answer has been asked for. */
  async drained(ms = 20_000): Promise<void> {
    const end = Date.now() + ms;
    while (this.steps.length) {
      if (Date.now() > end) throw new Error(`the fake provider still holds ${this.steps.length} answers`);
      await sleep(20);
    }
  }

  /** The tool results a request sends back (Anthropic form), by call id. */
  static toolResults(request: Recorded): Map<string, string> {
    const out = new Map<string, string>();
    for (const message of request.body?.messages ?? []) {
      if (!Array.isArray(message.content)) continue;
      for (const block of message.content) if (block.type === "tool_result") out.set(block.tool_use_id, block.content);
    }
    return out;
  }

  /** The requests to one API path (streamed turns or titles). */
  turns(path = "/v1/messages"): Recorded[] {
    return this.requests.filter((r) => r.path === path && r.body?.stream === true);
  }

  reset(): void {
    this.steps = [];
    this.routes.clear();
    this.requests.length = 0;
    this.firstFrames.length = 0;
  }

  async stop(): Promise<void> {
    for (const res of this.open) res.destroy();
    await new Promise<void>((resolve) => this.server.close(() => resolve()));
  }

  private async answer(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const cors = {
      "Access-Control-Allow-Origin": "*",
      "Access-Control-Allow-Methods": "POST, OPTIONS",
      "Access-Control-Allow-Headers": req.headers["access-control-request-headers"] ?? "*",
      "Access-Control-Expose-Headers": "*",
      // Chromium asks before a page reaches a loopback address.
      "Access-Control-Allow-Private-Network": "true",
    };
    if (req.method === "OPTIONS") {
      res.writeHead(204, cors);
      res.end();
      return;
    }
    const chunks: Buffer[] = [];
    for await (const chunk of req) chunks.push(chunk as Buffer);
    const raw = Buffer.concat(chunks).toString("utf8");
    let body: unknown = raw;
    try {
      body = JSON.parse(raw);
    } catch {
      // kept as text
    }
    const recorded: Recorded = { method: req.method ?? "", path: new URL(req.url ?? "/", "http://x").pathname, headers: req.headers, body, at: now() };
    this.requests.push(recorded);
    const next = this.routes.get(recorded.path)?.shift() ?? this.steps.shift();
    const step = typeof next === "function" ? next(recorded) : next;
    if (!step) {
      res.writeHead(500, { ...cors, "Content-Type": "application/json" });
      res.end(JSON.stringify({ error: { message: "the fake provider has no scripted answer left" } }));
      return;
    }
    this.open.add(res);
    res.once("close", () => this.open.delete(res));
    const status = step.status ?? 200;
    if (step.frames) {
      res.writeHead(status, { ...cors, "Content-Type": "text/event-stream", "Cache-Control": "no-cache", ...step.headers });
      res.flushHeaders();
      await step.before?.();
      let first = true;
      for (const [index, frame] of step.frames.entries()) {
        if (step.delayMs) await sleep(step.delayMs);
        if (step.gate?.at === index) await step.gate.wait();
        if (res.destroyed) return;
        if (first) this.firstFrames.push({ path: recorded.path, at: now() });
        first = false;
        res.write(frame);
      }
      if (step.end === "cut") {
        // Let the frames leave, then drop the connection without ending the body.
        await sleep(20);
        res.socket?.destroy();
      } else if (step.end === "hold") {
        await new Promise<void>((resolve) => res.once("close", () => resolve()));
      } else {
        res.end();
      }
      return;
    }
    const text = step.json !== undefined ? JSON.stringify(step.json) : (step.text ?? "");
    res.writeHead(status, { ...cors, "Content-Type": step.json !== undefined ? "application/json" : "text/plain", ...step.headers });
    res.end(text);
  }
}

function now(): number {
  return performance.timeOrigin + performance.now();
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

// ---- Anthropic Messages stream ---------------------------------------------------

export type AnthropicBlock =
  | { type: "text"; text: string; /** split into deltas of these pieces */ pieces?: string[] }
  | { type: "tool_use"; id: string; name: string; input: unknown; /** the argument JSON as sent, when it is not input's */ json?: string }
  | { type: "thinking"; thinking: string; signature: string }
  | { type: "redacted_thinking"; data: string };

const sse = (event: string, data: unknown) => `event: ${event}\ndata: ${JSON.stringify(data)}\n\n`;

/** The events of one streamed message made of these blocks. */
export function anthropicFrames(
  blocks: AnthropicBlock[],
  options: { stopReason?: string; usage?: { input: number; output: number }; model?: string } = {},
): string[] {
  const usage = options.usage ?? { input: 10, output: 5 };
  const stopReason = options.stopReason ?? (blocks.some((b) => b.type === "tool_use") ? "tool_use" : "end_turn");
  const frames = [
    sse("message_start", {
      type: "message_start",
      message: {
        id: "msg_fake",
        type: "message",
        role: "assistant",
        model: options.model ?? "claude-fake",
        content: [],
        stop_reason: null,
        stop_sequence: null,
        usage: { input_tokens: usage.input, output_tokens: 1 },
      },
    }),
  ];
  blocks.forEach((block, index) => {
    const delta = (d: unknown) => frames.push(sse("content_block_delta", { type: "content_block_delta", index, delta: d }));
    if (block.type === "text") {
      frames.push(sse("content_block_start", { type: "content_block_start", index, content_block: { type: "text", text: "" } }));
      for (const piece of block.pieces ?? [block.text]) delta({ type: "text_delta", text: piece });
    } else if (block.type === "tool_use") {
      frames.push(sse("content_block_start", { type: "content_block_start", index, content_block: { type: "tool_use", id: block.id, name: block.name, input: {} } }));
      const json = block.json ?? JSON.stringify(block.input);
      const half = Math.floor(json.length / 2);
      delta({ type: "input_json_delta", partial_json: json.slice(0, half) });
      delta({ type: "input_json_delta", partial_json: json.slice(half) });
    } else if (block.type === "thinking") {
      frames.push(sse("content_block_start", { type: "content_block_start", index, content_block: { type: "thinking", thinking: "", signature: "" } }));
      delta({ type: "thinking_delta", thinking: block.thinking });
      delta({ type: "signature_delta", signature: block.signature });
    } else {
      frames.push(sse("content_block_start", { type: "content_block_start", index, content_block: { type: "redacted_thinking", data: block.data } }));
    }
    frames.push(sse("content_block_stop", { type: "content_block_stop", index }));
  });
  frames.push(sse("message_delta", { type: "message_delta", delta: { stop_reason: stopReason, stop_sequence: null }, usage: { output_tokens: usage.output } }));
  frames.push(sse("message_stop", { type: "message_stop" }));
  return frames;
}

/** A streamed Anthropic answer as a step. */
export function anthropicTurn(blocks: AnthropicBlock[], options: Parameters<typeof anthropicFrames>[1] & Omit<Step, "frames"> = {}): Step {
  const { stopReason, usage, model, ...step } = options;
  return { ...step, frames: anthropicFrames(blocks, { stopReason, usage, model }) };
}

/** A non-streamed Anthropic message (titles). */
export function anthropicMessage(text: string): Step {
  return {
    json: {
      id: "msg_title",
      type: "message",
      role: "assistant",
      model: "claude-fake",
      content: [{ type: "text", text }],
      stop_reason: "end_turn",
      stop_sequence: null,
      usage: { input_tokens: 5, output_tokens: 3 },
    },
  };
}

export function anthropicError(status: number, type: string, message: string): Step {
  return { status, json: { type: "error", error: { type, message } } };
}

// ---- OpenAI chat completions stream ------------------------------------------------

export interface OpenAiCallPart {
  index?: number;
  id?: string;
  name?: string;
  arguments?: string;
}

const chunk = (delta: unknown, extra: Record<string, unknown> = {}) =>
  `data: ${JSON.stringify({ id: "chatcmpl-fake", object: "chat.completion.chunk", model: "gpt-fake", choices: [{ index: 0, delta, finish_reason: null }], ...extra })}\n\n`;

/** Data lines of one streamed completion: text pieces, then tool-call fragments, usage and [DONE]. */
export function openAiFrames(parts: { text?: string[]; calls?: OpenAiCallPart[]; usage?: { prompt: number; completion: number } | null }): string[] {
  const frames = [chunk({ role: "assistant", content: "" })];
  for (const piece of parts.text ?? []) frames.push(chunk({ content: piece }));
  for (const call of parts.calls ?? []) {
    const fn: Record<string, string> = {};
    if (call.name !== undefined) fn.name = call.name;
    if (call.arguments !== undefined) fn.arguments = call.arguments;
    const entry: Record<string, unknown> = { function: fn };
    if (call.index !== undefined) entry.index = call.index;
    if (call.id !== undefined) entry.id = call.id;
    if (call.name !== undefined) entry.type = "function";
    frames.push(chunk({ tool_calls: [entry] }));
  }
  const finish = parts.calls?.length ? "tool_calls" : "stop";
  frames.push(`data: ${JSON.stringify({ id: "chatcmpl-fake", object: "chat.completion.chunk", choices: [{ index: 0, delta: {}, finish_reason: finish }] })}\n\n`);
  if (parts.usage !== null) {
    const usage = parts.usage ?? { prompt: 12, completion: 7 };
    frames.push(`data: ${JSON.stringify({ id: "chatcmpl-fake", object: "chat.completion.chunk", choices: [], usage: { prompt_tokens: usage.prompt, completion_tokens: usage.completion, total_tokens: usage.prompt + usage.completion } })}\n\n`);
  }
  frames.push("data: [DONE]\n\n");
  return frames;
}

export function openAiTurn(parts: Parameters<typeof openAiFrames>[0], step: Omit<Step, "frames"> = {}): Step {
  return { ...step, frames: openAiFrames(parts) };
}

/** A whole call in one fragment. */
export function openAiCall(index: number, id: string, name: string, input: unknown): OpenAiCallPart {
  return { index, id, name, arguments: JSON.stringify(input) };
}

export function openAiMessage(text: string): Step {
  return { json: { id: "chatcmpl-title", object: "chat.completion", choices: [{ index: 0, message: { role: "assistant", content: text }, finish_reason: "stop" }] } };
}

/** The same frames re-cut at arbitrary places, as a network may deliver them. */
export function resplit(frames: string[], size: number): string[] {
  const all = frames.join("");
  const out: string[] = [];
  for (let i = 0; i < all.length; i += size) out.push(all.slice(i, i + size));
  return out;
}
