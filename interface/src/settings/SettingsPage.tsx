import type { KeyboardEvent, ReactNode } from "react";
import { openUrl } from "../platform";
import { ImportRows } from "./ImportRows";
import { McpServerRow } from "./McpServerRow";
import { VersionRow } from "./VersionRow";
import { PROVIDER_INFO, PROVIDERS } from "./providers";
import { loadKeychainKeys, useSettingsStore } from "./settingsStore";
import type { ThemeSetting } from "./settingsStore";

function Row({ label, description, children }: { label: string; description: ReactNode; children: ReactNode }) {
  return (
    <section className="settings-row">
      <div className="settings-row-text">
        <h3>{label}</h3>
        <p>{description}</p>
      </div>
      <div className="settings-row-control">{children}</div>
    </section>
  );
}

const THEMES: { value: ThemeSetting; label: string }[] = [
  { value: "system", label: "System" },
  { value: "dark", label: "Dark" },
  { value: "light", label: "Light" },
];

function leaveOnEnterOrEscape(event: KeyboardEvent<HTMLInputElement>) {
  if (event.key === "Enter" || event.key === "Escape") event.currentTarget.blur();
}

export interface SettingsPageProps {
  /** Signed in and the service offers AI providers: chats run on the server. */
  serverRunsChats?: boolean;
  /** Rows other areas add (data, account, ...), shown after these. */
  children?: ReactNode;
}

export function SettingsPage({ serverRunsChats = false, children }: SettingsPageProps) {
  const settings = useSettingsStore();
  const provider = settings.aiProvider;
  const info = PROVIDER_INFO[provider];

  return (
    <div className="settings-page">
      <Row label="Appearance" description="Match your system, or pin Norla to light or dark.">
        <div role="radiogroup" aria-label="Appearance">
          {THEMES.map((t) => (
            <label key={t.value}>
              <input
                type="radio"
                name="norla-theme"
                value={t.value}
                checked={settings.theme === t.value}
                onChange={() => settings.setTheme(t.value)}
              />
              {t.label}
            </label>
          ))}
        </div>
      </Row>

      <McpServerRow />

      <Row label="AI Provider" description="Choose which model provider powers the chat agent.">
        <div className="pill-choice" role="radiogroup" aria-label="AI Provider">
          {PROVIDERS.map((p) => (
            <button key={p} type="button" role="radio" aria-checked={provider === p} onClick={() => settings.setAiProvider(p)}>
              {PROVIDER_INFO[p].label}
            </button>
          ))}
        </div>
      </Row>

      <Row label="Model" description={`Used for ${info.label} agent runs and chat titles.`}>
        <input
          aria-label="Model"
          type="text"
          value={settings.modelIds[provider]}
          placeholder={info.defaultModel}
          onChange={(e) => settings.setProviderModelId(provider, e.target.value)}
          onKeyDown={leaveOnEnterOrEscape}
        />
      </Row>

      <Row
        label="API Key"
        description={
          <>
            {serverRunsChats
              ? "Not needed while signed in — chats run on the server with its own key. Kept only as a fallback when you're signed out. "
              : "Used for the AI chat. "}
            Get yours at{" "}
            <a
              href={info.console.url}
              onClick={(e) => {
                e.preventDefault();
                void openUrl(info.console.url);
              }}
            >
              {info.console.label}
            </a>
            . Stored locally only.
          </>
        }
      >
        <input
          aria-label="API Key"
          type="password"
          autoComplete="off"
          value={settings.apiKeys[provider] ?? ""}
          placeholder={settings.apiKeysLoaded ? `${info.keyHint}…` : "Click to load from your Keychain"}
          onFocus={() => void loadKeychainKeys()}
          onChange={(e) => settings.setProviderApiKey(provider, e.target.value)}
          onKeyDown={leaveOnEnterOrEscape}
        />
        {settings.keychainError && <p role="alert">{settings.keychainError}</p>}
      </Row>

      <Row label="About you" description="Loaded into every AI conversation as context.">
        <textarea
          aria-label="About you"
          rows={5}
          placeholder="Goals, preferences, constraints. Anything that helps the AI understand you."
          value={settings.userProfile}
          onChange={(e) => settings.setUserProfile(e.target.value)}
        />
      </Row>

      <ImportRows />
      {children}
      <VersionRow />
    </div>
  );
}
