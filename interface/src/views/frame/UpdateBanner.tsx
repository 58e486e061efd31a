// The card that tells about a found update: at the foot of the sidebar, or
// in the window's bottom-left corner while the sidebar is hidden.

import { bannerVisible, dismissUpdate, installUpdate, useUpdateStore } from "../../sync/updates";
import type { UpdateState } from "../../sync/updates";
import "./UpdateBanner.css";

export function bannerTitle(phase: UpdateState["phase"]): string {
  if (phase === "downloading") return "Downloading update";
  if (phase === "installing") return "Installing update";
  if (phase === "error") return "Update failed";
  return "Update available";
}

export function bannerLine(state: UpdateState): string {
  if (state.phase === "downloading") return `${Math.round(state.progress * 100)}%`;
  if (state.phase === "installing") return "Norla will reopen in a moment.";
  if (state.phase === "error") return state.error ?? "";
  return `Version ${state.version} is ready.`;
}

export function UpdateBanner({ floating = false }: { floating?: boolean }) {
  const state = useUpdateStore();
  if (!bannerVisible(state)) return null;
  const busy = state.phase === "downloading" || state.phase === "installing";
  const failed = state.phase === "error";
  const line = bannerLine(state);
  return (
    <section className={"update-banner" + (floating ? " floating" : "")} aria-label="Update" aria-live="polite">
      <h2 className="update-title">{bannerTitle(state.phase)}</h2>
      <p className={"update-line" + (failed ? " failed" : "")} title={failed ? line : undefined}>
        {line}
      </p>
      {state.phase === "downloading" && (
        <div className="update-progress" aria-hidden>
          <div style={{ width: `${Math.round(state.progress * 100)}%` }} />
        </div>
      )}
      {!busy && (
        <div className="update-actions">
          <button type="button" className="update-later" onClick={dismissUpdate}>
            Later
          </button>
          <button type="button" className="primary-button" onClick={() => void installUpdate()}>
            {failed ? "Retry" : "Restart to update"}
          </button>
        </div>
      )}
    </section>
  );
}
