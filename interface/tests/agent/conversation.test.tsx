// @vitest-environment jsdom
// How replies are drawn: deletion cards that merge adjacent deletes, groups
// that collapse once finished, reasoning entries, and stored rows of the older
// tool-call form.

import { act, useState } from "react";
import { createRoot } from "react-dom/client";
import type { Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { messageFromRow } from "../../src/agent/assistant/metadata";
import type { MessageSegment, ToolCallRecord } from "../../src/agent/assistant/types";
import { AnswerContext, MessageView, Segments } from "../../src/agent/chat/Conversation";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
beforeEach(() => {
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

const tool = (id: string, name: string, input: Record<string, unknown>, status: ToolCallRecord["status"] = "done"): MessageSegment => ({
  type: "tool",
  call: { id, name, input, status },
});

/** A live reply whose cards are answered the way the page answers them. */
function Live({ initial, answers }: { initial: MessageSegment[]; answers: [string[], boolean][] }) {
  const [segments, setSegments] = useState(initial);
  const answer = (ids: readonly string[], approved: boolean) => {
    answers.push([[...ids], approved]);
    setSegments((list) =>
      list.map((s) => (s.type === "tool" && ids.includes(s.call.id) ? { type: "tool", call: { ...s.call, status: approved ? "pending" : "denied" } } : s)),
    );
  };
  return (
    <AnswerContext.Provider value={answer}>
      <Segments segments={segments} live />
    </AnswerContext.Provider>
  );
}

const buttons = () => [...host.querySelectorAll("button")];
const button = (label: string) => buttons().find((b) => b.textContent === label) as HTMLButtonElement;
const click = (el: Element) => act(() => el.dispatchEvent(new MouseEvent("click", { bubbles: true })));
const lines = () => [...host.querySelectorAll(".chat-tool-row")].map((r) => r.textContent);

describe("deletion cards", () => {
  it("adjacent deletes awaiting at once share one card; Keep them refuses them all", () => {
    const answers: [string[], boolean][] = [];
    act(() =>
      root.render(
        <Live
          answers={answers}
          initial={[
            { type: "text", content: "Deleting these." },
            tool("a", "delete_item", { id: "1", _title: "Alpha", _item_type: "project" }, "awaiting_confirmation"),
            tool("b", "delete_items", { ids: ["2", "3"], _items: [{ id: "2", _title: "Beta" }, { id: "3", _title: "Gamma" }] }, "awaiting_confirmation"),
          ]}
        />,
      ),
    );
    const cards = host.querySelectorAll(".chat-card.deletion");
    expect(cards).toHaveLength(1);
    expect(cards[0].querySelector(".chat-card-title")?.textContent).toBe("Delete 3 items?");
    expect([...cards[0].querySelectorAll("[role=listitem]")].map((r) => r.getAttribute("aria-label"))).toEqual(["Alpha", "Beta", "Gamma"]);
    click(button("Keep them"));
    expect(answers).toEqual([[["a", "b"], false]]);
    expect(host.querySelector(".chat-card")).toBeNull();
    expect(lines()).toEqual(["Skipped deleting Alpha", "Skipped deleting 2 items"]);
  });

  it("one item reads Keep it; Delete approves", () => {
    const answers: [string[], boolean][] = [];
    act(() => root.render(<Live answers={answers} initial={[tool("a", "delete_item", { id: "1" }, "awaiting_confirmation")]} />));
    expect(host.querySelector(".chat-card-title")?.textContent).toBe("Delete 1 item?");
    expect(host.querySelector("[role=listitem]")?.getAttribute("aria-label")).toBe("Untitled");
    expect(button("Keep it")).toBeDefined();
    click(button("Delete"));
    expect(answers).toEqual([[["a"], true]]);
  });

  it("other guarded calls get the review card", () => {
    const answers: [string[], boolean][] = [];
    act(() => root.render(<Live answers={answers} initial={[tool("u", "update_item", { id: "1", _title: "Rent" }, "awaiting_confirmation")]} />));
    expect(host.querySelector(".chat-card-title")?.textContent).toBe("Review action");
    expect(host.querySelector(".chat-card-line")?.textContent).toBe("Updating Rent?");
    click(button("Skip"));
    expect(answers).toEqual([[["u"], false]]);
    expect(lines()).toEqual(["Skipped updating Rent"]);
  });
});

describe("groups", () => {
  const five = [1, 2, 3, 4, 5].map((i) => tool(`t${i}`, "create_item", { item_type: "todo", title: `Todo ${i}` }));

  it("a finished group of five to-dos collapses to one line that opens", () => {
    act(() => root.render(<MessageView message={{ role: "assistant", content: "", segments: [...five, { type: "text", content: "All set." }] }} />));
    expect(lines()).toEqual([]);
    const summary = button("Created 5 todos");
    click(summary);
    expect(lines()).toEqual(["Created todo Todo 1", "Created todo Todo 2", "Created todo Todo 3", "Created todo Todo 4", "Created todo Todo 5"]);
  });

  it("the last group of a live reply and a group still running show every row", () => {
    act(() => root.render(<Live answers={[]} initial={five} />));
    expect(lines()).toHaveLength(5);
    act(() => root.render(<MessageView message={{ role: "assistant", content: "", segments: [tool("x", "create_item", { item_type: "todo", title: "A" }), tool("y", "create_item", { item_type: "todo", title: "B" }, "pending")] }} />));
    expect(lines()).toEqual(["Created todo A", "Creating todo B"]);
  });

  it("an error row is drawn as one", () => {
    act(() => root.render(<MessageView message={{ role: "assistant", content: "", segments: [tool("e", "get_item", { _title: "Gone" }, "error")] }} />));
    expect(host.querySelector(".chat-tool-row.error")?.textContent).toBe("Read Gone");
  });
});

describe("stored messages", () => {
  it("a row of the older form shows its text followed by its tool calls", () => {
    const message = messageFromRow({
      id: "m",
      chat_id: "c",
      role: "assistant",
      content: "I made it.",
      metadata: JSON.stringify({ toolCalls: [{ id: "t", name: "create_item", input: { item_type: "todo", title: "Milk" }, status: "done", result: "{}" }] }),
      created_at: "2026-01-01T00:00:00.000Z",
    });
    act(() => root.render(<MessageView message={message} />));
    expect(host.querySelector(".md")?.textContent).toBe("I made it.");
    expect(lines()).toEqual(["Created todo Milk"]);
  });

  it("reasoning is a collapsed entry; redacted reasoning says why", () => {
    act(() =>
      root.render(
        <MessageView
          message={{ role: "assistant", content: "", segments: [{ type: "thinking", content: "line one\nline two", signature: "s" }, { type: "redacted_thinking", data: "x" }] }}
        />,
      ),
    );
    expect(buttons().map((b) => b.textContent)).toEqual(["Thoughts", "Reasoning (redacted)"]);
    expect(button("Reasoning (redacted)").title).toBe("This reasoning was redacted by the safety classifier");
    click(button("Thoughts"));
    expect(host.querySelector(".chat-thinking-body")?.textContent).toBe("line one\nline two");
    click(button("Reasoning (redacted)"));
    expect(host.querySelectorAll(".chat-thinking-body")[1].textContent).toMatch(/^The model's reasoning for this turn was redacted by the safety classifier/);
  });

  it("user text is shown as text, never as markup", () => {
    act(() => root.render(<MessageView message={{ role: "user", content: "<img src=x onerror=alert(1)>\nsecond line" }} />));
    expect(host.querySelector("img")).toBeNull();
    expect(host.querySelector(".chat-bubble")?.textContent).toBe("<img src=x onerror=alert(1)>\nsecond line");
  });
});
