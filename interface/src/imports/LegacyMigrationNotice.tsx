import { useEffect, useState } from "react";
import { inShell } from "../platform";
import { isDemoMode } from "../store/demo";
import { notifyError } from "../store/errors";
import type { LegacyMigrationResult } from "./legacyMigration";
import "./LegacyMigrationNotice.css";

export const NOTICE_MS = 3000;

export function legacyNotice(items: number): string {
  return `Imported your existing workspace (${items} item${items === 1 ? "" : "s"}).`;
}

// Two mounts at once (React's strict mode mounts twice) share one run, so the
// old rows are never imported twice before the flag is written.
let inFlight: Promise<LegacyMigrationResult> | null = null;

function migrateOnce(): Promise<LegacyMigrationResult> {
  inFlight ??= import("./legacyMigration")
    .then((m) => m.migrateLegacyIfNeeded())
    .finally(() => {
      inFlight = null;
    });
  return inFlight;
}

/** Start-up effect of the planner view: takes in the older database once, and says so. */
export function LegacyMigrationNotice() {
  const [notice, setNotice] = useState<string | null>(null);

  useEffect(() => {
    // Demo mode seeds its own workspace and never touches the old database.
    if (isDemoMode() || !inShell()) return;
    let current = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    migrateOnce().then(
      (result) => {
        // The store announces the imported rows itself.
        if (!result.imported || !current) return;
        setNotice(legacyNotice(result.counts?.items ?? 0));
        timer = setTimeout(() => setNotice(null), NOTICE_MS);
      },
      (error: unknown) => notifyError("Couldn't import the previous database", error),
    );
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, []);

  if (notice === null) return null;
  return (
    <div className="legacy-notice" role="status">
      {notice}
    </div>
  );
}
