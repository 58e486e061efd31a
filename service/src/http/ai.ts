// The assistant's remote mode: the service runs the planner's own assistant
// turn with a provider key of its own, over the signed-in user's workspace,
// and streams the turn's events to the page. Each tool call is stored as its
// own change (new sequence numbers, pokes to the user's devices); a guarded
// call waits for the user's answer through /ai/runs/{runId}/confirm.

import type { ServerResponse } from "node:http";
import type { FastifyInstance } from "fastify";
import { runLocalAssistant } from "../../../interface/src/agent/assistant/run";
import { localChatTitle } from "../../../interface/src/agent/assistant/title";
import type { StoreClient } from "../../../interface/src/store/commands";
import type { LocalStore } from "../../../interface/src/store/localStore";
import type { AiSettings } from "../config";
import type { Services } from "./context";
import { authenticate, noStore } from "./context";
import { HttpError } from "./errors";
import { startEventStream } from "./streams";
import { readChatBody, readTitleBody } from "../ai/body";
import { NO_MODELS, choose, failureText, offered, scrub } from "../ai/providers";
import { RunRegistry } from "../ai/runs";
import { loadWorkspace, runTool } from "../mcp/workspace";
import type { Db } from "../storage/db";

const NONE: AiSettings = { providers: [], confirmTimeoutMs: 300_000 };

export const SERVICE_STOPPED = "The service stopped while the reply was being written; send the message again.";

export function confirmTimeoutText(ms: number): string {
  const seconds = Math.max(1, Math.round(ms / 1000));
  const span = seconds >= 60 && seconds % 60 === 0 ? plural(seconds / 60, "minute") : plural(seconds, "second");
  return `No answer came to the confirmation within ${span}, so the run was stopped and that action was not performed.`;
}

function plural(n: number, unit: string): string {
  return `${n} ${unit}${n === 1 ? "" : "s"}`;
}

export async function aiRoutes(app: FastifyInstance, services: Services): Promise<void> {
  const settings = services.config.ai ?? NONE;
  const runs = new RunRegistry(services.db, services.now);
  // Runs end (with an error the page shows) before the node stops listening.
  app.addHook("preClose", async () => runs.stopAll());
  app.addHook("onClose", async () => runs.close());

  app.get("/ai/models", async (request, reply) => {
    await authenticate(services, request);
    return noStore(reply).send({ providers: offered(settings) });
  });

  app.post("/ai/title", async (request, reply) => {
    await authenticate(services, request);
    if (settings.providers.length === 0) throw new HttpError(404, NO_MODELS);
    const body = readTitleBody(request.body);
    const { turn } = choose(settings, body.provider, body.model);
    // Any failure of the provider gives no title; the page names the chat itself then.
    const title = await localChatTitle(turn, body.userMessage, body.assistantMessage);
    return noStore(reply).send({ title });
  });

  app.post<{ Params: { runId: string } }>("/ai/runs/:runId/confirm", async (request, reply) => {
    const principal = await authenticate(services, request);
    if (settings.providers.length === 0) throw new HttpError(404, NO_MODELS);
    const body = request.body as { toolUseId?: unknown; approved?: unknown } | null;
    if (typeof body !== "object" || body === null || typeof body.toolUseId !== "string" || !body.toolUseId || typeof body.approved !== "boolean") {
      throw new HttpError(400, "the body must be { toolUseId: text, approved: true or false }");
    }
    // Another user's run answers exactly like one that does not exist.
    if (!(await runs.answer(principal.user.userId, request.params.runId, body.toolUseId, body.approved))) {
      throw new HttpError(404, "no run of yours with that id is in progress");
    }
    return reply.status(204).send();
  });

  app.post("/ai/chat", { bodyLimit: 16 * 1024 * 1024 }, async (request, reply) => {
    const principal = await authenticate(services, request);
    const userId = principal.user.userId;
    if (settings.providers.length === 0) throw new HttpError(404, NO_MODELS);
    const body = readChatBody(request.body);
    const { entry, turn } = choose(settings, body.provider, body.model);
    const zone = body.timeZone ?? (await userZone(services.db, userId));
    const run = await runs.begin(userId);

    const res = startEventStream(reply);
    const stream = new EventStream(res, settings, services.config.heartbeatMs);
    // A page that goes away (Stop, a closed tab) ends the run: the provider request is cancelled and no further tool runs.
    res.on("close", () => {
      if (!stream.finished) run.stop("client");
    });

    const log = request.log.child({ runId: run.id, provider: turn.provider, model: turn.model });
    const reads = workspaceReads(services.db, userId);
    const used = { inputTokens: 0, outputTokens: 0 };
    let outcome = "done";
    stream.send("run", { runId: run.id, provider: turn.provider, model: turn.model });
    try {
      let answer = await runLocalAssistant(reads.client, turn, body.messages, body.userProfile, {
        signal: run.signal,
        timeZone: zone,
        onAwaitingResponse: (waiting) => stream.send("awaiting", { waiting }),
        onTextDelta: (delta) => stream.send("text_delta", { delta }),
        onThinkingDelta: (delta) => stream.send("thinking_delta", { delta }),
        onThinkingBlock: (thinking, signature) => stream.send("thinking_block", { thinking, signature }),
        onRedactedThinking: (data) => stream.send("redacted_thinking", { data }),
        onToolUse: (id, name, input) => stream.send("tool_use", { id, name, input }),
        onToolResult: (id, success, result) => stream.send("tool_result", { id, success, result }),
        onUsage: (usage) => {
          used.inputTokens += usage.inputTokens;
          used.outputTokens += usage.outputTokens;
          stream.send("usage", usage);
        },
        onConfirmDestructive: async (id, name, input) => {
          stream.send("confirm", { id, name, input });
          const outcome = await run.ask(id, settings.confirmTimeoutMs);
          if (outcome === "timeout") run.stop("timeout");
          return outcome === "approved";
        },
        executeTool: async (name, input, options) => {
          const outcome = await runTool(services.db, userId, name, input, { timeZone: options.timeZone ?? zone, now: services.now });
          if (outcome.seq !== null) reads.changed();
          if (outcome.isError) throw new Error(outcome.text);
          return outcome.text;
        },
      });
      outcome = run.stoppedBy ? `stopped by the ${run.stoppedBy === "timeout" ? "confirmation timeout" : run.stoppedBy}` : "done";
      if (run.stoppedBy === "service") {
        stream.send("error", { message: SERVICE_STOPPED });
      } else if (run.stoppedBy !== "client") {
        if (run.stoppedBy === "timeout") {
          const note = (answer ? "\n\n" : "") + confirmTimeoutText(settings.confirmTimeoutMs);
          stream.send("text_delta", { delta: note });
          answer += note;
        }
        stream.send("done", { reply: answer });
      }
    } catch (error) {
      const message = failureText(error, entry, settings);
      outcome = "failed: " + message;
      stream.send("error", { message });
    } finally {
      // What the operator's key was spent on, per run.
      log.info({ userId, ...used, outcome }, "assistant run ended");
      await runs.end(run).catch((error: unknown) => log.warn({ failure: scrub(String(error), settings) }, "could not remove the finished run"));
      stream.end();
    }
  });
}

/** The zone the user's devices last pushed with, for "today" in the tools and the prompt. */
async function userZone(db: Db, userId: string): Promise<string> {
  const [row] = await db.all<{ time_zone: string | null }>(`SELECT time_zone FROM users WHERE id = ?`, [userId]);
  return row?.time_zone || "UTC";
}

/**
 * The turn's reads (goals and tags for the prompt, titles shown beside tool
 * calls) from the workspace as it is, loaded again after a tool stored a
 * change. Writes never go through here: each tool call is stored on its own.
 */
function workspaceReads(db: Db, userId: string): { client: StoreClient; changed(): void } {
  let current: Promise<LocalStore> | null = null;
  const load = () =>
    (current ??= loadWorkspace(db, userId).then(
      (w) => w.store,
      (error: unknown) => {
        current = null;
        throw error;
      },
    ));
  const client = new Proxy({} as StoreClient, {
    get: (_target, name) => {
      if (typeof name !== "string" || !/^(get|list|search)/.test(name)) return undefined;
      return async (...args: unknown[]) => {
        const store = (await load()) as unknown as Record<string, (...a: unknown[]) => unknown>;
        return store[name](...args);
      };
    },
  });
  return { client, changed: () => (current = null) };
}

/** Server-sent events to the page, with a comment line now and then so proxies keep a quiet run open. */
class EventStream {
  finished = false;
  private heartbeat: NodeJS.Timeout;

  constructor(
    private readonly res: ServerResponse,
    private readonly settings: AiSettings,
    heartbeatMs: number,
  ) {
    this.heartbeat = setInterval(() => this.write(": ping\n\n"), heartbeatMs);
    this.heartbeat.unref();
  }

  send(event: string, data: unknown): void {
    this.write(`event: ${event}\ndata: ${scrub(JSON.stringify(data), this.settings)}\n\n`);
  }

  end(): void {
    this.finished = true;
    clearInterval(this.heartbeat);
    if (!this.res.writableEnded) this.res.end();
  }

  private write(text: string): void {
    if (this.finished || this.res.writableEnded || this.res.destroyed) return;
    this.res.write(text);
  }
}
