// When the views reload after planner data changed. Every "norla:refresh" and
// "norla:undo" asks for one reload of everything shown; the asks are gathered
// and served together on the next frame, so a burst of writes (an agent
// writing many items, an import) costs one reload per frame, not one per
// write, and nothing of it runs between a write and its save.
//
// While writes keep coming, the views also leave the page room for them: after
// a reload that took `t` ms the next one waits at least PACE·t ms, so on a
// large planner reloading never takes more than about a quarter of the main
// thread and the writes are not queued behind it.

export type Reload = () => unknown;

/** A reload that took t ms is followed by at least PACE·t ms without one. */
const PACE = 3;
/** Frames may not come (a hidden or minimised window); the reload then runs after this. */
const NO_FRAME_MS = 100;
/** A reload that has not finished after this long no longer holds the next one back. */
const LONGEST_WAIT_MS = 1000;
/** However long a reload took, the next waits no longer than this. */
const LONGEST_PAUSE_MS = 500;

const reloads = new Set<Reload>();
let wanted = false;
let scheduled = false;
let notBefore = 0;
let listening = false;

/**
 * Calls `reload` on the next round of view reloads after each change of
 * planner data; returns the unsubscribe.
 */
export function onViewRefresh(reload: Reload): () => void {
  listen();
  reloads.add(reload);
  return () => {
    reloads.delete(reload);
  };
}

/** Asks for a round of reloads (what the refresh events do). */
export function requestViewRefresh(): void {
  wanted = true;
  if (!scheduled) schedule();
}

function listen(): void {
  if (listening || typeof window === "undefined") return;
  listening = true;
  window.addEventListener("norla:refresh", requestViewRefresh);
  window.addEventListener("norla:undo", requestViewRefresh);
}

function schedule(): void {
  scheduled = true;
  const wait = notBefore - performance.now();
  if (wait > 0) setTimeout(() => nextFrame(run), wait);
  else nextFrame(run);
}

function nextFrame(action: () => void): void {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    clearTimeout(timer);
    action();
  };
  const timer = setTimeout(once, NO_FRAME_MS);
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(once);
}

async function run(): Promise<void> {
  wanted = false;
  const start = performance.now();
  const loads = [...reloads].map((reload) => {
    try {
      return reload();
    } catch (error) {
      console.error("[norla] view reload failed:", error);
      return undefined;
    }
  });
  let timer: ReturnType<typeof setTimeout> | undefined;
  await Promise.race([Promise.allSettled(loads), new Promise<void>((r) => (timer = setTimeout(r, LONGEST_WAIT_MS)))]);
  clearTimeout(timer);
  const end = performance.now();
  notBefore = end + Math.min(PACE * (end - start), LONGEST_PAUSE_MS);
  scheduled = false;
  if (wanted) schedule();
}
