// The client of the Norla service's HTTP API: one request rule for every
// call (base URL + path, cookies included, the stored bearer token, JSON in
// and out, non-2xx as ApiError) and the endpoint groups over it. It never
// retries; the sync engine decides when to try again.

import type { AssistantHandlers } from "../agent/assistant/types";
import type { RemoteChatBody, RemoteTitleBody } from "../agent/assistant/assistant";
import type { Mutation, RemoteChange } from "../store/snapshot";
import type { ServerSnapshot } from "../store/localStore";
import { ApiError, NetworkError, isAbort } from "./errors";
import { readServerEvents } from "./sse";

export { ApiError } from "./errors";

/** The signed-in user as /me and the code exchange give it; other members are kept as they come. */
export interface UserRecord {
  userId: string;
  email: string;
  [member: string]: unknown;
}

export interface ApiKey {
  id: string;
  name: string;
  prefix: string;
  createdAt: string;
  lastUsedAt: string | null;
  [member: string]: unknown;
}

export interface CreatedApiKey extends ApiKey {
  /** The whole key, shown once. */
  token: string;
}

export interface PushRequest {
  deviceId: string;
  mutations: Mutation[];
  timeZone?: string;
}

export interface Rejection {
  mutationId: string;
  reason: string;
  detail?: unknown;
}

export interface PushResponse {
  applied: string[];
  rejected: Rejection[];
}

export interface PullResponse {
  changes: RemoteChange[];
  nextSeq: number;
  hasMore: boolean;
}

export interface SnapshotResponse extends ServerSnapshot {
  serverSeq: number;
}

export interface SignInAnswer {
  token: string;
  user: UserRecord;
}

/** The assistant's run events, with the run's own announcement. */
export interface ChatHandlers extends AssistantHandlers {
  onRun?: (runId: string, provider: string, model: string) => void;
}

type Query = Record<string, string | number | undefined>;

interface RequestOptions {
  body?: unknown;
  headers?: Record<string, string>;
  signal?: AbortSignal;
}

export class ApiClient {
  private base: string;

  constructor(
    baseUrl: string,
    private readonly token: () => string | null,
    /** The platform's fetch, read at each call so tests and pages may replace it. */
    private readonly fetcher: () => typeof fetch = () => fetch,
  ) {
    this.base = trimmed(baseUrl);
  }

  get baseUrl(): string {
    return this.base;
  }

  /** The service's own MCP endpoint, shown next to the user's API keys. */
  get mcpUrl(): string {
    return this.base + "/mcp";
  }

  /**
   * Points the client elsewhere before its first request: the desktop shell
   * names the service it was started with only once the page asks.
   */
  useBaseUrl(url: string): void {
    this.base = trimmed(url);
  }

  me(signal?: AbortSignal): Promise<UserRecord> {
    return this.json("GET", "/me", { signal });
  }

  async rpc<T = unknown>(name: string, params?: Record<string, unknown>): Promise<T> {
    const answer = await this.json<{ result: T }>("POST", "/rpc/" + name, { body: params ?? {} });
    return answer.result;
  }

  readonly apiKeys = {
    list: async (): Promise<ApiKey[]> => (await this.json<{ keys: ApiKey[] }>("GET", "/me/api-keys")).keys,
    create: (name: string): Promise<CreatedApiKey> => this.json("POST", "/me/api-keys", { body: { name } }),
    revoke: async (id: string): Promise<void> => {
      await this.json("DELETE", "/me/api-keys/" + encodeURIComponent(id));
    },
  };

  readonly sync = {
    push: (request: PushRequest, signal?: AbortSignal): Promise<PushResponse> => this.json("POST", "/sync/push", { body: request, signal }),
    pull: (since: number, limit: number, deviceId?: string, tz?: string, signal?: AbortSignal): Promise<PullResponse> =>
      this.json("GET", "/sync/pull" + query({ since, limit, deviceId, tz }), { signal }),
    snapshot: (signal?: AbortSignal): Promise<SnapshotResponse> => this.json("GET", "/sync/snapshot", { signal }),
    /**
     * Holds the change stream open, calling `onEvent` with each event's name
     * and data; resolves when the service ends it or `signal` fires.
     * `onActivity` hears every piece read, comments included (the service's keep-alive).
     */
    stream: async (onEvent: (name: string, data: string) => void, signal?: AbortSignal, onActivity?: () => void): Promise<void> => {
      const response = await this.send("GET", "/sync/stream", { headers: { accept: "text/event-stream" }, signal });
      if (!response.body) throw new ApiError(response.status, "stream has no body");
      await readServerEvents(response.body, (e) => onEvent(e.event, e.data), signal, onActivity);
    },
  };

  readonly ai = {
    models: async (): Promise<Array<{ provider: string; [member: string]: unknown }>> =>
      (await this.json<{ providers: Array<{ provider: string }> }>("GET", "/ai/models")).providers,
    chat: (body: RemoteChatBody, handlers: ChatHandlers = {}, signal?: AbortSignal): Promise<string> => this.chat(body, handlers, signal),
    confirm: async (runId: string, toolUseId: string, approved: boolean): Promise<void> => {
      await this.json("POST", "/ai/runs/" + encodeURIComponent(runId) + "/confirm", { body: { toolUseId, approved } });
    },
    title: async (body: RemoteTitleBody): Promise<string> => (await this.json<{ title: string }>("POST", "/ai/title", { body })).title,
  };

  readonly auth = {
    /** Starts the browser's sign-in; the answer's `url` is the provider's page. */
    signInWithGoogle: (callbackURL: string): Promise<{ url?: unknown; [member: string]: unknown }> =>
      this.json("POST", "/api/auth/sign-in/social", { body: { provider: "google", callbackURL, disableRedirect: true } }),
    /** The page a desktop or phone sign-in opens in the browser. */
    nativeStartUrl: (redirect: string): string => this.base + "/auth/native/start?redirect=" + encodeURIComponent(redirect),
    exchange: (code: string): Promise<SignInAnswer> => this.json("POST", "/auth/native/exchange", { body: { code } }),
    signOut: async (): Promise<void> => {
      await this.json("POST", "/api/auth/sign-out", { body: {} });
    },
  };

  /** One request under the client's rules; the answer's JSON, or undefined for 204. */
  async json<T = unknown>(method: string, path: string, options: RequestOptions = {}): Promise<T> {
    const response = await this.send(method, path, options);
    if (response.status === 204) return undefined as T;
    const text = await response.text();
    try {
      return JSON.parse(text) as T;
    } catch {
      throw new Error("the service answered " + method + " " + path.split("?")[0] + " with malformed JSON");
    }
  }

  /** Sends a request; resolves with a 2xx response, rejects with ApiError, NetworkError or the abort. */
  private async send(method: string, path: string, { body, headers = {}, signal }: RequestOptions): Promise<Response> {
    const all: Record<string, string> = { ...headers };
    const token = this.token();
    if (token) all.authorization = "Bearer " + token;
    if (body !== undefined) all["content-type"] = "application/json";
    let response: Response;
    try {
      response = await this.fetcher()(this.base + path, {
        method,
        credentials: "include",
        headers: all,
        body: body === undefined ? undefined : JSON.stringify(body),
        signal,
      });
    } catch (error) {
      if (signal?.aborted || isAbort(error)) throw error;
      throw new NetworkError(error instanceof Error ? error.message : String(error), { cause: error });
    }
    if (!response.ok) throw new ApiError(response.status, await bodyOf(response));
    return response;
  }

  private async chat(body: RemoteChatBody, handlers: ChatHandlers, signal?: AbortSignal): Promise<string> {
    let response: Response;
    try {
      response = await this.send("POST", "/ai/chat", { body, headers: { accept: "text/event-stream" }, signal });
    } catch (error) {
      if (signal?.aborted) return "";
      throw error;
    }
    if (!response.body) throw new ApiError(response.status, "stream has no body");
    let runId: string | null = null;
    let reply: string | null = null;
    let failure: Error | null = null;
    let reading = true;
    const confirm = async (id: string, name: string, input: Record<string, unknown>, run: string) => {
      let approved = false;
      try {
        approved = handlers.onConfirmDestructive ? (await handlers.onConfirmDestructive(id, name, input)) === true : false;
      } catch {
        approved = false;
      }
      if (reading) await this.ai.confirm(run, id, approved).catch(() => undefined);
    };
    await readServerEvents(
      response.body,
      ({ event, data: text }) => {
        let data: Record<string, unknown>;
        try {
          data = text === "" ? {} : (JSON.parse(text) as Record<string, unknown>);
        } catch {
          return;
        }
        if (data === null || typeof data !== "object") return;
        const str = (v: unknown) => (typeof v === "string" ? v : "");
        const obj = (v: unknown) => (v !== null && typeof v === "object" ? (v as Record<string, unknown>) : {});
        switch (event) {
          case "run":
            runId = str(data.runId) || null;
            handlers.onRun?.(str(data.runId), str(data.provider), str(data.model));
            break;
          case "awaiting":
            handlers.onAwaitingResponse?.(data.waiting === true);
            break;
          case "text_delta":
            handlers.onTextDelta?.(str(data.delta));
            break;
          case "thinking_delta":
            handlers.onThinkingDelta?.(str(data.delta));
            break;
          case "thinking_block":
            handlers.onThinkingBlock?.(str(data.thinking), str(data.signature));
            break;
          case "redacted_thinking":
            handlers.onRedactedThinking?.(str(data.data));
            break;
          case "tool_use":
            handlers.onToolUse?.(str(data.id), str(data.name), obj(data.input));
            break;
          case "tool_result":
            handlers.onToolResult?.(str(data.id), data.success === true, str(data.result));
            break;
          case "usage":
            handlers.onUsage?.({ inputTokens: Number(data.inputTokens) || 0, outputTokens: Number(data.outputTokens) || 0 });
            break;
          case "confirm":
            if (runId !== null) void confirm(str(data.id), str(data.name), obj(data.input), runId);
            break;
          case "done":
            reply = str(data.reply);
            break;
          case "error":
            failure = new Error(str(data.message));
            break;
        }
      },
      signal,
    ).finally(() => {
      reading = false;
    });
    if (failure) throw failure;
    if (reply === null) {
      if (signal?.aborted) return "";
      throw new ApiError(502, "agent stream ended without a result");
    }
    return reply;
  }
}

async function bodyOf(response: Response): Promise<unknown> {
  let text: string;
  try {
    text = await response.text();
  } catch {
    return "";
  }
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return text;
  }
}

function trimmed(url: string): string {
  return url.replace(/\/+$/, "");
}

function query(params: Query): string {
  const parts: string[] = [];
  for (const [name, value] of Object.entries(params)) {
    if (value === undefined || value === "") continue;
    parts.push(name + "=" + encodeURIComponent(String(value)));
  }
  return parts.length ? "?" + parts.join("&") : "";
}
