import { beforeEach, describe, expect, it, vi } from "vitest";
import { createCommandRunner, type CommandRunner } from "../../src/store/commands";
import { archiveItem } from "../../src/store/itemOps";
import type { LocalStore } from "../../src/store/localStore";
import { UndoStore, type UndoAction } from "../../src/store/undo";
import type { Item } from "../../src/store/types";
import { dropOnDay, dropOnRow, dropOnSidebar, type DropDeps } from "../../src/views/drag/drops";
import { makeStore } from "../store/helpers";

const TODAY = "2024-03-28";

interface Harness {
  store: LocalStore;
  runner: CommandRunner;
  deps: DropDeps;
  undo: UndoStore;
  notices: string[];
  events: { name: string; detail: unknown }[];
  cleared: number;
  reschedule: string[][];
}

async function harness(): Promise<Harness> {
  const { store } = await makeStore();
  const runner = createCommandRunner(store);
  const undo = new UndoStore(runner.undoClient);
  const h: Harness = { store, runner, undo, notices: [], events: [], cleared: 0, reschedule: [], deps: undefined as unknown as DropDeps };
  h.deps = {
    store: runner.commandClient,
    runBatch: runner.runBatch,
    pushUndo: (a: UndoAction) => undo.push(a),
    notice: (t) => h.notices.push(t),
    dispatch: (name, detail) => h.events.push({ name, detail }),
    today: () => TODAY,
    clearSelection: () => (h.cleared += 1),
    openReschedule: (ids) => h.reschedule.push(ids),
  };
  return h;
}

const props = (item: Item) => JSON.parse(item.properties) as Record<string, unknown>;

describe("drops on sidebar entries", () => {
  let h: Harness;
  beforeEach(async () => {
    h = await harness();
  });

  it("reopens a done to-do dropped on Today, unbuckets and schedules it today, and undoes in one step", async () => {
    const t = h.store.createItem("todo", "Pay rent", JSON.stringify({ status: "done", completed_at: "2024-03-01T10:00:00.000Z", bucket: "anytime" }));
    await dropOnSidebar(h.deps, "today", [t.id]);
    const after = props(h.store.getItem(t.id));
    expect(after.status).toBe("todo");
    expect(after.bucket).toBeUndefined();
    expect(after.completed_at).toBeUndefined();
    expect(after.schedule).toEqual({ kind: "dated", date: TODAY });
    expect(h.notices).toEqual(["1 item moved to Today"]);
    expect(h.cleared).toBe(1);
    expect(h.events.map((e) => e.name)).toEqual(["norla:refresh"]);

    expect(h.undo.stack).toHaveLength(1);
    await h.undo.undo();
    expect(props(h.store.getItem(t.id))).toMatchObject({ status: "done", bucket: "anytime" });
  });

  it("restores an archived project dropped on Projects with its archived descendants", async () => {
    const p = h.store.createItem("project", "Garden", JSON.stringify({ status: "not_started" }));
    const a = h.store.createItem("todo", "Seeds", JSON.stringify({ status: "todo" }));
    h.store.createRelation(p.id, a.id, "parent");
    await archiveItem(h.store, p.id);
    expect(h.store.getItem(a.id).deleted).toBe(true);

    await dropOnSidebar(h.deps, "projects", [p.id]);
    expect(h.store.getItem(p.id).deleted).toBe(false);
    expect(h.store.getItem(a.id).deleted).toBe(false);
    expect(h.notices).toEqual(["1 project moved to Projects"]);

    await h.undo.undo();
    expect(h.store.getItem(p.id).deleted).toBe(true);
    expect(h.store.getItem(a.id).deleted).toBe(true);
  });

  it.each([
    { target: "archive", expected: "abandoned", notice: "1 item archived" },
    { target: "completed", expected: "achieved", notice: "1 item marked done" },
  ] as const)("sets a goal dropped on $target $expected", async ({ target, expected, notice }) => {
    const g = h.store.createItem("goal", "Run a marathon", JSON.stringify({ status: "active" }));
    await dropOnSidebar(h.deps, target, [g.id]);
    expect(props(h.store.getItem(g.id)).status).toBe(expected);
    expect(h.notices).toEqual([notice]);
    expect(h.events).toContainEqual({ name: "norla:status-change", detail: { itemId: g.id, status: expected } });
    await h.undo.undo();
    expect(props(h.store.getItem(g.id)).status).toBe("active");
  });

  it("leaves a routine dropped on Completed alone and archives one dropped on Archive", async () => {
    const r = h.store.createItem("routine", "Water plants", JSON.stringify({ trigger: { type: "schedule_based", rrule: "FREQ=DAILY" }, instance_defaults: {} }));
    const before = h.store.getItem(r.id);
    await dropOnSidebar(h.deps, "completed", [r.id]);
    expect(h.store.getItem(r.id)).toEqual(before);
    expect(h.notices).toEqual([]);
    expect(h.undo.stack).toHaveLength(0);

    await dropOnSidebar(h.deps, "archive", [r.id]);
    expect(h.store.getItem(r.id).deleted).toBe(true);
    expect(h.notices).toEqual(["1 item archived"]);
    await h.undo.undo();
    expect(h.store.getItem(r.id).deleted).toBe(false);
  });

  it("asks before closing a project and marks the to-dos beside it done, as one undo batch", async () => {
    const p = h.store.createItem("project", "Trip", JSON.stringify({ status: "in_progress" }));
    const a = h.store.createItem("todo", "Tickets", JSON.stringify({ status: "todo" }));
    const b = h.store.createItem("todo", "Hotel", JSON.stringify({ status: "cancelled" }));
    await dropOnSidebar(h.deps, "completed", [p.id, a.id, b.id]);
    expect(h.events).toContainEqual({ name: "norla:project-status-confirm", detail: { projectId: p.id, targetStatus: "done" } });
    expect(props(h.store.getItem(p.id)).status).toBe("in_progress");
    expect(props(h.store.getItem(a.id)).status).toBe("done");
    expect(props(h.store.getItem(b.id)).status).toBe("done");
    expect(h.notices).toEqual(["3 items marked done"]);
    expect(h.undo.stack).toHaveLength(1);
    expect(h.undo.stack[0].type).toBe("batch");
    await h.undo.undo();
    expect(props(h.store.getItem(a.id)).status).toBe("todo");
    expect(props(h.store.getItem(b.id)).status).toBe("cancelled");
  });

  it.each([
    { target: "inbox", expected: { status: "todo" }, notice: "2 items moved to Inbox" },
    { target: "anytime", expected: { status: "todo", bucket: "anytime" }, notice: "2 items moved to Anytime" },
  ] as const)("counts every dragged row on $target and changes only the to-dos", async ({ target, expected, notice }) => {
    const t = h.store.createItem("todo", "Call", JSON.stringify({ status: "cancelled", due_date: "2024-04-01", schedule: { kind: "dated", date: "2024-04-02" } }));
    const g = h.store.createItem("goal", "Health", JSON.stringify({ status: "active" }));
    const goalBefore = h.store.getItem(g.id);
    await dropOnSidebar(h.deps, target, [t.id, g.id]);
    const after = props(h.store.getItem(t.id));
    expect(after).toMatchObject(expected);
    expect([after.schedule, after.due_date, target === "inbox" ? after.bucket : undefined]).toEqual([undefined, undefined, undefined]);
    expect(h.store.getItem(g.id)).toEqual(goalBefore);
    expect(h.notices).toEqual([notice]);
  });

  it("opens the reschedule picker for Upcoming without clearing the selection or announcing", async () => {
    const t = h.store.createItem("todo", "Dentist", JSON.stringify({ status: "done" }));
    await dropOnSidebar(h.deps, "upcoming", [t.id]);
    expect(props(h.store.getItem(t.id)).status).toBe("todo");
    expect(h.reschedule).toEqual([[t.id]]);
    expect(h.cleared).toBe(0);
    expect(h.notices).toEqual([]);
    expect(h.events).toEqual([]);
  });

  it("skips an item that cannot be read and logs a failed write, the others proceed", async () => {
    const ok = h.store.createItem("todo", "Fine", JSON.stringify({ status: "todo" }));
    const bad = h.store.createItem("todo", "Broken", JSON.stringify({ status: "todo", bucket: "anytime" }));
    const update = h.deps.store.updateItem;
    h.deps.store = { ...h.deps.store, updateItem: (id: string, title?: string | null, p?: string | null) => (id === bad.id ? Promise.reject(new Error("disk full")) : update(id, title, p)) } as typeof h.deps.store;
    const log = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await dropOnSidebar(h.deps, "inbox", ["missing", bad.id, ok.id]);
    expect(log).toHaveBeenCalledWith("[norla] move to Inbox failed:", expect.any(Error));
    log.mockRestore();
    warn.mockRestore();
    expect(props(h.store.getItem(bad.id)).bucket).toBe("anytime");
    expect(h.notices).toEqual(["3 items moved to Inbox"]);
  });

  it("changes nothing when nothing is dragged", async () => {
    await dropOnSidebar(h.deps, "archive", []);
    await dropOnSidebar(h.deps, "today", []);
    expect(h.notices).toEqual([]);
    expect(h.events).toEqual([]);
    expect(h.undo.stack).toHaveLength(0);
  });
});

describe("drops on days and rows", () => {
  let h: Harness;
  beforeEach(async () => {
    h = await harness();
  });

  it("puts two to-dos dropped on a day footer at 10,000,999 and 10,001,999 on that day", async () => {
    const a = h.store.createItem("todo", "A", JSON.stringify({ status: "todo" }));
    const b = h.store.createItem("todo", "B", JSON.stringify({ status: "todo", schedule: { kind: "scheduled", start: "2024-03-28T08:00:00", end: "2024-03-28T09:00:00" } }));
    h.store.reorderItems([[a.id, 5000]]);
    await dropOnDay(h.deps, "2024-04-02", [a.id, b.id], "footer");
    expect([h.store.getItem(a.id).sort_order, h.store.getItem(b.id).sort_order]).toEqual([10_000_999, 10_001_999]);
    expect(props(h.store.getItem(a.id)).schedule).toEqual({ kind: "dated", date: "2024-04-02" });
    expect(props(h.store.getItem(b.id)).schedule).toEqual({ kind: "scheduled", start: "2024-04-02T08:00:00", end: "2024-04-02T09:00:00" });
    expect(h.cleared).toBe(1);

    await h.undo.undo();
    expect(h.store.getItem(a.id).sort_order).toBe(5000);
    expect(h.store.getItem(b.id).sort_order).toBeNull();
    expect(props(h.store.getItem(a.id)).schedule).toBeUndefined();
  });

  it("puts a header drop at 0 and skips other types' schedules", async () => {
    const p = h.store.createItem("project", "P", JSON.stringify({ status: "not_started" }));
    await dropOnDay(h.deps, "2024-04-02", [p.id, "gone"], "header");
    expect(h.store.getItem(p.id).sort_order).toBe(0);
    expect(props(h.store.getItem(p.id)).schedule).toBeUndefined();
  });

  it("shows the new order at once, writes it, and undoes it in one step", async () => {
    const rows = ["a", "b", "c", "d", "e"].map((t, i) => {
      const item = h.store.createItem("todo", t, JSON.stringify({ status: "todo" }));
      h.store.reorderItems([[item.id, (i + 1) * 7]]);
      return h.store.getItem(item.id);
    });
    const [a, b, c, d, e] = rows;
    expect(await dropOnRow(h.deps, rows, [b.id, d.id, e.id], a.id, false)).toBe(true);
    expect(h.events[0].name).toBe("norla:optimistic-reorder");
    expect((h.events[0].detail as Item[]).map((r) => [r.title, r.sort_order])).toEqual([
      ["b", 1000],
      ["d", 2000],
      ["e", 3000],
      ["a", 4000],
      ["c", 5000],
    ]);
    expect(h.events.at(-1)?.name).toBe("norla:refresh");
    expect([a, b, c, d, e].map((r) => h.store.getItem(r.id).sort_order)).toEqual([4000, 1000, 5000, 2000, 3000]);
    expect(h.undo.stack).toHaveLength(1);
    await h.undo.undo();
    expect([a, b, c, d, e].map((r) => h.store.getItem(r.id).sort_order)).toEqual([7, 14, 21, 28, 35]);
    await h.undo.redo();
    expect(h.store.getItem(b.id).sort_order).toBe(1000);
  });

  it("does nothing for a drop that changes nothing", async () => {
    const a = h.store.createItem("todo", "A", JSON.stringify({ status: "todo" }));
    expect(await dropOnRow(h.deps, [a], [a.id], a.id, false)).toBe(false);
    expect(h.events).toEqual([]);
    expect(h.undo.stack).toHaveLength(0);
  });
});
