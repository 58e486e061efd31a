// Where provider requests go. Tests point both providers at a fake server of
// their own through a local-storage setting; it is honoured only for loopback
// addresses, so nothing written there can send a user's key to another host.

export const ANTHROPIC_ORIGIN = "https://api.anthropic.com";
export const OPENAI_ORIGIN = "https://api.openai.com";

/** Test-only: the origin of a fake provider on this machine. */
export const TEST_BASE_URL_KEY = "norla_test_ai_base_url";

const LOOPBACK_HOSTS = new Set(["127.0.0.1", "localhost", "[::1]"]);

/** The loopback origin tests set, or null (always null for any other address). */
export function testBaseUrl(): string | null {
  let raw: string | null = null;
  try {
    raw = typeof localStorage === "undefined" ? null : localStorage.getItem(TEST_BASE_URL_KEY);
  } catch {
    return null;
  }
  if (!raw) return null;
  try {
    const url = new URL(raw);
    if ((url.protocol !== "http:" && url.protocol !== "https:") || !LOOPBACK_HOSTS.has(url.hostname)) return null;
    return url.origin;
  } catch {
    return null;
  }
}

export function anthropicBaseUrl(): string {
  return testBaseUrl() ?? ANTHROPIC_ORIGIN;
}

/** The chat completions address under `baseUrl` (a service's own setting), the test origin or OpenAI's. */
export function openAiChatUrl(baseUrl?: string): string {
  return (baseUrl?.replace(/\/+$/, "") ?? testBaseUrl() ?? OPENAI_ORIGIN) + "/v1/chat/completions";
}
