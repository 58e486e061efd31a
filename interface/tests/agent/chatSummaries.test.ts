// The chat page's words for tool activity, the live reply's handlers and its
// typewriter, and the day groups of the history.

import { describe, expect, it } from "vitest";
import type { MessageSegment, ToolCallRecord, ToolCallStatus } from "../../src/agent/assistant/types";
import { fallbackTitle } from "../../src/agent/chat/ChatPage";
import { LiveReply, revealStep } from "../../src/agent/chat/liveReply";
import {
  deletionRows,
  groupChats,
  groupSummary,
  historyGroup,
  listJoin,
  runSummary,
  toolCallLine,
  toolGroupKey,
} from "../../src/agent/chat/summaries";
import { defaultProperties } from "../../src/store/model";

let n = 0;
const call = (name: string, input: Record<string, unknown> = {}, status: ToolCallStatus = "done"): ToolCallRecord => ({ id: `c${++n}`, name, input, status });
const seg = (c: ToolCallRecord): MessageSegment => ({ type: "tool", call: c });
const text = (content: string): MessageSegment => ({ type: "text", content });

describe("runSummary", () => {
  it.each([
    [[seg(call("create_item", { item_type: "todo" })), seg(call("create_item", { item_type: "todo" })), seg(call("tag_item"))], "Done: created 2 todos and tagged 1 item."],
    [[seg(call("create_item", { item_type: "project" })), seg(call("create_item", { item_type: "todo" })), seg(call("create_item"))], "Done: created 1 project, 1 todo, and 1 item."],
    [
      [
        seg(call("update_item")),
        seg(call("delete_items", { ids: ["a", "b", "c"] })),
        seg(call("delete_items", { _items: [{ id: "a" }] })),
        seg(call("delete_items", {})),
        seg(call("cleanup_invalid_relations")),
        seg(call("get_item", {}, "error")),
        seg(call("delete_item", {}, "denied")),
        seg(call("delete_item", {}, "denied")),
      ],
      "Done: updated 1 item, deleted 5 items, cleaned up invalid relations, 1 action failed, and skipped 2 actions.",
    ],
    [
      [
        seg(call("restore_item")),
        seg(call("complete_task")),
        seg(call("complete_task")),
        seg(call("uncomplete_task")),
        seg(call("schedule_task")),
        seg(call("unschedule_task")),
        seg(call("create_relation")),
        seg(call("remove_parent")),
        seg(call("create_tag")),
        seg(call("untag_item")),
      ],
      "Done: scheduled 1 task, unscheduled 1 task, completed 2 tasks, reopened 1 task, created 1 tag, untagged 1 item, linked 1 item, unlinked 1 item, and restored 1 item.",
    ],
    [[seg(call("create_item", { item_type: "todo" })), text("All done.")], null],
    [[seg(call("create_item", { item_type: "todo" })), text("  ")], "Done: created 1 todo."],
    [[seg(call("list_items")), seg(call("search_items"))], null],
    [[seg(call("create_item", { item_type: "todo" }, "pending"))], null],
    [[], null],
  ])("%#", (segments, expected) => {
    expect(runSummary(segments)).toBe(expected);
  });
});

describe("grouping", () => {
  it("keys consecutive calls of one kind together", () => {
    expect(toolGroupKey(call("create_item", { item_type: "todo" }))).toBe("create:todo");
    expect(toolGroupKey(call("delete_item"))).toBe(toolGroupKey(call("delete_items")));
    const read = call("get_item");
    expect(toolGroupKey(read)).toBe("unique:" + read.id);
  });

  it.each([
    [[...Array(5)].map(() => call("create_item", { item_type: "todo" })), "Created 5 todos"],
    [[call("create_item")], "Created 1 item"],
    [[call("delete_items", { ids: ["a", "b"] }), call("delete_item"), call("delete_items", {})], "Deleted 4 items"],
    [[call("schedule_task"), call("schedule_task")], "Scheduled 2 tasks"],
    [[call("create_tag")], "Created 1 tag"],
    [[call("create_relation"), call("create_relation")], "Linked 2 items"],
    [[call("something_new")], "Did 1 action"],
  ])("%#: %s", (calls, expected) => {
    expect(groupSummary(calls)).toBe(expected);
  });
});

describe("tool call lines", () => {
  it.each([
    [call("create_item", { item_type: "todo", title: "Buy milk" }, "pending"), "Creating todo Buy milk"],
    [call("create_item", { item_type: "todo", title: "Buy milk" }), "Created todo Buy milk"],
    [call("update_item", { title: "New name" }), "Updated New name"],
    [call("update_item", { _title: "Old", title: "New" }), "Updated Old"],
    [call("update_item", {}), "Updated item"],
    [call("delete_items", { ids: ["a"] }), "Deleted 1 item"],
    [call("delete_items", { _items: [{}, {}] }), "Deleted 2 items"],
    [call("delete_items", {}), "Deleted items"],
    [call("delete_item", { _title: "Old plan" }, "denied"), "Skipped deleting Old plan"],
    [call("schedule_task", { _title: "Run", scheduled_start: "2026-04-09" }), "Scheduled Run → 2026-04-09"],
    [call("schedule_task", {}), "Scheduled task"],
    [call("create_relation", { _from_title: "Goal", _to_title: "Project" }), "Linked Goal → Project"],
    [call("remove_parent", { _to_title: "Project" }), "Unlinked Project"],
    [call("remove_parent", {}), "Unlinked items"],
    [call("tag_item", { _title: "Run", tag_name: "health" }), "Tagged Run with health"],
    [call("tag_item", { tag_name: "health" }), "Tagged with health"],
    [call("untag_item", { _title: "Run", tag_name: "health" }), "Untagged Run (removed health)"],
    [call("untag_item", { tag_name: "health" }), "Untagged health"],
    [call("cleanup_invalid_relations", {}, "pending"), "Cleaning up invalid relations"],
    [call("list_items", { item_type: "goal" }), "Read goals"],
    [call("search_items", { query: "milk" }, "pending"), "Searching for milk"],
    [call("list_tasks_by_date_range", { start_date: "2026-01-01", end_date: "2026-01-07" }), "Read tasks 2026-01-01 → 2026-01-07"],
    [call("get_today_tasks"), "Read today's tasks"],
    [call("get_items_by_tag", { tag_name: "home" }), "Found items tagged home"],
    [call("create_tag", { name: "home" }, "awaiting_confirmation"), "Creating tag home"],
    [call("some_new_tool", {}), "Did some new tool"],
    [call("complete_task", { _title: 42 }), "Completed 42"],
  ])("%#: %s", (c, line) => {
    expect(toolCallLine(c)).toBe(line);
  });
});

describe("deletion card rows", () => {
  it("are made from the display keys of the calls", () => {
    const now = "2026-01-01T00:00:00.000Z";
    const rows = deletionRows(
      [
        call("delete_item", { id: "a", _title: "Alpha", _item_type: "project", _properties: '{"status":"done"}' }),
        call("delete_items", { ids: ["b", "c"], _items: [{ id: "b", _title: "Beta", _item_type: "weird" }, { id: "c" }] }),
        call("delete_items", { ids: ["d"] }),
      ],
      now,
    );
    expect(rows.map((r) => [r.id, r.type, r.title, r.properties])).toEqual([
      ["a", "project", "Alpha", '{"status":"done"}'],
      ["b", "todo", "Beta", defaultProperties("todo")],
      ["c", "todo", "item", defaultProperties("todo")],
      ["d", "todo", "item", defaultProperties("todo")],
    ]);
    expect(rows[0]).toMatchObject({ deleted: false, created_by: "agent", created_at: now, updated_at: now });
    expect(deletionRows([call("delete_item", { id: "x" })])[0].title).toBe("Untitled");
  });
});

describe("chat history", () => {
  const at = (day: string) => new Date(`${day}T12:00:00`).toISOString();
  it.each([
    ["2026-03-10", "Today"],
    ["2026-03-12", "Today"],
    ["2026-03-09", "Yesterday"],
    ["2026-03-03", "Last 7 Days"],
    ["2026-03-02", "Last 30 Days"],
    ["2026-02-08", "Last 30 Days"],
    ["2026-02-07", "Older"],
  ])("%s is %s on 2026-03-10", (day, group) => {
    expect(historyGroup(at(day), "2026-03-10")).toBe(group);
  });

  it("puts unreadable dates under Older and leaves empty groups out", () => {
    expect(historyGroup("yesterday-ish", "2026-03-10")).toBe("Older");
    const chats = [{ id: "1", created_at: at("2026-03-10") }, { id: "2", created_at: "bad" }, { id: "3", created_at: at("2026-03-10") }];
    expect(groupChats(chats, "2026-03-10").map((g) => [g.label, g.chats.map((c) => c.id)])).toEqual([
      ["Today", ["1", "3"]],
      ["Older", ["2"]],
    ]);
  });
});

it("lists join with and, the serial comma past two", () => {
  expect([[], ["a"], ["a", "b"], ["a", "b", "c"]].map(listJoin)).toEqual(["", "a", "a and b", "a, b, and c"]);
});

it("a fallback title is the first 40 characters of the message, marked when cut", () => {
  expect(fallbackTitle("short")).toBe("short");
  expect(fallbackTitle("x".repeat(40))).toBe("x".repeat(40));
  expect(fallbackTitle("Plan the whole kitchen renovation for next spring")).toBe("Plan the whole kitchen renovation for ne...");
});

describe("the live reply", () => {
  function live() {
    let wakes = 0;
    const reply = new LiveReply(() => wakes++);
    return { reply, h: reply.handlers(), wakes: () => wakes };
  }

  it("reveals streamed text a few characters per frame, the first ones at once", () => {
    expect([1, 12, 13, 60, 72, 1000].map(revealStep)).toEqual([1, 1, 2, 5, 6, 6]);
    const { reply, h, wakes } = live();
    h.onTextDelta("x".repeat(30));
    expect(reply.segments).toEqual([{ type: "text", content: "xxx" }]);
    expect(wakes()).toBe(1);
    const shown: number[] = [];
    while (reply.tick()) shown.push((reply.segments[0] as { content: string }).content.length);
    expect(shown).toEqual([6, 8, 10, 12, 14, 16, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29]);
    expect(reply.segments).toEqual([{ type: "text", content: "x".repeat(30) }]);
  });

  it("a tool call shows the whole text before it; reasoning and tool results land in their segments", async () => {
    const { reply, h } = live();
    h.onThinkingDelta("Let me ");
    h.onThinkingDelta("see.");
    h.onThinkingBlock("Let me see.", "sig");
    h.onTextDelta("Creating the ");
    h.onTextDelta("to-do.");
    reply.tick();
    h.onToolUse("t1", "create_item", { item_type: "todo", title: "A" });
    h.onToolResult("t1", true, '{"id":"1"}');
    h.onRedactedThinking("opaque");
    h.onTextDelta("Done");
    await Promise.resolve();
    expect(reply.finished()).toEqual([
      { type: "thinking", content: "Let me see.", signature: "sig" },
      { type: "text", content: "Creating the to-do." },
      { type: "tool", call: { id: "t1", name: "create_item", input: { item_type: "todo", title: "A" }, status: "done", result: '{"id":"1"}' } },
      { type: "redacted_thinking", data: "opaque" },
      { type: "text", content: "Done" },
    ]);
  });

  it("confirmations wait for the answer; a stop refuses those still open", async () => {
    const { reply, h } = live();
    h.onToolUse("a", "delete_item", { id: "1" });
    h.onToolUse("b", "delete_item", { id: "2" });
    const first = h.onConfirmDestructive("a", "delete_item", {});
    const second = h.onConfirmDestructive("b", "delete_item", {});
    expect(reply.segments.map((s) => (s as { call: ToolCallRecord }).call.status)).toEqual(["awaiting_confirmation", "awaiting_confirmation"]);
    reply.answer(["a"], true);
    reply.refuseAll();
    expect(await first).toBe(true);
    expect(await second).toBe(false);
    expect(reply.segments.map((s) => (s as { call: ToolCallRecord }).call.status)).toEqual(["pending", "denied"]);
  });

  it("whenShown waits for the typewriter", async () => {
    const { reply, h } = live();
    h.onTextDelta("abcdefghijklmnop");
    let shown = false;
    const done = reply.whenShown().then(() => (shown = true));
    await Promise.resolve();
    expect(shown).toBe(false);
    while (reply.tick());
    await done;
    expect(shown).toBe(true);
  });
});
