import { describe, expect, it } from "vitest";
import {
  anytimeGroups,
  anytimeRows,
  archiveGroups,
  archiveLabel,
  archiveRows,
  completedGroups,
  completedRows,
  inboxRows,
  projectProgress,
  sidebarCounts,
  todayProjectGroups,
  todayRows,
  upcomingGroups,
  upcomingRows,
  type PlanData,
} from "../../src/views/lists/pageRows";
import { parentIndex } from "../../src/store/lists";
import type { Item, Relation } from "../../src/store/types";
import { itemRow } from "../store/helpers";

const todo = (id: string, props: Record<string, unknown> = {}, extra: Partial<Item> = {}) => itemRow(id, "todo", { status: "todo", priority: "none", ...props }, extra);
const dated = (day: string) => ({ schedule: { kind: "dated", date: day } });
const rel = (from: string, to: string): Relation => ({ id: from + ">" + to, from_id: from, to_id: to, rel_type: "parent", created_at: "", updated_at: "" });
const plan = (items: Item[], relations: Relation[] = []): PlanData => ({ items, relations });
const shape = (groups: ReturnType<typeof upcomingGroups>) => groups.map((g) => [g.label, g.sublabel ?? null, g.rows.map((r) => r.id)]);

describe("Upcoming groups", () => {
  it("on 28 March: seven day groups, the rest of March, then April and May", () => {
    const rows = upcomingRows(
      plan([todo("due-2apr", { due_date: "2024-04-02" }), todo("on-31mar", dated("2024-03-31")), todo("on-5apr", dated("2024-04-05")), todo("on-20apr", dated("2024-04-20"))]),
      "2024-03-28",
    );
    expect(shape(upcomingGroups(rows, "2024-03-28"))).toEqual([
      ["29", "Tomorrow", []],
      ["30", "Saturday", []],
      ["31", "Sunday", ["on-31mar"]],
      ["1", "Monday", []],
      ["2", "Tuesday", ["due-2apr"]],
      ["3", "Wednesday", []],
      ["4", "Thursday", []],
      ["April", null, ["on-5apr", "on-20apr"]],
      ["May", null, []],
    ]);
  });

  it("on 20 March a to-do due on 2 April is under April, not a day", () => {
    const rows = upcomingRows(plan([todo("due-2apr", { due_date: "2024-04-02" }), todo("late-mar", dated("2024-03-30"))]), "2024-03-20");
    const groups = upcomingGroups(rows, "2024-03-20");
    expect(groups.slice(7).map((g) => [g.label, g.sublabel ?? null, g.rows.map((r) => r.id), g.dropDay])).toEqual([
      ["March", "28\u201331", ["late-mar"], "2024-03-28"],
      ["April", null, ["due-2apr"], "2024-04-01"],
      ["May", null, [], "2024-05-01"],
    ]);
  });

  it("an empty Upcoming still shows seven days and the two following months", () => {
    const groups = upcomingGroups([], "2024-06-10");
    expect(groups.map((g) => g.label)).toEqual(["11", "12", "13", "14", "15", "16", "17", "July", "August"]);
    expect(groups.map((g) => g.dateBadge)).toEqual([false, false, false, false, false, false, false, true, true]);
  });

  it("across the year boundary: months carry the year, then the next year's group and Future", () => {
    const rows = upcomingRows(
      plan([todo("jan", dated("2025-01-15")), todo("mar25", dated("2025-03-01")), todo("far", dated("2027-05-01")), todo("dec", dated("2024-12-30"))]),
      "2024-12-01",
    );
    expect(shape(upcomingGroups(rows, "2024-12-01")).slice(7)).toEqual([
      ["December", "9\u201331", ["dec"]],
      ["January", "2025", ["jan"]],
      ["February", "2025", []],
      ["2025", null, ["mar25"]],
      ["Future", null, ["far"]],
    ]);
  });

  it("later months of this year get groups only when they have rows", () => {
    const rows = upcomingRows(plan([todo("sep", dated("2024-09-09")), todo("nov", { due_date: "2024-11-11" })]), "2024-02-10");
    expect(upcomingGroups(rows, "2024-02-10").slice(7).map((g) => g.label)).toEqual(["March", "April", "September", "November"]);
  });

  it("orders by day, then position with none last", () => {
    const rows = upcomingRows(
      plan([todo("b", dated("2024-03-30"), { sort_order: 5 }), todo("none", dated("2024-03-30")), todo("a", dated("2024-03-30"), { sort_order: 1 }), todo("first", dated("2024-03-29"), { sort_order: 99 })]),
      "2024-03-28",
    );
    expect(rows.map((r) => r.id)).toEqual(["first", "a", "b", "none"]);
  });
});

describe("Today", () => {
  it("orders open, done, cancelled, then others; then by position", () => {
    const items = [
      todo("done", { status: "done", ...dated("2024-03-28") }, { sort_order: 1 }),
      todo("open2", dated("2024-03-27"), { sort_order: 20 }),
      todo("nostatus", { status: undefined, ...dated("2024-03-28") }, { sort_order: 30 }),
      todo("open1", dated("2024-03-28"), { sort_order: 10 }),
      todo("tomorrow", dated("2024-03-29")),
    ];
    // Only open ones are on the Today list; the order rule itself is checked on all.
    expect(todayRows(plan(items), "2024-03-28").map((r) => r.id)).toEqual(["open1", "open2", "nostatus"]);
  });

  it("project mode: loose rows first, then one group per first project parent", () => {
    const p = itemRow("p", "project", { status: "in_progress" }, { title: "Kitchen" });
    const g = itemRow("g", "goal", { status: "active" });
    const items = [p, g, todo("a", dated("2024-03-28")), todo("b", dated("2024-03-28")), todo("c", dated("2024-03-28"))];
    const relations = [rel("p", "a"), rel("g", "c")];
    const groups = todayProjectGroups(todayRows(plan(items, relations), "2024-03-28"), parentIndex(items, relations));
    expect(groups.map((gr) => [gr.label, gr.rows.map((r) => r.id)])).toEqual([
      ["No project", ["b", "c"]],
      ["Kitchen", ["a"]],
    ]);
  });
});

describe("Inbox and Anytime", () => {
  it("the Inbox leaves out scheduled, anytime, finished and project children, archived parents included", () => {
    const archivedProject = itemRow("ap", "project", {}, { deleted: true });
    const items = [
      todo("loose"),
      todo("floating", { schedule: { kind: "floating" } }),
      todo("scheduled", dated("2024-03-28")),
      todo("anytime", { bucket: "anytime" }),
      todo("done", { status: "done" }),
      todo("under-archived", {}),
      archivedProject,
    ];
    expect(inboxRows(plan(items, [rel("ap", "under-archived")])).map((r) => r.id)).toEqual(["loose", "floating"]);
  });

  it("groups to-dos under their project with progress; loose to-dos and empty projects come first", () => {
    const kit = itemRow("kit", "project", { status: "in_progress" }, { title: "Kit" });
    const empty = itemRow("empty", "project", { status: "not_started" }, { title: "Empty" });
    const items = [
      kit,
      empty,
      todo("t1", { bucket: "anytime" }),
      todo("t2", { bucket: "anytime" }),
      todo("t3", { status: "done" }),
      todo("t4", { status: "cancelled" }, { deleted: true }),
    ];
    const relations = [rel("kit", "t1"), rel("kit", "t3"), rel("kit", "t4")];
    const data = plan(items, relations);
    const groups = anytimeGroups(anytimeRows(data), data);
    expect(groups.map((g) => [g.label, g.rows.map((r) => r.id), g.progress ?? null])).toEqual([
      ["", ["t2", "empty"], null],
      ["Kit", ["t1"], { total: 2, done: 1 }],
    ]);
  });

  it.each([
    { name: "live project counts live to-dos", deleted: false, expected: { total: 3, done: 2 } },
    { name: "archived project counts archived to-dos too", deleted: true, expected: { total: 4, done: 3 } },
  ])("progress: $name", ({ deleted, expected }) => {
    const project = itemRow("p", "project", {}, { deleted });
    const children = [todo("a", { status: "done" }), todo("b", { status: "cancelled" }), todo("c"), todo("d", { status: "done" }, { deleted: true }), itemRow("x", "goal", {})];
    expect(projectProgress(project, children)).toEqual(expected);
  });
});

describe("Completed", () => {
  it("groups Today, Yesterday, then months with the year when not this one", () => {
    const at = (day: string) => new Date(`${day}T15:00:00`).toISOString();
    const items = [
      todo("today", { status: "done", completed_at: at("2024-03-28") }),
      todo("yesterday", { status: "done", completed_at: at("2024-03-27") }),
      todo("march", { status: "done", completed_at: at("2024-03-02") }),
      todo("lastyear", { status: "done", completed_at: at("2023-11-20") }),
      itemRow("goal", "goal", { status: "achieved", completed_at: at("2024-02-10") }),
      todo("open"),
    ];
    const groups = completedGroups(completedRows(plan(items)), "2024-03-28");
    expect(groups.map((g) => [g.label, g.sublabel ?? null, g.dateBadge, g.rows.map((r) => r.id)])).toEqual([
      ["Today", null, false, ["today"]],
      ["Yesterday", null, false, ["yesterday"]],
      ["March", null, true, ["march"]],
      ["February", null, true, ["goal"]],
      ["November", "2023", true, ["lastyear"]],
    ]);
  });
});

describe("Archive", () => {
  it("lists an archived project once, standing for its archived to-dos; newest first", () => {
    const items = [
      itemRow("p", "project", {}, { deleted: true, deleted_at: "2024-03-20T10:00:00.000Z" }),
      todo("child", {}, { deleted: true, deleted_at: "2024-03-20T10:00:00.000Z" }),
      todo("lone", {}, { deleted: true, deleted_at: "2024-03-25T10:00:00.000Z" }),
      todo("cancelled", { status: "cancelled" }, { updated_at: "2024-03-26T10:00:00.000Z" }),
    ];
    expect(archiveRows(plan(items, [rel("p", "child")])).map((r) => r.id)).toEqual(["cancelled", "lone", "p"]);
  });

  // 28 March 2024 is a Thursday (weekday 4).
  it.each([
    { moment: "2024-03-28T09:00:00", expected: "Today" },
    { moment: "2024-03-29T09:00:00", expected: "Today" },
    { moment: "2024-03-27T09:00:00", expected: "Yesterday" },
    { moment: "2024-03-25T09:00:00", expected: "Monday" },
    { moment: "2024-03-24T09:00:00", expected: "Sunday" },
    { moment: "2024-03-23T09:00:00", expected: "March 23" },
    { moment: "2023-12-31T09:00:00", expected: "December 31, 2023" },
    { moment: null, expected: "Undated" },
    { moment: "not a date", expected: "Undated" },
  ])("$moment is labelled $expected", ({ moment, expected }) => {
    const iso = moment && moment !== "not a date" ? new Date(moment).toISOString() : moment;
    expect(archiveLabel(iso, "2024-03-28")).toBe(expected);
  });

  it("groups rows by their label in order", () => {
    const rows = [todo("a", {}, { deleted: true, deleted_at: new Date("2024-03-28T08:00:00").toISOString() }), todo("b", {}, { deleted: true, deleted_at: null })];
    expect(archiveGroups(rows, "2024-03-28").map((g) => [g.label, g.rows.length])).toEqual([
      ["Today", 1],
      ["Undated", 1],
    ]);
  });
});

describe("sidebar counts", () => {
  it("counts the lists and Today's due to-dos", () => {
    const items = [
      todo("inbox"),
      todo("today-due", { ...dated("2024-03-28"), due_date: "2024-03-28" }),
      todo("overdue-day", { ...dated("2024-03-20"), due_date: "2024-03-30" }),
      todo("later", dated("2024-04-01")),
      todo("due-later", { due_date: "2024-04-02" }),
      todo("anytime", { bucket: "anytime" }),
      itemRow("proj", "project", { status: "not_started" }),
      todo("archived", dated("2024-03-28"), { deleted: true }),
    ];
    expect(sidebarCounts(plan(items), "2024-03-28")).toEqual({ inbox: 2, today: 2, todayDue: 1, upcoming: 2, anytime: 2 });
  });
});
