import { describe, expect, it } from "vitest";
import { compareCompleted, listMembers, parentIndex, type ListName } from "../../src/store/lists";
import type { Item, Relation } from "../../src/store/types";
import { itemRow } from "./helpers";

const TODAY = "2024-03-10";

const row = itemRow;

function edge(from: string, to: string, id = from + ">" + to): Relation {
  return { id, from_id: from, to_id: to, rel_type: "parent", created_at: "", updated_at: "" };
}

const dated = (date: string) => ({ kind: "dated", date });
const block = (start: string, end: string) => ({ kind: "scheduled", start, end });

// One small workspace that exercises every list rule.
const items: Item[] = [
  row("inbox-plain", "todo", { status: "todo" }),
  row("inbox-no-status", "todo", {}),
  row("inbox-floating", "todo", { status: "todo", schedule: { kind: "floating" } }),
  row("inbox-under-goal-parent", "todo", { status: "todo" }),
  row("under-project", "todo", { status: "todo" }),
  row("anytime-todo", "todo", { status: "todo", bucket: "anytime" }),
  row("anytime-with-due", "todo", { status: "todo", bucket: "anytime", due_date: "2024-03-09" }),
  row("done-unscheduled", "todo", { status: "done", completed_at: "2024-03-05T10:00:00.000Z" }),
  row("today-dated", "todo", { status: "todo", schedule: dated(TODAY) }),
  row("today-overdue-block", "todo", { status: "todo", schedule: block("2024-03-08T22:00:00", "2024-03-09T01:00:00") }),
  row("today-done", "todo", { status: "done", schedule: dated(TODAY) }, { updated_at: "2024-03-10T08:00:00.000Z" }),
  row("upcoming-dated", "todo", { status: "todo", schedule: dated("2024-03-11") }),
  row("upcoming-due", "todo", { status: "todo", due_date: "2024-03-20" }),
  row("due-today-unscheduled", "todo", { status: "todo", due_date: TODAY }),
  row("scheduled-past-due-future", "todo", { status: "todo", schedule: dated("2024-03-01"), due_date: "2024-04-01" }),
  row("cancelled-todo", "todo", { status: "cancelled", schedule: dated(TODAY) }),
  row("deleted-todo", "todo", { status: "todo" }, { deleted: true }),
  row("deleted-child-todo", "todo", { status: "todo" }, { deleted: true }),
  row("goal-open", "goal", { status: "active" }),
  row("goal-achieved", "goal", { status: "achieved" }, { updated_at: "2024-03-07T00:00:00.000Z" }),
  row("goal-abandoned", "goal", { status: "abandoned" }),
  row("project-plain", "project", { status: "in_progress" }),
  row("project-dated", "project", { status: "not_started", end_date: "2024-06-01" }),
  row("project-done", "project", { status: "done", completed_at: "2024-03-08T00:00:00.000Z" }),
  row("project-under-abandoned", "project", { status: "cancelled" }),
  row("project-deleted-under-open-goal", "project", { status: "in_progress" }, { deleted: true }),
  row("routine", "routine", { trigger: { type: "schedule_based", rrule: "FREQ=DAILY" } }),
  row("routine-deleted", "routine", {}, { deleted: true }),
];

const relations: Relation[] = [
  edge("goal-open", "inbox-under-goal-parent"),
  edge("project-plain", "under-project"),
  // A duplicated edge is allowed and must not change membership.
  edge("project-plain", "under-project", "dup"),
  edge("project-plain", "deleted-child-todo"),
  edge("goal-abandoned", "project-under-abandoned"),
  edge("goal-open", "project-deleted-under-open-goal"),
  edge("missing-parent", "deleted-todo"),
];

describe("derived lists", () => {
  it.each<[ListName, string[]]>([
    ["inbox", ["inbox-plain", "inbox-no-status", "inbox-floating", "inbox-under-goal-parent", "due-today-unscheduled", "upcoming-due"]],
    ["today", ["today-dated", "today-overdue-block", "scheduled-past-due-future"]],
    ["upcoming", ["upcoming-dated", "upcoming-due"]],
    ["anytime", ["anytime-todo", "project-plain"]],
    ["completed", ["today-done", "project-done", "goal-achieved", "done-unscheduled"]],
    ["archive", ["cancelled-todo", "deleted-todo", "goal-abandoned", "project-deleted-under-open-goal", "routine-deleted"]],
  ])("%s", (list, expected) => {
    const members = listMembers(list, items, relations, TODAY).map((i) => i.id);
    if (list === "completed") expect(members).toEqual(expected);
    else expect(members.sort()).toEqual([...expected].sort());
  });

  it("lists a child twice when its parent edge is duplicated", () => {
    const children = relations.filter((r) => r.from_id === "project-plain").map((r) => r.to_id);
    expect(children.filter((id) => id === "under-project")).toHaveLength(2);
    expect(parentIndex(items, relations)("under-project").map((p) => p.id)).toEqual(["project-plain", "project-plain"]);
  });

  it("keeps an archived project out of the archive only while its parent is archived", () => {
    const parentsOf = parentIndex(items, relations);
    const reopened = items.map((i) => (i.id === "goal-abandoned" ? row(i.id, "goal", { status: "active" }) : i));
    const archive = (rows: Item[]) => listMembers("archive", rows, relations, TODAY).map((i) => i.id);
    expect(archive(items)).not.toContain("project-under-abandoned");
    expect(archive(reopened)).toContain("project-under-abandoned");
    expect(parentsOf("project-under-abandoned")).toHaveLength(1);
  });

  it("survives a cycle of parent edges", () => {
    const a = row("a", "project", { status: "cancelled" });
    const b = row("b", "project", { status: "cancelled" });
    // Such edges are illegal and swept away; until then the answer only has to come back.
    expect(() => listMembers("archive", [a, b], [edge("a", "b"), edge("b", "a")], TODAY)).not.toThrow();
  });

  it.each([
    ["later completion first", { completed_at: "2024-03-02T00:00:00.000Z" }, { completed_at: "2024-03-01T00:00:00.000Z" }, -1],
    ["updated_at stands in for a missing moment", { completed_at: "bad" }, { completed_at: "2024-03-01T00:00:00.000Z" }, -1],
    ["ties go to the later change", { completed_at: "2024-03-01T00:00:00.000Z" }, { completed_at: "2024-03-01T00:00:00.000Z" }, -1],
  ])("completed order: %s", (_name, a, b, sign) => {
    const first = row("a", "todo", { status: "done", ...a }, { updated_at: "2024-03-05T00:00:00.000Z" });
    const second = row("b", "todo", { status: "done", ...b }, { updated_at: "2024-03-04T00:00:00.000Z" });
    expect(Math.sign(compareCompleted(first, second))).toBe(sign);
    expect(Math.sign(compareCompleted(second, first))).toBe(-sign);
  });
});
