import { describe, expect, it } from "vitest";
import { mapThingsLibrary, THINGS_ID_NAMESPACE, thingsDay, thingsMoment, thingsStatus } from "../../src/imports/thingsMapping";
import type { ThingsLibrary, ThingsTask } from "../../src/imports/thingsMapping";
import { uuidV5 } from "../../src/imports/uuidV5";

const NOW = "2026-03-15T12:00:00.000Z";
const OPTIONS = { timeZone: "UTC", now: NOW, today: "2026-03-15" };

function library(parts: Partial<ThingsLibrary>): ThingsLibrary {
  return { areas: [], tags: [], projects: [], todos: [], somedayIds: [], inboxIds: [], ...parts };
}

const id = (kind: string, thingsId: string) => uuidV5(THINGS_ID_NAMESPACE, `${kind}:${thingsId}`);
const props = (item: { properties: string }) => JSON.parse(item.properties) as Record<string, unknown>;

describe("uuidV5", () => {
  it.each([
    ["item:abc", "1ab527b7-79f6-57c1-8066-922895931971"],
    ["tag:abc", "912aee95-9961-5a82-b50f-06f5aafef98c"],
    ["area:abc", "fb2fa0ec-0b62-5c3c-a196-3ae2453a0def"],
    ["rel:abc", "337c9046-3fa0-5614-81c6-718f8955cc22"],
  ])("derives %s as %s", (name, expected) => {
    expect(uuidV5(THINGS_ID_NAMESPACE, name)).toBe(expected);
  });

  it("matches the RFC's DNS example and accepts a namespace without hyphens", () => {
    expect(uuidV5("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "www.example.com")).toBe("2ed6657d-e927-568b-95e1-2665a8aea6a2");
    expect(uuidV5("6ba7b8109dad11d180b400c04fd430c8", "www.example.com")).toBe("2ed6657d-e927-568b-95e1-2665a8aea6a2");
  });

  it("hashes names as UTF-8, also past one SHA-1 block", () => {
    expect(uuidV5(THINGS_ID_NAMESPACE, "item:é")).not.toBe(uuidV5(THINGS_ID_NAMESPACE, "item:e"));
    expect(uuidV5(THINGS_ID_NAMESPACE, "x".repeat(200))).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });

  it.each(["", "not-a-uuid", "7d3c1a9e-5b24-4f80-9c16-2e8a4b6d0f3"])("refuses the namespace %j", (ns) => {
    expect(() => uuidV5(ns, "x")).toThrow("invalid uuid: " + ns);
  });
});

describe("Things words and dates", () => {
  it.each([
    [{}, "open"],
    [{ status: "OPEN" }, "open"],
    [{ status: "Completed" }, "completed"],
    [{ status: "complete" }, "completed"],
    [{ status: "canceled" }, "canceled"],
    [{ status: "Cancelled" }, "canceled"],
    [{ status: "open", cancellationDate: "2024-01-01" }, "canceled"],
    [{ status: "open", completionDate: "2024-01-01" }, "canceled"],
    [{ status: "completed", completionDate: "2024-01-01" }, "completed"],
  ] as [Partial<ThingsTask>, string][])("reads %j as %s", (task, expected) => {
    expect(thingsStatus(task)).toBe(expected);
  });

  it("gives the day of a moment in the asked zone", () => {
    expect(thingsDay("2024-03-10T23:30:00Z", "America/New_York")).toBe("2024-03-10");
    expect(thingsDay("2024-03-10T23:30:00Z", "Asia/Tokyo")).toBe("2024-03-11");
    expect(thingsDay("garbage", "UTC")).toBeNull();
    expect(thingsDay(undefined, "UTC")).toBeNull();
  });

  it("falls back for a missing or unreadable moment", () => {
    expect(thingsMoment("2024-03-10T23:30:00+01:00", NOW)).toBe("2024-03-10T22:30:00.000Z");
    expect(thingsMoment("", NOW)).toBe(NOW);
    expect(thingsMoment("never", NOW)).toBe(NOW);
  });
});

describe("mapThingsLibrary", () => {
  it("maps a project with its to-dos, tags, area and positions", () => {
    const out = mapThingsLibrary(
      library({
        areas: [{ id: "A", name: "Work" }],
        tags: [{ id: "T1", name: "urgent" }],
        projects: [
          {
            id: "P",
            name: "  Launch  ",
            status: "open",
            notes: "  ship it ",
            when: "2026-03-20T00:00:00Z",
            deadline: "2026-04-01T00:00:00Z",
            area: { id: "A", name: "Work" },
            tagNames: "urgent, unknown",
            creationDate: "2026-01-01T00:00:00Z",
            childTasks: [
              { id: "t2", name: "second", status: "open" },
              { id: "t1", name: "first", status: "open" },
              { id: "hidden", name: "only in the project", status: "completed" },
            ],
          },
        ],
        todos: [
          { id: "t1", name: "first", status: "open", project: { id: "P", name: "Launch" }, tagNames: "urgent,urgent", creationDate: "2026-02-01T00:00:00Z" },
          { id: "t2", name: "", status: "open", project: { id: "P", name: "Launch" } },
          { id: "loose", name: "loose", status: "open" },
        ],
      }),
      OPTIONS,
    );
    const [project, t1, t2, loose, hidden] = out.payload.items;
    expect(out.payload.items.map((i) => [i.id, i.type, i.title, i.sort_order])).toEqual([
      [id("item", "P"), "project", "Launch", 0],
      [id("item", "t1"), "todo", "first", 1],
      [id("item", "t2"), "todo", "Untitled", 0],
      [id("item", "loose"), "todo", "loose", 2],
      [id("item", "hidden"), "todo", "only in the project", 2],
    ]);
    expect(project).toMatchObject({ deleted: false, deleted_at: null, created_by: "user", created_at: "2026-01-01T00:00:00.000Z", updated_at: "2026-01-01T00:00:00.000Z" });
    expect(props(project)).toEqual({ status: "in_progress", things_id: "P", description: "ship it", start_date: "2026-03-20", due_date: "2026-04-01" });
    expect(props(t1)).toEqual({ status: "todo", priority: "none", things_id: "t1", bucket: "anytime" });
    expect(props(hidden)).toMatchObject({ status: "done", completed_at: NOW });
    expect(props(loose).bucket).toBe("anytime");
    expect(t2.created_at).toBe(NOW);

    expect(out.payload.tags.map((t) => [t.id, t.name])).toEqual([
      [id("tag", "T1"), "urgent"],
      [id("area", "A"), "Work"],
    ]);
    expect(out.payload.item_tags).toEqual([
      { item_id: project.id, tag_id: id("tag", "T1") },
      { item_id: project.id, tag_id: id("area", "A") },
      { item_id: t1.id, tag_id: id("tag", "T1") },
      // To-dos without an area of their own take their project's.
      { item_id: t1.id, tag_id: id("area", "A") },
      { item_id: t2.id, tag_id: id("area", "A") },
      { item_id: hidden.id, tag_id: id("area", "A") },
    ]);
    expect(out.payload.relations).toEqual([
      { id: id("rel", "t1"), from_id: project.id, to_id: t1.id, rel_type: "parent", created_at: "2026-02-01T00:00:00.000Z", updated_at: "2026-02-01T00:00:00.000Z" },
      { id: id("rel", "t2"), from_id: project.id, to_id: t2.id, rel_type: "parent", created_at: NOW, updated_at: NOW },
      { id: id("rel", "hidden"), from_id: project.id, to_id: hidden.id, rel_type: "parent", created_at: NOW, updated_at: NOW },
    ]);
    expect(out.payload.chats).toEqual([]);
    expect(out.payload.chat_messages).toEqual([]);
    expect(out.counts).toEqual({ projects: 1, todos: 4, tags: 2 });
  });

  it("moves an open past day to today and keeps a closed one's", () => {
    const out = mapThingsLibrary(
      library({
        todos: [
          { id: "open", status: "open", when: "2026-03-13T00:00:00Z" },
          { id: "done", status: "completed", when: "2026-03-13T00:00:00Z", completionDate: "2026-03-13T10:00:00Z" },
          { id: "future", status: "open", when: "2026-03-20T00:00:00Z" },
        ],
      }),
      OPTIONS,
    );
    expect(out.payload.items.map((i) => props(i).schedule)).toEqual([
      { kind: "dated", date: "2026-03-15" },
      { kind: "dated", date: "2026-03-13" },
      { kind: "dated", date: "2026-03-20" },
    ]);
    expect(props(out.payload.items[1])).toMatchObject({ status: "done", completed_at: "2026-03-13T10:00:00.000Z" });
    expect(out.payload.items.map((i) => props(i).bucket)).toEqual([undefined, undefined, undefined]);
  });

  it("gives Anytime to open unscheduled to-dos except Inbox ones without a project", () => {
    const out = mapThingsLibrary(
      library({
        todos: [
          { id: "inbox", status: "open" },
          { id: "inboxInProject", status: "open", project: { id: "P", name: "" } },
          { id: "someday", status: "open" },
          { id: "closed", status: "canceled" },
        ],
        inboxIds: ["inbox", "inboxInProject"],
        somedayIds: ["someday"],
      }),
      OPTIONS,
    );
    const byThings = Object.fromEntries(out.payload.items.filter((i) => i.type === "todo").map((i) => [props(i).things_id, props(i)]));
    expect(byThings.inbox.bucket).toBeUndefined();
    expect(byThings.inboxInProject.bucket).toBe("anytime");
    expect(byThings.someday.bucket).toBe("anytime");
    expect(byThings.closed).toMatchObject({ status: "cancelled" });
    expect(byThings.closed.bucket).toBeUndefined();
  });

  it("makes a placeholder for a project the list lacks", () => {
    const out = mapThingsLibrary(
      library({
        todos: [
          { id: "a", project: { id: "gone", name: "Old project" } },
          { id: "b", project: { id: "nameless", name: " " } },
        ],
      }),
      OPTIONS,
    );
    const projects = out.payload.items.filter((i) => i.type === "project");
    expect(projects.map((p) => [p.id, p.title, props(p).status])).toEqual([
      [id("item", "gone"), "Old project", "in_progress"],
      [id("item", "nameless"), "Untitled", "in_progress"],
    ]);
  });

  it("trims tag names, links the first of equal names and lets an area reuse a tag of its name", () => {
    const out = mapThingsLibrary(
      library({
        areas: [{ id: "A", name: "Home" }],
        tags: [
          { id: "T1", name: " home " },
          { id: "T2", name: "Home" },
          { id: "T3", name: "home" },
          { id: "T1", name: "duplicate id" },
          { id: "blank", name: "   " },
        ],
        todos: [{ id: "x", tagNames: " home ,,Home", area: { id: "A", name: "Home" } }],
      }),
      OPTIONS,
    );
    expect(out.payload.tags.map((t) => [t.id, t.name])).toEqual([
      [id("tag", "T1"), "home"],
      [id("tag", "T2"), "Home"],
      [id("tag", "T3"), "home"],
    ]);
    expect(out.payload.item_tags.map((l) => l.tag_id)).toEqual([id("tag", "T1"), id("tag", "T2")]);
    expect(out.counts.tags).toBe(3);
  });

  it("drops entries without ids and keeps the first of each id", () => {
    const out = mapThingsLibrary(
      library({
        todos: [{ id: "a", name: "first" }, { id: "a", name: "second" }, { name: "no id" } as ThingsTask, { id: "", name: "empty" }],
        projects: [{ id: "a", name: "a project with a to-do's id" }],
      }),
      OPTIONS,
    );
    expect(out.payload.items.map((i) => [i.type, i.title])).toEqual([["project", "a project with a to-do's id"]]);
  });

  it("reads days in the given time zone", () => {
    const out = mapThingsLibrary(library({ todos: [{ id: "x", status: "open", deadline: "2026-03-20T23:30:00Z" }] }), { ...OPTIONS, timeZone: "Asia/Tokyo" });
    expect(props(out.payload.items[0]).due_date).toBe("2026-03-21");
  });
});
