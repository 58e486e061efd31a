// Names for new chats: a two-or-three word title asked of the same model.

import { anthropicTitle } from "./anthropic";
import { openAiTitle } from "./openai";
import type { ProviderSettings } from "./types";

export const TITLE_MAX_CHARS = 40;

export function titlePrompt(userText: string, reply: string): string {
  return (
    "Write a short 2-3 word title for this chat in Title Case. Respond with ONLY the title — no quotes, no punctuation, no explanation." +
    "\n\nUser: " +
    userText +
    "\n\nAssistant: " +
    reply
  );
}

/** A local title request; null without a key or on any failure. */
export async function localChatTitle(settings: ProviderSettings & { model: string }, userText: string, reply: string, fetchImpl?: typeof fetch): Promise<string | null> {
  if (!settings.apiKey) return null;
  const prompt = titlePrompt(userText, reply);
  const raw =
    settings.provider === "openai"
      ? await openAiTitle(settings.apiKey, settings.model, prompt, fetchImpl, settings.baseUrl)
      : await anthropicTitle(settings.apiKey, settings.model, prompt, fetchImpl, settings.baseUrl);
  return raw === null ? null : cleanTitle(raw);
}

/** The model's answer as a title: first line, no wrapping quotes or closing punctuation, at most 40 characters. */
export function cleanTitle(text: string): string | null {
  let title = text.trim().split("\n")[0].trim();
  title = title.replace(/^["'`]+/, "").replace(/["'`]+$/, "");
  title = title.replace(/[.!?,;:]+$/, "").trim();
  if (!title) return null;
  return title.length > TITLE_MAX_CHARS ? title.slice(0, TITLE_MAX_CHARS).trim() : title;
}
