// Drawing a conversation: user bubbles, replies segment by segment (text as
// Markdown, reasoning as collapsible entries, tool calls by group with their
// confirmation and deletion cards).

import { createContext, memo, useContext, useEffect, useState } from "react";
import { ChevronDown, ChevronRight, Folder, Repeat, Target } from "lucide-react";
import type { ConversationMessage, MessageSegment, ToolCallRecord } from "../assistant/types";
import type { Item } from "../../store/types";
import { Markdown } from "./Markdown";
import { blocksOf, deletionRows, groupSummary, plural, toolCallLabel, toolCallLine } from "./summaries";

/** Answers confirmation cards of the running turn. */
export const AnswerContext = createContext<(ids: readonly string[], approved: boolean) => void>(() => {});

const DELETES = new Set(["delete_item", "delete_items"]);
const SHIMMER_AFTER_MS = 400;

export const MessageView = memo(function MessageView({ message }: { message: ConversationMessage }) {
  if (message.role === "user") {
    return (
      <div className="chat-msg user">
        <div className="chat-bubble">{message.content}</div>
      </div>
    );
  }
  return (
    <div className="chat-msg assistant">
      {message.segments?.length ? <Segments segments={message.segments} live={false} /> : <Markdown text={message.content} />}
    </div>
  );
});

export function Segments({ segments, live }: { segments: readonly MessageSegment[]; live: boolean }) {
  const blocks = blocksOf(segments);
  const lastTools = blocks.findLastIndex((b) => b.kind === "tools");
  return (
    <>
      {blocks.map((block, i) => {
        if (block.kind === "tools") return <ToolGroup key={block.index} calls={block.calls} expanded={live && i === lastTools} />;
        const { segment } = block;
        if (segment.type === "text") return segment.content ? <Markdown key={block.index} text={segment.content} /> : null;
        if (segment.type === "tool") return null;
        const streaming = live && segment.type === "thinking" && segment.signature === undefined && block.index === segments.length - 1;
        return <ThinkingEntry key={block.index} segment={segment} streaming={streaming} />;
      })}
    </>
  );
}

// ---- Reasoning ----------------------------------------------------------------------

function ThinkingEntry({ segment, streaming }: { segment: Exclude<MessageSegment, { type: "text" } | { type: "tool" }>; streaming: boolean }) {
  const [open, setOpen] = useState(false);
  const redacted = segment.type === "redacted_thinking";
  const label = redacted ? "Reasoning (redacted)" : streaming ? "Thinking…" : "Thoughts";
  return (
    <div className="chat-thinking">
      <button
        type="button"
        className={"chat-thinking-toggle" + (streaming ? " shimmer" : "")}
        aria-expanded={open}
        title={redacted ? "This reasoning was redacted by the safety classifier" : undefined}
        onClick={() => setOpen(!open)}
      >
        {open ? <ChevronDown size={13} aria-hidden /> : <ChevronRight size={13} aria-hidden />}
        {label}
      </button>
      {open && (
        <div className="chat-thinking-body">
          {redacted
            ? "The model's reasoning for this turn was redacted by the safety classifier and isn't viewable. The encrypted payload is preserved so follow-up turns stay coherent."
            : segment.content}
        </div>
      )}
    </div>
  );
}

// ---- Tool calls ---------------------------------------------------------------------

function ToolGroup({ calls, expanded }: { calls: ToolCallRecord[]; expanded: boolean }) {
  const [open, setOpen] = useState(false);
  if (calls.some((c) => DELETES.has(c.name) && c.status === "awaiting_confirmation")) return <CardsAndRows calls={calls} />;
  if (calls.length === 1) return <ToolRow call={calls[0]} />;
  const busy = calls.some((c) => c.status === "pending" || c.status === "awaiting_confirmation");
  if (busy || expanded) return <Rows calls={calls} />;
  return (
    <div className="chat-tool-group">
      <button type="button" className="chat-tool-summary" aria-expanded={open} onClick={() => setOpen(!open)}>
        {groupSummary(calls)}
        {open ? <ChevronDown size={13} aria-hidden /> : <ChevronRight size={13} aria-hidden />}
      </button>
      {open && <Rows calls={calls} />}
    </div>
  );
}

function Rows({ calls }: { calls: readonly ToolCallRecord[] }) {
  return (
    <div className="chat-tool-rows">
      {calls.map((call) => (
        <ToolRow key={call.id} call={call} />
      ))}
    </div>
  );
}

/** Consecutive deletes waiting for an answer share one card; the other calls keep their rows. */
function CardsAndRows({ calls }: { calls: readonly ToolCallRecord[] }) {
  const parts: ({ card: ToolCallRecord[] } | { row: ToolCallRecord })[] = [];
  for (const call of calls) {
    const waiting = DELETES.has(call.name) && call.status === "awaiting_confirmation";
    const last = parts[parts.length - 1];
    if (waiting && last && "card" in last) last.card.push(call);
    else parts.push(waiting ? { card: [call] } : { row: call });
  }
  return (
    <div className="chat-tool-rows">
      {parts.map((part) => ("card" in part ? <DeletionCard key={part.card[0].id} calls={part.card} /> : <ToolRow key={part.row.id} call={part.row} />))}
    </div>
  );
}

function ToolRow({ call }: { call: ToolCallRecord }) {
  const shimmer = useDelayedFlag(call.status === "pending", SHIMMER_AFTER_MS);
  if (call.status === "awaiting_confirmation") return <ConfirmCard call={call} />;
  return (
    <div className={"chat-tool-row" + (call.status === "error" ? " error" : "") + (shimmer ? " shimmer" : "")} data-status={call.status}>
      {toolCallLine(call)}
    </div>
  );
}

function ConfirmCard({ call }: { call: ToolCallRecord }) {
  const answer = useContext(AnswerContext);
  const { doing, subject } = toolCallLabel(call.name, call.input ?? {});
  const deleting = DELETES.has(call.name);
  return (
    <div className="chat-card" role="group" aria-label={deleting ? "Review deletion" : "Review action"}>
      <div className="chat-card-title">{deleting ? "Review deletion" : "Review action"}</div>
      <div className="chat-card-line">{(subject ? `${doing} ${subject}` : doing) + "?"}</div>
      <div className="chat-card-buttons">
        <button type="button" className={deleting ? "danger" : "primary"} onClick={() => answer([call.id], true)}>
          {deleting ? "Delete" : "Proceed"}
        </button>
        <button type="button" onClick={() => answer([call.id], false)}>
          {deleting ? "Keep it" : "Skip"}
        </button>
      </div>
    </div>
  );
}

function DeletionCard({ calls }: { calls: readonly ToolCallRecord[] }) {
  const answer = useContext(AnswerContext);
  const rows = deletionRows(calls);
  const ids = calls.map((c) => c.id);
  const heading = `Delete ${rows.length} ${plural("item", rows.length)}?`;
  return (
    <div className="chat-card deletion" role="group" aria-label={heading}>
      <div className="chat-card-title">{heading}</div>
      <div className="chat-card-list" role="list">
        {rows.map((item, i) => (
          <ReadOnlyRow key={item.id + ":" + i} item={item} />
        ))}
      </div>
      <div className="chat-card-buttons">
        <button type="button" onClick={() => answer(ids, false)}>
          {rows.length === 1 ? "Keep it" : "Keep them"}
        </button>
        <button type="button" className="danger" onClick={() => answer(ids, true)}>
          Delete
        </button>
      </div>
    </div>
  );
}

/** A planner row to look at, not to act on. */
function ReadOnlyRow({ item }: { item: Item }) {
  const Icon = item.type === "project" ? Folder : item.type === "goal" ? Target : item.type === "routine" ? Repeat : null;
  return (
    <div className="row chat-card-row" role="listitem" aria-label={item.title ?? "Untitled"}>
      {Icon ? (
        <span className={"row-icon type-" + item.type} aria-hidden>
          <Icon size={15} strokeWidth={1.75} />
        </span>
      ) : (
        <span className="check" aria-hidden />
      )}
      <span className="row-title">{item.title}</span>
    </div>
  );
}

function useDelayedFlag(on: boolean, ms: number): boolean {
  const [late, setLate] = useState(false);
  useEffect(() => {
    if (!on) {
      setLate(false);
      return;
    }
    const timer = setTimeout(() => setLate(true), ms);
    return () => clearTimeout(timer);
  }, [on, ms]);
  return on && late;
}
