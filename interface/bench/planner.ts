// A synthetic planner of n items in the proportions of a heavy user:
// goals over projects over to-dos, a few routines, 200 tags.

import type { ExportPayload } from "../src/store/snapshot";
import type { Item, ItemTag, Relation, Tag } from "../src/store/types";

const WORDS = ["plan", "report", "garden", "call", "review", "budget", "trip", "book", "clean", "write", "Übung", "покупки", "学习", "design", "fix"];

function rng(seed: number) {
  return () => {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    return seed / 0x7fffffff;
  };
}

export function planner(n: number): ExportPayload {
  const r = rng(42);
  const pick = <T,>(list: readonly T[]) => list[Math.floor(r() * list.length)];
  const at = (i: number) => new Date(Date.UTC(2023, 0, 1) + i * 60_000).toISOString();
  const items: Item[] = [];
  const make = (type: string, props: object): Item => {
    const i = items.length;
    const item: Item = {
      id: `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`,
      type,
      title: `${pick(WORDS)} ${pick(WORDS)} ${i}`,
      properties: JSON.stringify(props),
      deleted: r() < 0.05,
      deleted_at: null,
      created_by: "user",
      created_at: at(i),
      updated_at: at(i + Math.floor(r() * 1000)),
      sort_order: r() < 0.5 ? Math.floor(r() * 100_000) : null,
    };
    items.push(item);
    return item;
  };
  const relations: Relation[] = [];
  const link = (from: Item, to: Item) =>
    relations.push({ id: `r-${relations.length}`, from_id: from.id, to_id: to.id, rel_type: "parent", created_at: from.created_at, updated_at: from.created_at });

  const goals = Array.from({ length: Math.max(1, Math.round(n / 100)) }, () => make("goal", { status: "active", description: `${pick(WORDS)} notes` }));
  const projects = Array.from({ length: Math.max(1, Math.round(n / 25)) }, () => make("project", { status: "in_progress", due_date: "2025-01-01" }));
  projects.forEach((p, i) => link(goals[i % goals.length], p));
  const todos = n - Math.round(n / 50) - items.length;
  const maxRelations = Math.round(n * 0.8);
  for (let i = 0; i < todos; i++) {
    const t = make("todo", { status: pick(["todo", "todo", "done", "cancelled"]), priority: "none", description: `${pick(WORDS)} ${pick(WORDS)}` });
    if (relations.length < maxRelations) link(projects[relations.length % projects.length], t);
  }
  while (items.length < n) make("routine", { trigger: { type: "schedule_based", rrule: "FREQ=DAILY" }, instance_defaults: {}, paused: false });
  const tags: Tag[] = Array.from({ length: 200 }, (_, i) => ({ id: `t-${i}`, name: `tag ${i}`, color: null, created_at: at(i), updated_at: at(i) }));
  const item_tags: ItemTag[] = items.slice(0, Math.round(n / 5)).map((it, i) => ({ item_id: it.id, tag_id: tags[i % 200].id }));
  return { items, relations, tags, item_tags, chats: [], chat_messages: [] };
}
