import { useEffect, useRef, useState } from "react";
import { inShell, invoke } from "../platform";
import { clientConfig, MCP_CLIENTS, notRunningText } from "./mcpClientConfig";
import type { McpClient, McpInfo } from "./mcpClientConfig";

export const MCP_DESCRIPTION =
  "Let external agents (Cursor, Claude Code, Codex) read and edit your workspace while Norla is running. Copy the config for your client \u2014 it includes this machine's access token.";

const COPIED_FOR_MS = 1500;

/**
 * The settings row that tells users how to connect an outside agent. Inside
 * the shell it shows the local MCP server; the browser variant (the service's
 * remote endpoint) needs the service client and is not offered yet.
 */
export function McpServerRow() {
  return inShell() ? <LocalMcpServerRow /> : null;
}

function LocalMcpServerRow() {
  const [info, setInfo] = useState<McpInfo | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [copied, setCopied] = useState<McpClient | null>(null);
  const asked = useRef(false);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  // Asked once when the row first shows; the state cannot change until the
  // app restarts, so there is nothing to poll.
  useEffect(() => {
    if (asked.current) return;
    asked.current = true;
    invoke<McpInfo>("get_mcp_info").then(setInfo, (error: unknown) => setFailure(messageOf(error)));
  }, []);
  useEffect(() => {
    const pending = timers.current;
    return () => pending.forEach(clearTimeout);
  }, []);

  const copy = async (client: McpClient, current: McpInfo) => {
    try {
      await navigator.clipboard.writeText(clientConfig(client, current.url, current.token));
    } catch (error) {
      setFailure(`Could not copy: ${messageOf(error)}`);
      return;
    }
    setFailure(null);
    setCopied(client);
    // A later copy moves the mark; this timer clears it only if it is still ours.
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      setCopied((mark) => (mark === client ? null : mark));
    }, COPIED_FOR_MS);
    timers.current.add(timer);
  };

  return (
    <section className="settings-row mcp-server-row" aria-labelledby="mcp-server-title">
      <div className="settings-row-text">
        <h3 id="mcp-server-title">MCP Server</h3>
        <p>{MCP_DESCRIPTION}</p>
        {info === null ? (
          failure === null && <p className="mcp-status">Checking server status…</p>
        ) : info.running ? (
          <>
            <p className="mcp-status">
              Running at <code>{info.url}</code>
            </p>
            <div className="mcp-copy-buttons">
              {MCP_CLIENTS.map(({ id, label }) => (
                <button key={id} type="button" data-client={id} onClick={() => void copy(id, info)}>
                  {copied === id ? (
                    <>
                      <span aria-hidden="true">✓</span> Copied
                    </>
                  ) : (
                    label
                  )}
                </button>
              ))}
            </div>
          </>
        ) : (
          <p className="mcp-status">{notRunningText(info.port)}</p>
        )}
        {failure !== null && (
          <p className="settings-error" role="alert">
            {failure}
          </p>
        )}
      </div>
    </section>
  );
}

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}
