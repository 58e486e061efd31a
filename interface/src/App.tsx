import { useEffect, useState } from "react";
import { AgentBridge } from "./agent/AgentBridge";
import { appVersion, inShell } from "./platform";
import { SettingsPage } from "./settings/SettingsPage";
import { useWindowTheme } from "./settings/windowTheme";
import { WorkspaceGate } from "./views/WorkspaceGate";

export function App() {
  const [version, setVersion] = useState<string | null>(null);
  const [showSettings, setShowSettings] = useState(false);
  // Before any gate: the window follows the theme from the first render.
  useWindowTheme();

  useEffect(() => {
    let current = true;
    appVersion()
      .then((v) => current && setVersion(v))
      .catch((error: unknown) => console.warn("[norla] version query failed", error));
    return () => {
      current = false;
    };
  }, []);

  return (
    <WorkspaceGate>
      <AgentBridge />
      <header className="titlebar" data-drag-region />
      {showSettings ? (
        <main className="settings-screen">
          <nav className="settings-nav">
            <button type="button" onClick={() => setShowSettings(false)}>
              Back
            </button>
            <h2>Settings</h2>
          </nav>
          <SettingsPage />
        </main>
      ) : (
        <main className="first-screen">
          <h1>Norla</h1>
          <p className="version" data-testid="version">
            {version === null ? "\u00a0" : `Version ${version}${inShell() ? "" : " (browser)"}`}
          </p>
          <button type="button" className="link-button" onClick={() => setShowSettings(true)}>
            Settings
          </button>
        </main>
      )}
    </WorkspaceGate>
  );
}
