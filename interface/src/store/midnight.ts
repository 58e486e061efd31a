// The daily turn of the planner: once at start and then shortly after every
// local midnight, overdue to-dos move onto the new day and due routines spawn.
// When a user is signed in the service's copy leads, so the tick refreshes
// and syncs instead of changing anything locally.

import type { StoreClient } from "./commands";
import { REFRESH_EVENT } from "./commands";
import type { Reporter } from "./errors";
import { localDay } from "./model";
import { rollOverOverdue, spawnDueRoutines } from "./routines";

/** What the timer needs to know of the account layer. */
export interface AccountSeam {
  isSignedIn(): boolean;
  syncNow(): unknown;
}

const signedOut: AccountSeam = { isSignedIn: () => false, syncNow: () => undefined };
let account: AccountSeam = signedOut;

/** The account layer plugs itself in here; until then nobody is signed in. */
export function setAccountSeam(next: AccountSeam | null): void {
  account = next ?? signedOut;
}

export function isSignedInNow(): boolean {
  try {
    return account.isSignedIn();
  } catch {
    return false;
  }
}

export interface MidnightOptions {
  store: StoreClient;
  /** Resolves once any demo seeding is done. */
  waitForSeeding?: () => Promise<unknown>;
  account?: AccountSeam;
  /**
   * Wraps the local work so its writes announce themselves once; a batch
   * (the command runner's) announces every change made while it is open,
   * this run's and anyone else's. Without one the run refreshes itself.
   */
  batch?: <T>(action: () => Promise<T>) => Promise<T>;
  report?: Reporter;
  refresh?: () => void;
  now?: () => Date;
}

export const MIN_TICK_DELAY_MS = 1000;
const DAY_MS = 86_400_000;
const CHECK_EVERY_MS = 3_600_000;

/** Milliseconds from `now` to 00:00:05 of the next local day, at least one second. */
export function nextTickDelay(now: Date): number {
  const next = new Date(now.getTime());
  next.setHours(24, 0, 5, 0);
  const delay = next.getTime() - now.getTime();
  // A clock that reads no time must not turn the timer into a busy loop.
  return Number.isFinite(delay) ? Math.max(MIN_TICK_DELAY_MS, delay) : DAY_MS;
}

/** Starts the timer with one run at once; gives the function that stops it. */
export function startMidnightTimer(options: MidnightOptions): () => void {
  const now = options.now ?? (() => new Date());
  const refresh = options.refresh ?? (() => window.dispatchEvent(new Event(REFRESH_EVENT)));
  const batch = options.batch ?? ((action) => action());
  let timer: ReturnType<typeof setTimeout> | undefined;
  let stopped = false;
  let dueAt = 0;

  // A sleeping device does not count time for timers, so a timer set for the
  // next midnight can fire hours late; waking every hour to compare with the
  // clock catches a missed midnight soon after the device wakes.
  const arm = (delay: number) => {
    if (!stopped) timer = setTimeout(wake, Math.min(delay, CHECK_EVERY_MS));
  };
  const wake = () => {
    const remaining = dueAt - now().getTime();
    if (remaining > 0) arm(Math.max(remaining, MIN_TICK_DELAY_MS));
    else void run(true);
  };
  const schedule = () => {
    const at = now();
    const delay = nextTickDelay(at);
    dueAt = at.getTime() + delay;
    // Set before the run, so no failure or hang of a run can end the timer.
    arm(delay);
  };

  const run = async (tick: boolean) => {
    schedule();
    try {
      await options.waitForSeeding?.();
    } catch {
      // a failed seeding leaves whatever workspace there is; the day still turns
    }
    if (stopped) return;
    try {
      const seam = options.account ?? account;
      if (seam.isSignedIn()) {
        if (!tick) return;
        refresh();
        await seam.syncNow();
        return;
      }
      const changed = await batch(async () => {
        const moved = await rollOverOverdue(options.store, now()).catch(() => 0);
        const spawned = await spawnDueRoutines(options.store, { today: localDay(now()), report: options.report }).catch(() => 0);
        return moved + spawned;
      });
      if (changed > 0 && !options.batch) refresh();
    } catch (error) {
      console.error("[norla] midnight run failed:", error);
    }
  };

  void run(false);
  return () => {
    stopped = true;
    if (timer !== undefined) clearTimeout(timer);
  };
}
