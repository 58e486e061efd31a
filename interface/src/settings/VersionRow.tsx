import { useEffect, useState } from "react";
import { appVersion, inShell } from "../platform";
import { displayVersion, installUpdate, updateOffered, useUpdateStore } from "../sync/updates";
import type { UpdateState } from "../sync/updates";
import "./VersionRow.css";

/** The install button's label for where the update stands. */
export function installLabel(state: Pick<UpdateState, "phase" | "progress">): string {
  if (state.phase === "downloading") return `Downloading ${Math.round(state.progress * 100)}%`;
  if (state.phase === "installing") return "Installing\u2026";
  if (state.phase === "error") return "Retry";
  return "Restart to update";
}

/** The running version: the build's own at first, then the shell's. */
function useRunningVersion(): string {
  const [version, setVersion] = useState(__APP_VERSION__);
  useEffect(() => {
    if (!inShell()) return;
    let current = true;
    appVersion()
      .then((v) => current && setVersion(v))
      .catch((error: unknown) => console.warn("[norla] version query failed", error));
    return () => {
      current = false;
    };
  }, []);
  return displayVersion(version);
}

/** The settings page's last row: the running version, and the update when one is found. */
export function VersionRow() {
  const version = useRunningVersion();
  const update = useUpdateStore();
  const offered = updateOffered(update);
  const busy = update.phase === "downloading" || update.phase === "installing";
  return (
    <section className="settings-row version-row">
      <div className="settings-row-text">
        <h3>Version</h3>
        <p data-testid="version">{version}</p>
        {offered && <p className="version-update">{update.version} is available</p>}
      </div>
      {offered && (
        <div className="settings-row-control">
          <button type="button" className="primary-button" disabled={busy} onClick={() => void installUpdate()}>
            {installLabel(update)}
          </button>
        </div>
      )}
    </section>
  );
}
