// The interface's end of the MCP relay: the shell turns each agent's tool
// call into an "mcp:tool-call" event, the call runs here against the local
// store, and the answer goes back with "mcp_tool_result".

import { inShell, invoke, listen } from "../platform";
import type { StoreClient } from "../store/commands";
import { commandClient, localStore } from "../store/instance";
import { executeTool, isMutatingTool, toMcpToolList } from "./tools";

export const TOOL_CALL_EVENT = "mcp:tool-call";

export interface BridgeOptions {
  client?: StoreClient;
  /** Resolves once every change made so far is on disk. */
  durable?: () => Promise<void>;
}

interface ToolCall {
  callId: string;
  name: string;
  input?: unknown;
}

let started = false;

/**
 * Starts the relay once per page load, inside the shell only. The event is
 * subscribed before the tools are registered, so no call relayed right after
 * the registration can be missed.
 */
export async function initMcpBridge(options: BridgeOptions = {}): Promise<void> {
  if (!inShell() || started) return;
  started = true;
  const client = options.client ?? commandClient;
  const durable = options.durable ?? (() => localStore.durable());
  listen<unknown>(TOOL_CALL_EVENT, (payload) => {
    void answer(client, durable, payload);
  });
  try {
    await invoke("register_mcp_tools", { tools: toMcpToolList() });
  } catch (error) {
    // Not retried: the next page load registers again.
    console.error("[mcp] failed to register tools:", error);
  }
}

async function answer(client: StoreClient, durable: () => Promise<void>, payload: unknown): Promise<void> {
  if (!isToolCall(payload)) {
    console.error("[mcp] ignored a malformed tool call:", payload);
    return;
  }
  const { callId, name } = payload;
  let ok: boolean;
  let text: string;
  try {
    text = await executeTool(client, name, payload.input ?? {});
    ok = true;
  } catch (error) {
    text = error instanceof Error ? error.message : String(error);
    ok = false;
  }
  // An agent that was told a write succeeded must find it after a crash:
  // writes are answered only once their save is on disk.
  if (ok && isMutatingTool(name)) {
    try {
      await durable();
    } catch (error) {
      ok = false;
      text =
        "The change could not be saved: " +
        (error instanceof Error ? error.message : String(error)) +
        ". It shows in the open planner but is not stored yet.";
    }
  }
  try {
    await invoke("mcp_tool_result", { callId, ok, payload: text });
  } catch (error) {
    console.error("[mcp] failed to report tool result:", error);
  }
}

function isToolCall(payload: unknown): payload is ToolCall {
  if (typeof payload !== "object" || payload === null) return false;
  return typeof (payload as ToolCall).callId === "string";
}
