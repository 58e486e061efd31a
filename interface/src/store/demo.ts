// Demo mode: a sample workspace in memory, so people can try the planner
// without touching their own data.

export const DEMO_KEY = "norla_demo";

export function isDemoMode(): boolean {
  try {
    return typeof localStorage !== "undefined" && localStorage.getItem(DEMO_KEY) === "on";
  } catch {
    return false;
  }
}
