// One local turn: the provider called with the user's own key and the tools
// run against the given store. Free of the page's own store, so any host that
// holds a planner store can run a turn.

import type { StoreClient } from "../../store/commands";
import { itemStatus } from "../../store/model";
import { PROVIDER_INFO } from "../../settings/providers";
import { runAnthropicLoop } from "./anthropic";
import { runOpenAiLoop } from "./openai";
import { buildSystemPrompt } from "./prompt";
import type { AssistantOptions, ConversationMessage, ProviderSettings } from "./types";

/** The model id a turn asks for: the setting trimmed, or the provider's default. */
export function requestedModel(settings: ProviderSettings): string {
  return settings.model.trim() || PROVIDER_INFO[settings.provider].defaultModel;
}

export function missingKeyReply(settings: ProviderSettings): string {
  return `Please set your ${PROVIDER_INFO[settings.provider].label} API key in Settings to use the AI assistant.`;
}

export async function runLocalAssistant(
  client: StoreClient,
  settings: ProviderSettings,
  messages: readonly ConversationMessage[],
  userProfile: string,
  options: AssistantOptions = {},
): Promise<string> {
  if (!settings.apiKey) return missingKeyReply(settings);
  const [goals, tags] = await Promise.all([goalsContext(client), tagsContext(client)]);
  const systemPrompt = buildSystemPrompt({ profile: userProfile, goals, tags, timeZone: options.timeZone });
  const turn = { apiKey: settings.apiKey, model: requestedModel(settings), baseUrl: settings.baseUrl };
  return settings.provider === "openai"
    ? runOpenAiLoop(client, turn, systemPrompt, messages, options)
    : runAnthropicLoop(client, turn, systemPrompt, messages, options);
}

async function goalsContext(client: StoreClient): Promise<string> {
  try {
    const goals = await client.listItems("goal", null);
    return goals.map((g) => `- ${g.title} (${itemStatus(g) ?? "no status"})`).join("\n");
  } catch {
    return "";
  }
}

async function tagsContext(client: StoreClient): Promise<string> {
  try {
    return (await client.listTags()).map((t) => `- ${t.name}`).join("\n");
  } catch {
    return "";
  }
}
