import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";
import { inShell, invoke } from "../platform";
import { PROVIDER_INFO, PROVIDERS } from "./providers";
import type { Provider } from "./providers";

export type ThemeSetting = "system" | "dark" | "light";
export type ProviderMap = Record<Provider, string>;

export interface SettingsState {
  aiProvider: Provider;
  apiKeys: ProviderMap;
  apiKeysLoaded: boolean;
  /** The last keychain failure, shown in the API Key row; cleared by the next success. */
  keychainError: string | null;
  modelIds: ProviderMap;
  userProfile: string;
  theme: ThemeSetting;
  setAiProvider: (provider: Provider) => void;
  setProviderApiKey: (provider: Provider, key: string) => void;
  setProviderModelId: (provider: Provider, model: string) => void;
  setUserProfile: (profile: string) => void;
  setTheme: (theme: ThemeSetting) => void;
}

export const SETTINGS_KEY = "norla-settings";
export const SETTINGS_VERSION = 2;

const defaultKeys = (): ProviderMap => ({ anthropic: "", openai: "" });
const defaultModels = (): ProviderMap => ({
  anthropic: PROVIDER_INFO.anthropic.defaultModel,
  openai: PROVIDER_INFO.openai.defaultModel,
});

type Stored = Record<string, unknown>;

function isRecord(value: unknown): value is Stored {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** Brings settings stored by an older version to the current shape. */
export function migrateSettings(persisted: unknown): Stored {
  const old = isRecord(persisted) ? persisted : {};
  const apiKeys: ProviderMap = { ...defaultKeys(), ...(isRecord(old.apiKeys) ? (old.apiKeys as ProviderMap) : {}) };
  // The oldest format kept one Anthropic key.
  if (!apiKeys.anthropic && typeof old.apiKey === "string") apiKeys.anthropic = old.apiKey;
  const modelIds: ProviderMap = {
    ...defaultModels(),
    ...(isRecord(old.modelIds) ? (old.modelIds as ProviderMap) : {}),
  };
  for (const provider of PROVIDERS) {
    if (PROVIDER_INFO[provider].retiredModels.includes(modelIds[provider])) {
      modelIds[provider] = PROVIDER_INFO[provider].defaultModel;
    }
  }
  return { ...old, apiKeys, modelIds, aiProvider: old.aiProvider ?? "anthropic" };
}

export const useSettingsStore = create<SettingsState>()(
  persist(
    (set) => ({
      aiProvider: "anthropic",
      apiKeys: defaultKeys(),
      apiKeysLoaded: !inShell(),
      keychainError: null,
      modelIds: defaultModels(),
      userProfile: "",
      theme: "dark",
      setAiProvider: (aiProvider) => set({ aiProvider }),
      setProviderApiKey: (provider, key) => {
        set((state) => ({ apiKeys: { ...state.apiKeys, [provider]: key } }));
        if (!inShell()) return;
        // The shell runs these one at a time in this order, so the last key typed is the one kept.
        invoke("set_api_key", { provider, key }).then(
          () => set({ keychainError: null }),
          (error: unknown) => {
            console.error("[norla] keychain write failed:", error);
            set({ keychainError: `Couldn't save the key in your keychain: ${errorText(error)}` });
          },
        );
      },
      setProviderModelId: (provider, model) => set((state) => ({ modelIds: { ...state.modelIds, [provider]: model } })),
      setUserProfile: (userProfile) => set({ userProfile }),
      setTheme: (theme) => set({ theme }),
    }),
    {
      name: SETTINGS_KEY,
      version: SETTINGS_VERSION,
      storage: createJSONStorage(() => localStorage),
      migrate: (persisted) => migrateSettings(persisted) as unknown as SettingsState,
      // Inside the shell the keys live in the keychain, never in local storage.
      partialize: (state) => {
        const { aiProvider, modelIds, userProfile, theme } = state;
        return inShell()
          ? { aiProvider, modelIds, userProfile, theme }
          : { aiProvider, apiKeys: state.apiKeys, modelIds, userProfile, theme };
      },
    },
  ),
);

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

let keychainLoad: Promise<void> | null = null;

/**
 * Reads both keys from the keychain once per interface load; every caller
 * shares the first call's promise. Keys found only in memory (left by an older
 * stored format) are moved into the keychain.
 */
export function loadKeychainKeys(): Promise<void> {
  if (!inShell()) return Promise.resolve();
  keychainLoad ??= readKeychain();
  return keychainLoad;
}

async function readKeychain(): Promise<void> {
  const snapshot = { ...useSettingsStore.getState().apiKeys };
  const loaded: Partial<ProviderMap> = {};
  for (const provider of PROVIDERS) {
    try {
      const key = await invoke<string | null>("get_api_key", { provider });
      if (typeof key === "string" && key !== "") loaded[provider] = key;
      else if (snapshot[provider]) await invoke("set_api_key", { provider, key: snapshot[provider] });
    } catch (error) {
      console.error(`[norla] keychain read failed for ${provider}:`, error);
      useSettingsStore.setState({ keychainError: `Couldn't read your keychain: ${errorText(error)}` });
    }
  }
  useSettingsStore.setState((state) => {
    const apiKeys = { ...state.apiKeys };
    // A key typed while we waited wins over what the keychain held.
    for (const provider of PROVIDERS) {
      if (state.apiKeys[provider] === snapshot[provider]) apiKeys[provider] = loaded[provider] ?? snapshot[provider];
    }
    return { apiKeys, apiKeysLoaded: true };
  });
}

/** At the first mount of the main view: only when an older format left a key in memory. */
export function preloadKeychainKeys(): Promise<void> {
  if (!inShell()) return Promise.resolve();
  const keys = useSettingsStore.getState().apiKeys;
  if (!PROVIDERS.some((provider) => keys[provider])) return Promise.resolve();
  return loadKeychainKeys();
}
