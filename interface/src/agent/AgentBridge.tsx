import { useEffect } from "react";
import { inShell } from "../platform";

/**
 * Starts the MCP relay once the workspace is held. Rendered inside the
 * workspace gate, so a tab that does not own the workspace never answers
 * an agent.
 */
export function AgentBridge() {
  useEffect(() => {
    if (!inShell()) return;
    import("./mcpBridge")
      .then(({ initMcpBridge }) => initMcpBridge())
      .catch((error: unknown) => console.error("[mcp] bridge could not start:", error));
  }, []);
  return null;
}
