// The routine work the planner starts once its main view is up: the midnight
// timer and the spawn after a finished routine to-do, both over the
// interface's one store, with failures shown as toasts.

import { notifyError } from "./errors";
import { commandClient, runBatch, startStore } from "./instance";
import { isSignedInNow, startMidnightTimer } from "./midnight";
import { spawnDueRoutines, watchCompletions } from "./routines";

/** Starts both; gives the function that stops them when the planner goes away. */
export function installRoutineServices(): () => void {
  const stopTimer = startMidnightTimer({ store: commandClient, waitForSeeding: startStore, batch: runBatch, report: notifyError });
  const stopWatching = watchCompletions(commandClient, { report: notifyError });
  return () => {
    stopTimer();
    stopWatching();
  };
}

/** What the Routines list runs when it opens. */
export async function spawnOnRoutinesOpen(): Promise<number> {
  if (isSignedInNow()) return 0;
  try {
    return await spawnDueRoutines(commandClient, { report: notifyError });
  } catch (error) {
    console.error("[norla] routine spawn on mount failed:", error);
    return 0;
  }
}
