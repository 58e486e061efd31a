// What the "MCP Server" row copies for each client: the endpoint and the
// bearer token in the form that client's configuration takes.

export type McpClient = "cursor" | "claude-code" | "codex";

export const MCP_CLIENTS: { id: McpClient; label: string }[] = [
  { id: "cursor", label: "Cursor" },
  { id: "claude-code", label: "Claude Code" },
  { id: "codex", label: "Codex" },
];

/** The shell's get_mcp_info answer, keys in the shell's order. */
export interface McpInfo {
  running: boolean;
  port: number;
  url: string;
  token: string;
}

export function clientConfig(client: McpClient, url: string, token: string): string {
  const authorization = `Bearer ${token}`;
  switch (client) {
    case "cursor":
      return JSON.stringify({ mcpServers: { norla: { url, headers: { Authorization: authorization } } } }, null, 2);
    case "claude-code":
      return `claude mcp add --transport http norla ${url} --header "Authorization: ${authorization}"`;
    case "codex": {
      const args = ["-y", "mcp-remote", url, "--header", `Authorization: ${authorization}`]
        .map((a) => `"${a}"`)
        .join(", ");
      return ["# ~/.codex/config.toml", "[mcp_servers.norla]", 'command = "npx"', `args = [${args}]`].join("\n");
    }
  }
}

export function notRunningText(port: number): string {
  return `Not running \u2014 port ${port} may be in use by another Norla instance. Restart the app to retry.`;
}
