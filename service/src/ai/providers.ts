// The assistant's providers this service runs with its own keys: which one a
// request gets, what clients may know of them, and the texts that leave the
// service when a provider fails. The keys themselves never leave.

import { PROVIDER_INFO } from "../../../interface/src/settings/providers";
import type { ProviderSettings } from "../../../interface/src/agent/assistant/types";
import type { AiProviderSettings, AiSettings } from "../config";
import { HttpError } from "../http/errors";

export const NO_MODELS = "this service offers no assistant models; use your own provider key in Settings";

/** What /ai/models tells clients: names and models, never keys or addresses. */
export function offered(settings: AiSettings): Array<{ provider: string; label: string; models: string[]; defaultModel: string }> {
  return settings.providers.map((p) => ({ provider: p.provider, label: PROVIDER_INFO[p.provider].label, models: [...p.models], defaultModel: p.models[0] }));
}

/**
 * The provider a request asked for (the first offered when it named none),
 * with the model it asked for when that is offered, else the provider's first.
 */
export function choose(settings: AiSettings, provider: string | null, model: string | null): { entry: AiProviderSettings; turn: ProviderSettings } {
  if (settings.providers.length === 0) throw new HttpError(404, NO_MODELS);
  const entry = provider === null ? settings.providers[0] : settings.providers.find((p) => p.provider === provider);
  if (!entry) {
    throw new HttpError(400, `this service does not offer ${provider}; it offers ${settings.providers.map((p) => p.provider).join(", ")}`);
  }
  const wanted = model?.trim() ?? "";
  const chosen = wanted && entry.models.includes(wanted) ? wanted : entry.models[0];
  return { entry, turn: { provider: entry.provider, apiKey: entry.apiKey, model: chosen, ...(entry.baseUrl ? { baseUrl: entry.baseUrl } : {}) } };
}

/** Every configured key in `text` replaced, so no answer or log line can carry one. */
export function scrub(text: string, settings: AiSettings): string {
  let out = text;
  for (const { apiKey } of settings.providers) if (apiKey) out = out.split(apiKey).join("[service key]");
  return out;
}

/**
 * A run's failure as the person sees it. A refused key is the operator's to
 * fix, so it is said plainly and without the provider's own text (which may
 * quote part of the key).
 */
export function failureText(error: unknown, entry: AiProviderSettings, settings: AiSettings): string {
  const message = error instanceof Error && error.message ? error.message : String(error);
  const label = PROVIDER_INFO[entry.provider].label;
  const refused = /request failed \((401|403)\)/.exec(message);
  if (refused) return `The service's ${label} key was refused (${refused[1]}); ask the service's operator to check it.`;
  return scrub(message, settings);
}
