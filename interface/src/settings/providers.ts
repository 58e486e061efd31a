export const PROVIDERS = ["anthropic", "openai"] as const;
export type Provider = (typeof PROVIDERS)[number];

export interface ProviderInfo {
  label: string;
  defaultModel: string;
  /** Model ids the provider no longer serves; stored ones fall back to the default. */
  retiredModels: readonly string[];
  console: { label: string; url: string };
  keyHint: string;
}

export const PROVIDER_INFO: Record<Provider, ProviderInfo> = {
  anthropic: {
    label: "Anthropic",
    defaultModel: "claude-sonnet-5",
    retiredModels: ["claude-sonnet-4-20250514"],
    console: { label: "console.anthropic.com", url: "https://console.anthropic.com/settings/keys" },
    keyHint: "sk-ant-",
  },
  openai: {
    label: "OpenAI",
    defaultModel: "gpt-4.1-mini",
    retiredModels: [],
    console: { label: "platform.openai.com", url: "https://platform.openai.com/api-keys" },
    keyHint: "sk-",
  },
};
