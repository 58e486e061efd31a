// Control-K: find an item by its title (or, from three characters, its
// notes) and open it; also runs the demo-mode command.

import { useEffect, useRef, useState } from "react";
import { Folder, Repeat, Search, Target, Terminal } from "lucide-react";
import { isDemoMode, setDemoMode } from "../../store/demo";
import { DEMO_COMMANDS } from "./demoCommands";
import { commandClient, localStore } from "../../store/instance";
import { readProperties, today as todayOf } from "../../store/model";
import type { Item } from "../../store/types";
import { Dialog, listKeys } from "./Dialog";
import { setFrame } from "../frame/frameStore";
import { nav } from "../frame/navigation";
import { commandMatches, resultHint, takeAllWord } from "./search";
import { isPhone, useLayoutClass } from "../frame/layout";

export const SEARCH_PAUSE_MS = 150;

type Result = { kind: "command"; title: string; subtitle: string; run: () => void } | { kind: "item"; item: Item; hint: string | null; parent: string | null };

export function SearchDialog() {
  const [text, setText] = useState("");
  const [all, setAll] = useState(false);
  const [results, setResults] = useState<Result[] | null>(null);
  const [highlight, setHighlight] = useState(0);
  const field = useRef<HTMLInputElement>(null);
  const layout = useLayoutClass();
  const phone = isPhone(layout);
  const close = () => setFrame({ searchOpen: false });

  useEffect(() => {
    const t = window.setTimeout(() => field.current?.focus(), 50);
    return () => window.clearTimeout(t);
  }, []);

  useEffect(() => {
    const query = text.trim();
    if (query.length < 2) {
      setResults(null);
      return;
    }
    let current = true;
    const timer = window.setTimeout(async () => {
      const out: Result[] = [];
      const demo = isDemoMode();
      const command = demo ? DEMO_COMMANDS.exit : DEMO_COMMANDS.enter;
      if (commandMatches(command.title, query)) {
        out.push({ kind: "command", title: command.title, subtitle: command.subtitle, run: () => void setDemoMode(!demo, { flush: () => localStore.flush() }) });
      }
      let items: Item[] = [];
      try {
        items = await commandClient.searchItems(query, all);
      } catch (error) {
        console.error("[norla] search failed:", error);
      }
      const day = todayOf();
      const withParents = await Promise.all(
        items.map(async (item): Promise<Result> => {
          let parent: string | null = null;
          if (item.type === "todo" || item.type === "project") {
            try {
              const [first] = await commandClient.getParents(item.id);
              if (first) parent = (await commandClient.getItem(first)).title || "Untitled";
            } catch {
              parent = null;
            }
          }
          return { kind: "item", item, hint: resultHint(item, day), parent };
        }),
      );
      if (!current) return;
      setResults([...out, ...withParents]);
      setHighlight(0);
    }, SEARCH_PAUSE_MS);
    return () => {
      current = false;
      window.clearTimeout(timer);
    };
  }, [text, all]);

  const choose = (i: number) => {
    const r = results?.[i];
    if (!r) return;
    close();
    if (r.kind === "command") r.run();
    else nav().openItem(r.item.id);
  };

  return (
    <Dialog title="Search" hideTitle onClose={close} className="search-dialog" initialFocus={false}>
      <div className="search-field">
        <Search size={16} strokeWidth={1.75} aria-hidden />
        {all && !phone && (
          <span className="chip all-chip" title="Including completed and archived items">
            :all
          </span>
        )}
        <input
          ref={field}
          type="text"
          aria-label="Search"
          placeholder="Search"
          value={text}
          onChange={(e) => {
            const { query, all: found } = takeAllWord(e.target.value);
            if (found) setAll(true);
            setText(query);
          }}
          onKeyDown={(e) => {
            if (e.key === "Backspace" && text === "" && all) {
              e.preventDefault();
              setAll(false);
              return;
            }
            listKeys(e, results?.length ?? 0, highlight, setHighlight, choose, close);
          }}
        />
      </div>
      {phone && (
        <label className="search-toggle">
          <input type="checkbox" checked={all} onChange={(e) => setAll(e.target.checked)} /> Include completed &amp; archived
        </label>
      )}
      {results !== null && (
        <div className="search-results" role="listbox" aria-label="Results">
          {results.length === 0 ? (
            <div className="search-empty">
              <p>No results found.</p>
              {!all && layout === "desktop" && <p className="search-hint">Add :all to include completed and archived items.</p>}
            </div>
          ) : (
            results.map((r, i) => (
              <div
                key={r.kind === "command" ? "cmd:" + r.title : r.item.id}
                role="option"
                aria-selected={i === highlight}
                className={"search-result" + (i === highlight ? " highlighted" : "")}
                onPointerMove={() => setHighlight(i)}
                onClick={() => choose(i)}
              >
                {r.kind === "command" ? (
                  <>
                    <Terminal size={15} strokeWidth={1.75} aria-hidden />
                    <span className="result-title">{r.title}</span>
                    <span className="result-meta">{r.subtitle}</span>
                    <span className="chip">Command</span>
                  </>
                ) : (
                  <>
                    <ResultIcon item={r.item} />
                    <span className={"result-title" + (r.item.deleted ? " archived" : "")}>{r.item.title || "Untitled"}</span>
                    <span className="result-meta">
                      {r.hint && <span>{r.hint}</span>}
                      {r.parent && <span className="result-parent">{r.parent}</span>}
                    </span>
                  </>
                )}
              </div>
            ))
          )}
        </div>
      )}
    </Dialog>
  );
}

function ResultIcon({ item }: { item: Item }) {
  if (item.type === "project") return <Folder size={15} strokeWidth={1.75} aria-hidden />;
  if (item.type === "goal") return <Target size={15} strokeWidth={1.75} aria-hidden />;
  if (item.type === "routine") return <Repeat size={15} strokeWidth={1.75} aria-hidden />;
  const status = readProperties(item).status;
  return <span className={"mini-check" + (status === "done" ? " checked" : "")} aria-hidden />;
}
