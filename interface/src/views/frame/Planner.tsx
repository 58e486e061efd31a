// The planner's frame: sidebar, title bar, the current page, the detail
// panel and the notices, with the window's key handler and the start-up
// work of the main view.

import { Suspense, lazy, useCallback, useEffect, useState } from "react";
import type { ReactNode } from "react";
import { ArrowUp, ChevronLeft, ChevronRight, PanelLeft, Search } from "lucide-react";
import { inShell } from "../../platform";
import { isDemoMode } from "../../store/demo";
import { SettingsPage } from "../../settings/SettingsPage";
import { BANNER_PHASES, useUpdateStore } from "../../sync/updates";
import { UpdateBanner } from "./UpdateBanner";
import { PAGE_BY_KEY, useNavigationStore, type PageKey } from "./navigation";
import { setFrame, useFrameStore } from "./frameStore";
import { MOD_LABEL, useLayoutClass } from "./layout";
import { Sidebar, SidebarResizer } from "./Sidebar";
import { DetailPanel, PanelResizer } from "../detail/DetailPanel";
import { Toasts } from "./Toasts";
import { SaveTrouble } from "./SaveTrouble";
import { ScrollContext } from "../lists/ListView";
import { ListPage, TitleActionsContext } from "../lists/ListPage";
import { TodayPage } from "../lists/TodayPage";
import { ANYTIME, ARCHIVE, COMPLETED, GOALS, INBOX, PROJECTS, ROUTINES, UPCOMING, tagSpec } from "../lists/pages";
import { useKeyboardCommands } from "./useKeyboard";
import { useDiscardUntouched } from "./untouched";
import { commandClient } from "../../store/instance";
import { Overlays } from "../dialogs/Overlays";
import { TypographyPage } from "./TypographyPage";
import { useMainViewStart } from "./mainViewStart";
import { DragDropProvider } from "../drag/DragLayer";
import { onViewRefresh } from "../lists/refreshes";
import "./planner.css";

// The assistant's page and its libraries load the first time it is shown.
const ChatPage = lazy(() => import("../../agent/chat/ChatPage"));

export interface PlannerProps {
  /** Extra rows for the settings page. */
  settingsRows?: ReactNode;
}

export function Planner({ settingsRows }: PlannerProps) {
  const layout = useLayoutClass();
  const page = useNavigationStore((s) => s.currentPage);
  const openId = useNavigationStore((s) => s.selectedItemId);
  const { sidebarHidden, drawerOpen, sidebarWidth, panelWidth, typographyOpen } = useFrameStore();
  const [scroller, setScroller] = useState<HTMLElement | null>(null);
  const [actions, setActions] = useState<HTMLElement | null>(null);
  useKeyboardCommands();
  useDiscardUntouched();
  useMainViewStart();
  const updateDot = useUpdateStore((s) => BANNER_PHASES.includes(s.phase));

  // A sidebar or title-bar button clicked with the pointer gives the focus
  // back, so Enter and Space go on acting on the list rather than on it.
  useEffect(() => {
    const onClick = (e: MouseEvent) => {
      if (e.detail === 0 || !(e.target instanceof Element)) return;
      const button = e.target.closest(".sidebar button, .titlebar button");
      if (button instanceof HTMLElement) button.blur();
    };
    window.addEventListener("click", onClick);
    return () => window.removeEventListener("click", onClick);
  }, []);

  // A narrow window shows the sidebar as a drawer instead.
  useEffect(() => {
    if (layout !== "narrow" && drawerOpen) setFrame({ drawerOpen: false });
  }, [layout, drawerOpen]);

  // Each page starts at its top; choosing a page leaves the typography samples.
  useEffect(() => {
    if (scroller) scroller.scrollTop = 0;
    if (useFrameStore.getState().typographyOpen) setFrame({ typographyOpen: false });
  }, [page, scroller]);

  const narrow = layout === "narrow";
  const showSidebar = narrow ? drawerOpen : !sidebarHidden;
  const panelOpen = openId !== null;
  // On narrow layouts the panel covers the page.
  const style = {
    "--sidebar-w": `${sidebarWidth}px`,
    "--panel-w": `${panelWidth}px`,
  } as React.CSSProperties;

  return (
    <div className={`planner layout-${layout}` + (showSidebar && !narrow ? " with-sidebar" : "") + (panelOpen ? " with-panel" : "")} style={style}>
      <DragDropProvider>
        {showSidebar && (
          <>
            {narrow && <div className="scrim" onClick={() => setFrame({ drawerOpen: false })} aria-hidden />}
            <div className={"sidebar-wrap" + (narrow ? " drawer" : "")}>
              <Sidebar layout={layout} settingsDot={updateDot} />
              {!narrow && <SidebarResizer />}
            </div>
          </>
        )}
        <div className="main-column">
          <TitleBar page={page} scroller={scroller} actionsRef={setActions} />
          <main className="page-scroll" ref={setScroller} aria-label={PAGE_BY_KEY.get(page)?.label}>
            <ScrollContext.Provider value={scroller}>
              <TitleActionsContext.Provider value={actions}>
                {typographyOpen ? <TypographyPage /> : <PageHost page={page} settingsRows={settingsRows} />}
              </TitleActionsContext.Provider>
            </ScrollContext.Provider>
          </main>
        </div>
        {panelOpen && openId && (
          <div className={"panel-wrap" + (narrow ? " sheet" : "")}>
            {!narrow && <PanelResizer />}
            <DetailPanel itemId={openId} />
          </div>
        )}
      </DragDropProvider>
      {!showSidebar && <UpdateBanner floating />}
      <Overlays />
      <Toasts />
      <SaveTrouble />
    </div>
  );
}

function PageHost({ page, settingsRows }: { page: PageKey; settingsRows?: ReactNode }) {
  const tagId = useNavigationStore((s) => s.selectedTagId);
  switch (page) {
    case "today":
      return <TodayPage />;
    case "inbox":
      return <ListPage key="inbox" spec={INBOX} />;
    case "upcoming":
      return <ListPage key="upcoming" spec={UPCOMING} />;
    case "anytime":
      return <ListPage key="anytime" spec={ANYTIME} />;
    case "projects":
      return <ListPage key="projects" spec={PROJECTS} />;
    case "goals":
      return <ListPage key="goals" spec={GOALS} />;
    case "routines":
      return <ListPage key="routines" spec={ROUTINES} />;
    case "completed":
      return <ListPage key="completed" spec={COMPLETED} />;
    case "archive":
      return <ListPage key="archive" spec={ARCHIVE} />;
    case "tag-filter":
      return tagId ? <TagPage key={tagId} tagId={tagId} /> : null;
    case "settings":
      return <SettingsScreen rows={settingsRows} />;
    case "chat":
      return (
        <Suspense fallback={null}>
          <ChatPage />
        </Suspense>
      );
  }
}

function TagPage({ tagId }: { tagId: string }) {
  const [name, setName] = useState<string | null>(null);
  useEffect(() => {
    let current = true;
    const load = () =>
      commandClient
        .listTags()
        .then((tags) => current && setName(tags.find((t) => t.id === tagId)?.name ?? null))
        .catch(() => undefined);
    void load();
    const stop = onViewRefresh(load);
    return () => {
      current = false;
      stop();
    };
  }, [tagId]);
  const spec = tagSpec(tagId, name);
  return <ListPage spec={spec} />;
}

export function pageTitle(page: PageKey, tagName: string | null): string {
  if (page === "tag-filter") return tagName === null ? "Tag" : "# " + tagName;
  return PAGE_BY_KEY.get(page)?.label ?? page;
}

function SettingsScreen({ rows }: { rows?: ReactNode }) {
  return (
    <div className="settings-screen">
      <SettingsPage>{rows}</SettingsPage>
    </div>
  );
}

function TitleBar({ page, scroller, actionsRef }: { page: PageKey; scroller: HTMLElement | null; actionsRef: (el: HTMLElement | null) => void }) {
  const { goBack, goForward } = useNavigationStore();
  const canBack = useNavigationStore((s) => s.navHistoryCursor > 0);
  const canForward = useNavigationStore((s) => s.navHistoryCursor < s.navHistory.length - 1);
  const tagId = useNavigationStore((s) => s.selectedTagId);
  const [tagName, setTagName] = useState<string | null>(null);
  const [scrolled, setScrolled] = useState(false);
  const layout = useLayoutClass();

  useEffect(() => {
    if (!scroller) return;
    const onScroll = () => setScrolled(scroller.scrollTop > 30);
    onScroll();
    scroller.addEventListener("scroll", onScroll, { passive: true });
    return () => scroller.removeEventListener("scroll", onScroll);
  }, [scroller, page]);

  useEffect(() => {
    if (page !== "tag-filter" || !tagId) return;
    let current = true;
    setTagName(null);
    commandClient
      .listTags()
      .then((tags) => current && setTagName(tags.find((t) => t.id === tagId)?.name ?? null))
      .catch(() => undefined);
    return () => {
      current = false;
    };
  }, [page, tagId]);

  const toggleSidebar = useCallback(() => {
    const f = useFrameStore.getState();
    if (layout === "narrow") setFrame({ drawerOpen: !f.drawerOpen });
    else setFrame({ sidebarHidden: !f.sidebarHidden });
  }, [layout]);

  const typography = useFrameStore((s) => s.typographyOpen);
  const label = typography ? "Typography" : pageTitle(page, tagName);
  // Inside the shell the empty parts of the bar move the window; controls stay clickable.
  const drag = inShell() ? "" : undefined;
  return (
    <header className="titlebar">
      <div className="titlebar-nav">
        <button type="button" className="icon-button" onClick={toggleSidebar} aria-label="Toggle sidebar" title={`Toggle sidebar (${MOD_LABEL}/)`}>
          <PanelLeft size={16} strokeWidth={1.75} aria-hidden />
        </button>
        <button type="button" className="icon-button" onClick={goBack} disabled={!canBack} aria-label="Back" title={`Back (${MOD_LABEL}[)`}>
          <ChevronLeft size={17} strokeWidth={1.75} aria-hidden />
        </button>
        <button type="button" className="icon-button" onClick={goForward} disabled={!canForward} aria-label="Forward" title={`Forward (${MOD_LABEL}])`}>
          <ChevronRight size={17} strokeWidth={1.75} aria-hidden />
        </button>
      </div>
      {scrolled && (
        <button type="button" className="page-label to-top" onClick={() => scroller?.scrollTo({ top: 0, behavior: "smooth" })}>
          <ArrowUp size={14} strokeWidth={2} aria-hidden /> Back to top
        </button>
      )}
      <div className="titlebar-drag" data-drag-region={drag}>
        {!scrolled && (
          <h1 className="page-label" data-testid="page-title">
            {label}
          </h1>
        )}
        {isDemoMode() && (
          <span className="demo-badge" title={`Showing demo data. Changes aren't saved or synced. Exit from ${MOD_LABEL}K.`}>
            Demo
          </span>
        )}
      </div>
      {/* Outside the drag region: a press there would move the window. */}
      {page === "chat" && <div id="chat-titlebar-slot" />}
      <div className="titlebar-actions" ref={actionsRef} />
      {page === "chat" && (
        <button type="button" className="icon-button text" onClick={() => window.dispatchEvent(new Event("norla:new-chat"))}>
          New chat
        </button>
      )}
      <button type="button" className="icon-button" onClick={() => setFrame({ searchOpen: !useFrameStore.getState().searchOpen })} aria-label="Search" title={`Search (${MOD_LABEL}K)`}>
        <Search size={16} strokeWidth={1.75} aria-hidden />
      </button>
    </header>
  );
}
