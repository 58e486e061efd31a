import { useEffect, useState } from "react";
import { appVersion, inShell } from "./platform";
import { useWindowTheme } from "./settings/windowTheme";
import { WorkspaceGate } from "./views/WorkspaceGate";

export function App() {
  const [version, setVersion] = useState<string | null>(null);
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
      <main className="first-screen">
        <header className="titlebar" data-drag-region />
        <h1>Norla</h1>
        <p className="version" data-testid="version">
          {version === null ? "\u00a0" : `Version ${version}${inShell() ? "" : " (browser)"}`}
        </p>
      </main>
    </WorkspaceGate>
  );
}
