// The tool calls of one model request, in the order the model made them.
// Each call is announced to the page once its display keys are looked up and
// executed once the call before it has finished, so the chat reads top to
// bottom and a confirmation card holds back the calls behind it. Anthropic
// calls join the queue as their blocks finish, while the model still streams.

import type { StoreClient } from "../../store/commands";
import { executeTool } from "../tools";
import { enrichToolInput } from "./enrich";
import type { AssistantHandlers, ToolExecutor } from "./types";

/** Tools that run only after the user approves the call. */
export const confirmationTools: ReadonlySet<string> = new Set([
  "delete_item",
  "delete_items",
  "cleanup_invalid_relations",
  "update_item",
  "create_relation",
  "remove_parent",
]);

export const NO_CONFIRMATION_UI =
  "This action requires user confirmation, but this session has no confirmation UI. The action was NOT performed.";
export const USER_DECLINED = "User declined to perform this destructive action. Do not retry; acknowledge and stop.";
export const STOPPED_BEFORE_RUN = "Not run: the user stopped the turn before this call started.";

export interface QueueContext {
  client: StoreClient;
  handlers: AssistantHandlers;
  signal?: AbortSignal;
  timeZone?: string | null;
  /** Runs a call in place of `executeTool` over `client`. */
  execute?: ToolExecutor;
}

export interface ToolCallOutcome {
  id: string;
  name: string;
  /** The model's own arguments (no display keys). */
  input: Record<string, unknown>;
  /** JSON text handed back to the model. */
  result: string;
  success: boolean;
  /** Refused by the user (or by a stop while waiting for the answer). */
  declined: boolean;
}

interface Call {
  id: string;
  name: string;
  input: Record<string, unknown>;
  argumentError?: string;
}

export class ToolCallQueue {
  private announced: Promise<void> = Promise.resolve();
  private executed: Promise<void> = Promise.resolve();
  private readonly outcomes: Promise<ToolCallOutcome>[] = [];

  constructor(private readonly context: QueueContext) {}

  get size(): number {
    return this.outcomes.length;
  }

  add(id: string, name: string, input: Record<string, unknown>, argumentError?: string): void {
    const { client, handlers } = this.context;
    const call: Call = { id, name, input, argumentError };
    // Lookups start at once; only the announcements wait for each other.
    const display = enrichToolInput(client, name, input).catch(() => ({ ...input }));
    const announcement = this.announced
      .then(() => display)
      .then((shown) => {
        try {
          handlers.onToolUse?.(id, name, shown);
        } catch (error) {
          console.error("[norla:ai] tool announcement failed:", error);
        }
        return shown;
      });
    this.announced = announcement.then(noop);
    const outcome = Promise.all([announcement, this.executed]).then(([shown]) => executeToolCall(this.context, call, shown));
    this.executed = outcome.then(noop, noop);
    this.outcomes.push(outcome);
  }

  /** Waits for every call added so far; outcomes in the order the calls were added. */
  drain(): Promise<ToolCallOutcome[]> {
    return Promise.all(this.outcomes);
  }
}

function noop(): void {}

/** Runs one call under the confirmation rules; never rejects. */
export async function executeToolCall(context: QueueContext, call: Call, shown: Record<string, unknown>): Promise<ToolCallOutcome> {
  const { client, handlers, signal, timeZone, execute } = context;
  const { id, name, input } = call;
  const finish = (result: unknown, success: boolean, declined = false, tell = true): ToolCallOutcome => {
    const text = JSON.stringify(result);
    if (tell) reportResult(handlers, id, success, text);
    return { id, name, input, result: text, success, declined };
  };

  if (call.argumentError !== undefined) {
    return finish({ error: `Invalid tool arguments (not valid JSON): ${call.argumentError}. Re-emit the call with valid JSON arguments.` }, false);
  }
  if (confirmationTools.has(name)) {
    if (!handlers.onConfirmDestructive) return finish({ error: NO_CONFIRMATION_UI }, false);
    // The page has already drawn the refusal, so it is not reported again.
    if (!(await confirm(handlers.onConfirmDestructive, call, shown, signal))) return finish({ error: USER_DECLINED }, false, true, false);
  }
  // A stop ends the turn: calls that had not started yet are not run.
  if (signal?.aborted) return finish({ error: STOPPED_BEFORE_RUN }, false);
  try {
    const text = execute ? await execute(name, input, { timeZone }) : await executeTool(client, name, input, { timeZone });
    reportResult(handlers, id, true, text);
    return { id, name, input, result: text, success: true, declined: false };
  } catch (error) {
    return finish({ error: error instanceof Error ? error.message : String(error) }, false);
  }
}

function reportResult(handlers: AssistantHandlers, id: string, success: boolean, text: string): void {
  try {
    handlers.onToolResult?.(id, success, text);
  } catch (error) {
    console.error("[norla:ai] tool result report failed:", error);
  }
}

/** The user's answer; a stop before or during the wait, or a failing handler, is a refusal. */
function confirm(
  ask: NonNullable<AssistantHandlers["onConfirmDestructive"]>,
  call: Call,
  shown: Record<string, unknown>,
  signal: AbortSignal | undefined,
): Promise<boolean> {
  if (signal?.aborted) return Promise.resolve(false);
  return new Promise<boolean>((resolve) => {
    const onAbort = () => resolve(false);
    signal?.addEventListener("abort", onAbort, { once: true });
    Promise.resolve()
      .then(() => ask(call.id, call.name, shown))
      .then(
        (approved) => resolve(approved === true),
        () => resolve(false),
      )
      .finally(() => signal?.removeEventListener("abort", onAbort));
  });
}
