// What the main planner view starts, once per page load, when it first
// mounts: routine services with the midnight timer, the keychain preload and
// the integrity sweep two seconds later; and, while it is mounted, the
// update checks.

import { useEffect } from "react";
import { installRoutineServices } from "../../store/routineServices";
import { runIntegritySweep, startStore } from "../../store/instance";
import { preloadKeychainKeys } from "../../settings/settingsStore";
import { startUpdateSchedule } from "../../sync/updates";

export const INTEGRITY_DELAY_MS = 2000;

let started = false;

export function startMainView(): void {
  if (started) return;
  started = true;
  installRoutineServices();
  void preloadKeychainKeys().catch((error: unknown) => console.error("[norla] keychain preload failed:", error));
  window.setTimeout(() => {
    // The sweep waits for demo seeding, so it never repairs half-made sample rows.
    void startStore()
      .then(() => runIntegritySweep())
      .catch((error: unknown) => console.error("[norla] integrity sweep failed:", error));
  }, INTEGRITY_DELAY_MS);
}

export function useMainViewStart(): void {
  useEffect(() => {
    startMainView();
  }, []);
  useEffect(() => startUpdateSchedule(), []);
}
