// Demo mode: a sample workspace held in memory only, so people can try the
// planner without their own data being read or written.

import { addDays, today } from "./model";
import type { Day } from "./types";

export const DEMO_KEY = "norla_demo";

export function isDemoMode(): boolean {
  try {
    return typeof localStorage !== "undefined" && localStorage.getItem(DEMO_KEY) === "on";
  } catch {
    return false;
  }
}

/**
 * Switches demo mode and reloads the page so the store starts on the other
 * back-end. Entering saves the real data first.
 */
export async function setDemoMode(on: boolean, deps: { flush(): Promise<void>; reload?: () => void }): Promise<void> {
  if (isDemoMode() === on) return;
  if (on) {
    await deps.flush();
    localStorage.setItem(DEMO_KEY, "on");
  } else {
    localStorage.removeItem(DEMO_KEY);
  }
  (deps.reload ?? (() => window.location.reload()))();
}

type Run = <T = unknown>(name: string, args?: Record<string, unknown>) => Promise<T>;

interface Made {
  id: string;
}

/** Empties the planner tables and fills them with the sample workspace. */
export async function seedDemoWorkspace(run: Run, day: Day = today()): Promise<void> {
  await run("wipe_all_data");
  const at = (n: number) => addDays(day, n);
  const item = async (itemType: string, title: string, properties: Record<string, unknown>) =>
    (await run<Made>("create_item", { itemType, title, properties: JSON.stringify(properties) })).id;
  const parent = (fromId: string, toId: string) => run("create_relation", { fromId, toId, relType: "parent" });
  const todo = (title: string, extra: Record<string, unknown> = {}) => item("todo", title, { status: "todo", priority: "none", ...extra });

  const health = await item("goal", "Run a half marathon", { status: "active", start_date: at(-30), end_date: at(120), description: "Build up slowly; no injuries." });
  const home = await item("goal", "A calmer home", { status: "not_started", end_date: at(90) });

  const training = await item("project", "Twelve-week training plan", { status: "in_progress", start_date: at(-14), due_date: at(70) });
  const kit = await item("project", "Running kit", { status: "not_started", due_date: at(10) });
  const kitchen = await item("project", "Declutter the kitchen", { status: "not_started" });
  await parent(health, training);
  await parent(health, kit);
  await parent(home, kitchen);

  const longRun = await todo("Long run, 12 km", { priority: "high", schedule: { kind: "dated", date: at(0) } });
  const intervals = await todo("Intervals at the track", { schedule: { kind: "scheduled", start: `${at(1)}T07:00:00`, end: `${at(1)}T08:00:00` } });
  const physio = await todo("Book a physio check", { priority: "medium", due_date: at(3) });
  const firstWeek = await todo("Log the first week", {
    status: "done",
    completed_at: new Date(Date.now() - 3 * 86_400_000).toISOString(),
    schedule: { kind: "dated", date: at(-3) },
  });
  for (const t of [longRun, intervals, physio, firstWeek]) await parent(training, t);

  const shoes = await todo("Try on running shoes", { priority: "urgent", schedule: { kind: "dated", date: at(-1) } });
  const watch = await todo("Compare sport watches", { bucket: "anytime" });
  for (const t of [shoes, watch]) await parent(kit, t);

  const shelves = await todo("Empty the top shelves", { schedule: { kind: "dated", date: at(5) } });
  const donate = await todo("Take the spare mugs to the charity shop", { due_date: at(12) });
  for (const t of [shelves, donate]) await parent(kitchen, t);

  await todo("Call the bank about the card", { priority: "high" });
  await todo("Ideas for Sam's birthday");
  await todo("Renew the library books", { schedule: { kind: "dated", date: at(2) } });

  await item("routine", "Water the plants", {
    description: "The big ones by the window need more.",
    trigger: { type: "schedule_based", rrule: "FREQ=WEEKLY;INTERVAL=1;BYDAY=MO,TH", first_run: at(-7) },
    instance_defaults: {},
    last_generated_at: at(0),
    paused: false,
  });
  await item("routine", "Clean the coffee machine", {
    trigger: { type: "completion_based", completion_offset: { amount: 2, unit: "week" } },
    instance_defaults: { default_priority: "low" },
    last_completed_at: at(-4),
    paused: false,
  });

  const tags = new Map<string, string>();
  for (const [name, color] of [["health", "#3fa66b"], ["errands", "#d98a29"], ["home", "#5b7fd6"]] as const) {
    tags.set(name, (await run<Made>("create_tag", { name, color })).id);
  }
  const tag = (itemId: string, name: string) => run("tag_item", { itemId, tagId: tags.get(name) });
  await tag(longRun, "health");
  await tag(intervals, "health");
  await tag(physio, "health");
  await tag(shoes, "errands");
  await tag(donate, "errands");
  await tag(shelves, "home");

  const plan = (await run<Made>("create_chat", { title: "Planning this week" })).id;
  await run("add_chat_message", { chatId: plan, role: "user", content: "What should I focus on this week?" });
  await run("add_chat_message", {
    chatId: plan,
    role: "assistant",
    content: "Your long run is today and the physio check is due in three days. The kitchen can wait until the weekend.",
    metadata: "{}",
  });
  const gear = (await run<Made>("create_chat", { title: "Running shoes" })).id;
  await run("add_chat_message", { chatId: gear, role: "user", content: "Neutral or stability shoes for a first half marathon?" });
  await run("add_chat_message", {
    chatId: gear,
    role: "assistant",
    content: "Try both on late in the day when your feet are largest, and pick the pair that feels comfortable at an easy jog.",
    metadata: "{}",
  });
}
