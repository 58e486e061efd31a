// The chat page: the list of chats, the open conversation, sending a message
// through the assistant, the reply as it streams, and storing both sides.
// One turn runs at a time; a turn remembers its own chat, so switching,
// starting a new chat or deleting the chat stops it, and nothing of a stopped
// or foreign turn ever lands in the view of another chat.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import { createPortal } from "react-dom";
import { assistantMode, generateChatTitle, sendToAssistant } from "../assistant/assistant";
import { buildMetadata, messageFromRow, storedSegment } from "../assistant/metadata";
import type { ConversationMessage, MessageSegment, ProviderSettings, Usage } from "../assistant/types";
import { toast } from "../../store/errors";
import { commandClient } from "../../store/instance";
import type { Chat } from "../../store/types";
import { PROVIDER_INFO } from "../../settings/providers";
import { loadKeychainKeys, useSettingsStore } from "../../settings/settingsStore";
import { ChatHistory } from "./ChatHistory";
import { Composer } from "./Composer";
import { AnswerContext, MessageView, Segments } from "./Conversation";
import { LiveReply } from "./liveReply";
import { runSummary } from "./summaries";
import "./chat.css";

export const NEW_CHAT_EVENT = "norla:new-chat";
export const TITLEBAR_SLOT_ID = "chat-titlebar-slot";
/** Narrower than this the title bar has no room for the history button. */
const WIDE_ENOUGH = "(min-width: 630px)";
/** Within this many pixels of the end, the view follows new content. */
const STICK_PX = 80;
const FALLBACK_TITLE_CHARS = 40;

export default function ChatPage() {
  const [chats, setChats] = useState<Chat[]>([]);
  const [chatId, setChatIdState] = useState<string | null>(null);
  const [messages, setMessagesState] = useState<ConversationMessage[]>([]);
  const [input, setInput] = useState("");
  const [running, setRunning] = useState(false);
  const [awaiting, setAwaiting] = useState(false);
  const [liveChatId, setLiveChatIdState] = useState<string | null>(null);
  const [historyOpen, setHistoryOpen] = useState(false);
  const [focusSignal, setFocusSignal] = useState(0);

  const chatIdRef = useRef<string | null>(null);
  const messagesRef = useRef<ConversationMessage[]>([]);
  const liveChatIdRef = useRef<string | null>(null);
  const runningRef = useRef(false);
  const startingRef = useRef(false);
  const liveRef = useRef<LiveReply | null>(null);
  const abortRef = useRef<AbortController | null>(null);
  const deletedRef = useRef(new Set<string>());
  const stickRef = useRef(true);
  const loadSeq = useRef(0);
  const listSeq = useRef(0);
  const scroller = useRef<HTMLDivElement>(null);

  const setChatId = (id: string | null) => {
    chatIdRef.current = id;
    setChatIdState(id);
  };
  const setMessages = (next: ConversationMessage[]) => {
    messagesRef.current = next;
    setMessagesState(next);
  };
  const setLiveChatId = (id: string | null) => {
    liveChatIdRef.current = id;
    setLiveChatIdState(id);
  };

  const reloadChats = useCallback(async () => {
    const seq = ++listSeq.current;
    try {
      const list = await commandClient.listChats();
      if (seq === listSeq.current) setChats(list);
    } catch (error) {
      console.error("[norla] could not list chats:", error);
    }
  }, []);

  const stopTurn = useCallback(() => {
    abortRef.current?.abort();
    liveRef.current?.refuseAll();
  }, []);

  // ---- Start-up and the window's events -------------------------------------------

  useEffect(() => {
    void reloadChats();
    if (assistantMode() === "local") void loadKeychainKeys().catch(() => undefined);
  }, [reloadChats]);

  useEffect(() => {
    const onNewChat = () => {
      stopTurn();
      loadSeq.current++;
      setChatId(null);
      setMessages([]);
      setHistoryOpen(false);
      setInput("");
      stickRef.current = true;
      setFocusSignal((n) => n + 1);
    };
    window.addEventListener(NEW_CHAT_EVENT, onNewChat);
    return () => window.removeEventListener(NEW_CHAT_EVENT, onNewChat);
  }, [stopTurn]);

  // Leaving the page stops a running turn.
  useEffect(() => stopTurn, [stopTurn]);

  const wide = useMediaQuery(WIDE_ENOUGH);
  useEffect(() => {
    if (!wide) setHistoryOpen(false);
  }, [wide]);
  const [slot, setSlot] = useState<HTMLElement | null>(null);
  useEffect(() => setSlot(document.getElementById(TITLEBAR_SLOT_ID)), []);

  // ---- Scrolling -----------------------------------------------------------------

  const lastTop = useRef(0);
  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    const fromEnd = el.scrollHeight - el.scrollTop - el.clientHeight;
    // Only the user scrolls upwards; the smooth scroll to the end never unsticks the view.
    if (el.scrollTop < lastTop.current || fromEnd <= STICK_PX) stickRef.current = fromEnd <= STICK_PX;
    lastTop.current = el.scrollTop;
  };
  const live = liveRef.current;
  const followEnd = useCallback(() => {
    const el = scroller.current;
    if (el && stickRef.current) el.scrollTo({ top: el.scrollHeight, behavior: "smooth" });
  }, []);
  useLayoutEffect(followEnd, [messages, awaiting, chatId, followEnd]);

  // ---- Opening, renaming and deleting chats ---------------------------------------------

  const openChat = useCallback(
    async (id: string) => {
      stopTurn();
      setHistoryOpen(false);
      setChatId(id);
      setMessages([]);
      stickRef.current = true;
      const seq = ++loadSeq.current;
      try {
        const rows = await commandClient.getChatMessages(id);
        if (seq === loadSeq.current) setMessages(rows.map(messageFromRow));
      } catch (error) {
        console.error("[norla] could not load the chat:", error);
      }
    },
    [stopTurn],
  );

  const renameChat = useCallback(
    async (id: string, title: string) => {
      try {
        await commandClient.updateChatTitle(id, title);
      } catch (error) {
        toast(`Couldn't rename the chat: ${messageOf(error)}`);
      }
      await reloadChats();
    },
    [reloadChats],
  );

  const deleteChat = useCallback(
    async (id: string) => {
      deletedRef.current.add(id);
      if (liveChatIdRef.current === id) stopTurn();
      try {
        await commandClient.deleteChat(id);
      } catch (error) {
        toast(`Couldn't delete the chat: ${messageOf(error)}`);
      }
      if (chatIdRef.current === id) {
        loadSeq.current++;
        setChatId(null);
        setMessages([]);
      }
      await reloadChats();
    },
    [reloadChats, stopTurn],
  );

  // ---- Sending -------------------------------------------------------------------------

  const send = async () => {
    const text = input.trim();
    if (!text || runningRef.current || startingRef.current) return;
    startingRef.current = true;
    let started: { id: string; settings: ProviderSettings; history: ConversationMessage[]; profile: string } | null = null;
    try {
      if (assistantMode() === "local") await loadKeychainKeys().catch(() => undefined);
      const settings = useSettingsStore.getState();
      const provider = settings.aiProvider;
      const turnSettings: ProviderSettings = { provider, apiKey: settings.apiKeys[provider] ?? "", model: settings.modelIds[provider] ?? "" };
      let id = chatIdRef.current;
      if (!id) {
        id = (await commandClient.createChat(null)).id;
        setChatId(id);
        void reloadChats();
      }
      await commandClient.addChatMessage(id, "user", text, null);
      const history: ConversationMessage[] = [...messagesRef.current, { role: "user", content: text }];
      started = { id, settings: turnSettings, history, profile: settings.userProfile };
    } catch (error) {
      toast(`Couldn't send the message: ${messageOf(error)}`);
    } finally {
      startingRef.current = false;
    }
    if (!started) return;
    const { id, settings, history, profile } = started;

    if (chatIdRef.current === id) setMessages(history);
    setInput("");
    stickRef.current = true;
    runningRef.current = true;
    setRunning(true);
    setAwaiting(true);
    setLiveChatId(id);
    const reply = new LiveReply(typewriter(() => liveRef.current === reply && reply.tick()));
    liveRef.current = reply;
    const controller = new AbortController();
    abortRef.current = controller;
    const usage: Usage = { inputTokens: 0, outputTokens: 0 };

    let title: { userText: string; content: string } | null = null;
    try {
      const answer = await sendToAssistant(settings, history, profile, {
        ...reply.handlers(),
        onAwaitingResponse: (waiting) => {
          if (liveRef.current === reply) setAwaiting(waiting);
        },
        onUsage: (u) => {
          usage.inputTokens += u.inputTokens;
          usage.outputTokens += u.outputTokens;
        },
        signal: controller.signal,
      });
      await reply.whenShown();
      let segments: MessageSegment[] = reply.finished();
      if (!controller.signal.aborted) {
        const summary = runSummary(segments);
        if (summary) segments = [...segments, { type: "text", content: summary }];
      }
      const texts = segments.flatMap((s) => (s.type === "text" && s.content.trim() ? [s.content.trim()] : []));
      const content = texts.length ? texts.join("\n\n") : answer;
      const stored = segments.map(storedSegment);
      const finished: ConversationMessage = { role: "assistant", content };
      if (stored.some((s) => s.type !== "text")) finished.segments = stored;
      if (chatIdRef.current === id) setMessages([...messagesRef.current, finished]);
      if (usage.inputTokens || usage.outputTokens) console.log(`[norla:ai] tokens in=${usage.inputTokens} out=${usage.outputTokens}`);
      if (!deletedRef.current.has(id)) {
        try {
          await commandClient.addChatMessage(id, "assistant", content, buildMetadata(stored, usage));
          if (history.length === 1) title = { userText: history[0].content, content };
        } catch (error) {
          toast(`Couldn't save the reply: ${messageOf(error)}`);
        }
      }
    } catch (error) {
      const content = "Error: " + (error instanceof Error && error.message ? error.message : "Unknown error");
      if (chatIdRef.current === id) setMessages([...messagesRef.current, { role: "assistant", content }]);
      if (!deletedRef.current.has(id)) await Promise.resolve(commandClient.addChatMessage(id, "assistant", content, null)).catch(() => undefined);
    } finally {
      reply.refuseAll();
      if (liveRef.current === reply) liveRef.current = null;
      if (abortRef.current === controller) abortRef.current = null;
      runningRef.current = false;
      setRunning(false);
      setAwaiting(false);
      setLiveChatId(null);
    }

    // The title is asked for after the turn, so the next message need not wait for it.
    if (title) {
      const made = await generateChatTitle(settings, title.userText, title.content);
      const name = made ?? fallbackTitle(title.userText);
      if (deletedRef.current.has(id)) return;
      try {
        await commandClient.updateChatTitle(id, name);
      } catch (error) {
        console.error("[norla] could not store the chat title:", error);
      }
      await reloadChats();
    }
  };

  // ---- Drawing ---------------------------------------------------------------------------

  const provider = useSettingsStore((s) => s.aiProvider);
  const keysLoaded = useSettingsStore((s) => s.apiKeysLoaded);
  const key = useSettingsStore((s) => s.apiKeys[s.aiProvider]);
  const keyReminder =
    assistantMode() === "local" && keysLoaded && !key ? `Set your ${PROVIDER_INFO[provider].label} API key in Settings to use the AI assistant.` : null;
  const showLive = running && liveChatId !== null && liveChatId === chatId && live !== null;
  const currentTitle = chats.find((c) => c.id === chatId)?.title ?? null;
  const answer = useCallback((ids: readonly string[], approved: boolean) => liveRef.current?.answer(ids, approved), []);

  const history = (
    <ChatHistory
      chats={chats}
      currentTitle={currentTitle}
      open={historyOpen}
      setOpen={setHistoryOpen}
      onOpenChat={(id) => void openChat(id)}
      onRename={(id, title) => void renameChat(id, title)}
      onDelete={(id) => void deleteChat(id)}
    />
  );

  return (
    <AnswerContext.Provider value={answer}>
      <div className="chat-page">
        {wide && slot ? createPortal(history, slot) : <div className="chat-page-bar">{history}</div>}
        <div className="chat-scroll" ref={scroller} onScroll={onScroll}>
          <div className="chat-thread" aria-live="polite">
            {messages.map((message, i) => (
              <MessageView key={i} message={message} />
            ))}
            {showLive && live && <LiveArea reply={live} awaiting={awaiting} onGrow={followEnd} />}
          </div>
        </div>
        <Composer
          value={input}
          onChange={setInput}
          onSend={() => void send()}
          onStop={stopTurn}
          running={running}
          showSuggestions={messages.length === 0 && !running}
          keyReminder={keyReminder}
          focusSignal={focusSignal}
        />
      </div>
    </AnswerContext.Provider>
  );
}

/** The reply being streamed; it alone draws again as the reply grows. */
function LiveArea({ reply, awaiting, onGrow }: { reply: LiveReply; awaiting: boolean; onGrow: () => void }) {
  const version = useSyncExternalStore(reply.subscribe, () => reply.version);
  useLayoutEffect(onGrow, [version, onGrow]);
  return (
    <div className="chat-msg assistant live">
      <Segments segments={reply.segments} live />
      {awaiting && <div className="chat-waiting shimmer">Thinking…</div>}
    </div>
  );
}

/** The first 40 characters of the user's text, marked when cut. */
export function fallbackTitle(text: string): string {
  return text.length > FALLBACK_TITLE_CHARS ? text.slice(0, FALLBACK_TITLE_CHARS) + "..." : text;
}

/**
 * Runs `step` once per display frame until it reports nothing left. A page
 * whose window is hidden gets no frames: a timer stands in so a finished turn
 * is still stored.
 */
function typewriter(step: () => boolean): () => void {
  let scheduled = false;
  let frame = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const run = () => {
    if (!scheduled) return;
    scheduled = false;
    cancelAnimationFrame(frame);
    clearTimeout(timer);
    if (step()) wake();
  };
  const wake = () => {
    if (scheduled) return;
    scheduled = true;
    frame = requestAnimationFrame(run);
    timer = setTimeout(run, 100);
  };
  return wake;
}

function useMediaQuery(query: string): boolean {
  const [matches, setMatches] = useState(() => window.matchMedia(query).matches);
  useEffect(() => {
    const list = window.matchMedia(query);
    const onChange = () => setMatches(list.matches);
    onChange();
    list.addEventListener("change", onChange);
    return () => list.removeEventListener("change", onChange);
  }, [query]);
  return matches;
}

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}
