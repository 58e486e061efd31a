import { useEffect, useState, useSyncExternalStore } from "react";
import type { ReactNode } from "react";
import { startWorkspaceLock, subscribeWorkspaceLock, takeOverWorkspace, workspaceLockState } from "../../platform/workspaceLock";
import { localStore, startStore } from "../../store/instance";

function subscribe(onChange: () => void): () => void {
  startWorkspaceLock({ flush: () => localStore.flush(), stopSaving: () => localStore.stopSaving() });
  let first = true;
  return subscribeWorkspaceLock(() => {
    if (first) {
      first = false;
      return;
    }
    onChange();
  });
}

/** Shows its children only in the tab that owns the workspace. */
export function WorkspaceGate({ children }: { children: ReactNode }) {
  const state = useSyncExternalStore(subscribe, workspaceLockState);
  useEffect(() => {
    if (state === "leader") void startStore();
  }, [state]);
  if (state === "pending") return null;
  if (state === "blocked") return <BlockedScreen />;
  return <>{children}</>;
}

function BlockedScreen() {
  const [switching, setSwitching] = useState(false);
  return (
    <main className="first-screen" data-testid="workspace-blocked">
      <img src="/pwa-192.png" alt="" width={64} height={64} style={{ borderRadius: 14, marginBottom: "0.75rem" }} />
      <h2 style={{ margin: 0, fontSize: "1.25rem", fontWeight: 600 }}>Norla is open in another tab</h2>
      <p style={{ color: "var(--muted)", maxWidth: "26rem", textAlign: "center", margin: "0.5rem 1rem 1rem" }}>
        Only one tab can edit your workspace at a time. Close the other tab, or take over here.
      </p>
      <button
        type="button"
        disabled={switching}
        onClick={() => {
          setSwitching(true);
          void takeOverWorkspace();
        }}
      >
        {switching ? "Switching…" : "Use here"}
      </button>
    </main>
  );
}
