// One turn of the assistant. Locally the page talks to the provider with the
// user's own key and runs the tools itself; once the account layer offers a
// service that runs the model ("remote"), the turn is handed to it instead and
// only its events are relayed (see setRemoteAssistant).

import { commandClient } from "../../store/instance";
import { resolvedTimeZone } from "./prompt";
import { requestedModel, runLocalAssistant } from "./run";
import { localChatTitle } from "./title";
import type { AssistantHandlers, AssistantOptions, ConversationMessage, ProviderSettings } from "./types";

export { missingKeyReply, requestedModel, runLocalAssistant } from "./run";

export type AssistantMode = "local" | "remote";

export interface RemoteChatBody {
  messages: ConversationMessage[];
  userProfile: string;
  timeZone?: string;
  provider?: string;
  model?: string;
}

export interface RemoteTitleBody {
  userMessage: string;
  assistantMessage: string;
  provider?: string;
  model?: string;
}

/** The service's side of a turn, registered by the account layer while signed in. */
export interface RemoteAssistant {
  /** The providers the service offers; null or empty while it offers none. */
  providers(): readonly string[] | null;
  chat(body: RemoteChatBody, handlers: AssistantHandlers, signal?: AbortSignal): Promise<string>;
  title(body: RemoteTitleBody): Promise<string | null>;
}

let remote: RemoteAssistant | null = null;

export function setRemoteAssistant(next: RemoteAssistant | null): void {
  remote = next;
}

/** "remote" while a signed-in service offers at least one provider; read at each call. */
export function assistantMode(): AssistantMode {
  const offered = remote?.providers();
  return offered && offered.length > 0 ? "remote" : "local";
}

export async function sendToAssistant(
  settings: ProviderSettings,
  messages: ConversationMessage[],
  userProfile: string,
  options: AssistantOptions = {},
): Promise<string> {
  const service = remote;
  if (service && assistantMode() === "remote") {
    const { signal, timeZone: _zone, ...handlers } = options;
    const zone = resolvedTimeZone();
    const body: RemoteChatBody = { messages, userProfile, ...(zone ? { timeZone: zone } : {}), ...remoteChoice(service, settings) };
    return service.chat(body, handlers, signal);
  }
  return runLocalAssistant(commandClient, settings, messages, userProfile, options);
}

export async function generateChatTitle(settings: ProviderSettings, userText: string, reply: string): Promise<string | null> {
  const service = remote;
  if (service && assistantMode() === "remote") {
    try {
      return await service.title({ userMessage: userText, assistantMessage: reply, ...remoteChoice(service, settings) });
    } catch {
      return null;
    }
  }
  return localChatTitle({ ...settings, model: requestedModel(settings) }, userText, reply);
}

/** Provider and model go to the service only when it offers the selected provider. */
function remoteChoice(service: RemoteAssistant, settings: ProviderSettings): { provider?: string; model?: string } {
  if (!service.providers()?.includes(settings.provider)) return {};
  const model = settings.model.trim();
  return model ? { provider: settings.provider, model } : { provider: settings.provider };
}
