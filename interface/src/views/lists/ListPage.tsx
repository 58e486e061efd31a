// One list page: loads its rows through the page cache, shows them grouped
// and windowed, creates new items from its add button or Control-N, and
// offers the tag filter bar where the page has one.

import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from "react";
import type { ReactNode } from "react";
import { createPortal } from "react-dom";
import { Plus, RotateCcw } from "lucide-react";
import { createItemAtTop } from "../../store/itemOps";
import { commandClient } from "../../store/instance";
import { readProperties, today as todayOf } from "../../store/model";
import type { Day, Item, Tag } from "../../store/types";
import { toast } from "../../store/errors";
import { nav, useNavigationStore } from "../frame/navigation";
import { pageValue, usePageLoader, usePageRows, usePublishVisibleIds } from "./pageCache";
import { childrenFor, itemsById, projectProgress, type Group, type PlanData, type Progress } from "./pageRows";
import { loadPlan, loadTagIndex, projectOf, type TagIndex } from "./planData";
import { ListView } from "./ListView";
import { Row, type RowMeta } from "./Row";
import { TagBar } from "./TagBar";
import { MOD_LABEL } from "../frame/layout";
import { plural } from "../frame/actions";

/** Where a page puts its buttons in the title bar. */
export const TitleActionsContext = createContext<HTMLElement | null>(null);

export function TitleActions({ children }: { children: ReactNode }) {
  const target = useContext(TitleActionsContext);
  return target ? createPortal(children, target) : null;
}

export interface AddSpec {
  type: "todo" | "project" | "goal" | "routine";
  title: string;
  properties?: (today: Day) => Record<string, unknown>;
  label: string;
}

export interface PageSpec {
  /** Cache key: the page key, or "tag:" + id. */
  key: string;
  label: string;
  build: (data: PlanData, today: Day, tags: TagIndex) => Group[];
  add?: AddSpec;
  empty: string;
  tagBar?: boolean;
  showDay?: boolean;
  /** Rows listed at first and added per step (Completed). */
  pageSize?: number;
  /** Called after each reload with the rows before and after. */
  afterReload?: (before: readonly Item[] | undefined, after: readonly Item[], data: PlanData) => void;
  /** Extra title-bar controls. */
  actions?: ReactNode;
  /** Work to do each time the page is shown, before its rows are read again. */
  onShow?: () => Promise<unknown>;
}

export interface PageModel {
  groups: Group[];
  rows: Item[];
  tags: TagIndex;
  parentTitle: Map<string, string>;
  progress: Map<string, Progress>;
  today: Day;
}

function buildModel(spec: PageSpec, data: PlanData, tags: TagIndex, today: Day): PageModel {
  const groups = spec.build(data, today, tags);
  const rows = groups.flatMap((g) => g.rows);
  const parents = projectOf(data);
  const childrenOf = childrenFor(data);
  const parentTitle = new Map<string, string>();
  const progress = new Map<string, Progress>();
  for (const row of rows) {
    const parent = parents(row.id);
    if (parent?.title) parentTitle.set(row.id, parent.title);
    if (row.type === "project") progress.set(row.id, projectProgress(row, childrenOf(row.id)));
  }
  return { groups, rows, tags, parentTitle, progress, today };
}

export function ListPage({ spec }: { spec: PageSpec }) {
  const [state, setModel] = usePageRows<PageModel>(spec.key);
  const model = state.value;
  const [tagFilter, setTagFilter] = useState<string | null>(null);
  const [limit, setLimit] = useState(spec.pageSize ?? Infinity);
  const selectedIds = useNavigationStore((s) => s.selectedIds);
  const openId = useNavigationStore((s) => s.selectedItemId);
  const keyboardNav = useNavigationStore((s) => s.keyboardNav);
  const lastSelected = useNavigationStore((s) => s.lastSelectedId);

  const reload = usePageLoader(spec.key, async (isStale) => {
    const day = todayOf();
    const [data, tags] = await Promise.all([loadPlan(), loadTagIndex()]);
    if (isStale()) return;
    const next = buildModel(spec, data, tags, day);
    let before: Item[] | undefined;
    setModel((prev) => {
      before = prev?.rows;
      return next;
    });
    spec.afterReload?.(before, next.rows, data);
  });

  useEffect(() => {
    if (!spec.onShow) return;
    let current = true;
    spec
      .onShow()
      .then(() => {
        if (current) void reload();
      })
      .catch(() => undefined);
    return () => {
      current = false;
    };
  }, [spec.key]); // eslint-disable-line react-hooks/exhaustive-deps

  // Rows dragged to a new place show there before the store write lands.
  useEffect(() => {
    const onReorder = (event: Event) => {
      const detail = (event as CustomEvent).detail;
      const incoming: Item[] = Array.isArray(detail) ? detail : Array.isArray(detail?.rows) ? detail.rows : [];
      if (incoming.length === 0) return;
      const prev = pageValue<PageModel>(spec.key);
      if (prev) setModel(applyOptimisticRows(prev, incoming));
    };
    window.addEventListener("norla:optimistic-reorder", onReorder);
    return () => window.removeEventListener("norla:optimistic-reorder", onReorder);
  }, [setModel, spec.key]);

  // Only tags carried by a row of this page are offered.
  const pageTags = useMemo<Tag[]>(() => {
    if (!spec.tagBar || !model) return [];
    const carried = new Set<string>();
    for (const row of model.rows) for (const id of model.tags.byItem.get(row.id) ?? []) carried.add(id);
    return model.tags.tags.filter((t) => carried.has(t.id));
  }, [model, spec.tagBar]);
  const activeFilter = tagFilter && pageTags.some((t) => t.id === tagFilter) ? tagFilter : null;

  const groups = useMemo<Group[]>(() => {
    if (!model) return [];
    let groups = model.groups;
    if (activeFilter) {
      groups = groups.map((g) => ({ ...g, rows: g.rows.filter((r) => model.tags.byItem.get(r.id)?.includes(activeFilter)) }));
    }
    if (Number.isFinite(limit)) {
      let left = limit;
      groups = groups
        .map((g) => {
          const rows = g.rows.slice(0, Math.max(0, left));
          left -= rows.length;
          return { ...g, rows };
        })
        .filter((g) => g.rows.length > 0);
    }
    return groups;
  }, [model, activeFilter, limit]);

  const visible = useMemo(() => groups.flatMap((g) => g.rows.map((r) => r.id)), [groups]);
  // The rows in display order, each once, for drops on them; read at the drop.
  const shownRows = useRef<Item[]>([]);
  shownRows.current = useMemo(() => {
    const seen = new Set<string>();
    return groups.flatMap((g) => g.rows).filter((r) => !seen.has(r.id) && seen.add(r.id) !== undefined);
  }, [groups]);
  const drag = useMemo(() => ({ rows: () => shownRows.current }), []);
  usePublishVisibleIds(spec.key, visible);
  const total = model ? (activeFilter ? model.rows.filter((r) => model.tags.byItem.get(r.id)?.includes(activeFilter)).length : model.rows.length) : 0;

  // Selecting the last listed row lists the next batch.
  useEffect(() => {
    if (!Number.isFinite(limit) || !lastSelected || visible.length === 0) return;
    if (lastSelected === visible[visible.length - 1] && total > visible.length) setLimit((l) => l + (spec.pageSize ?? 100));
  }, [lastSelected, visible, total, limit, spec.pageSize]);

  const add = useCallback(async () => {
    if (!spec.add) return;
    const day = todayOf();
    try {
      const item = await createItemAtTop(
        commandClient,
        spec.add.type,
        spec.add.title,
        model?.rows ?? [],
        spec.add.properties ? JSON.stringify(spec.add.properties(day)) : null,
      );
      await reload();
      nav().openItem(item.id);
    } catch (error) {
      console.error("[norla] create failed:", error);
      toast("Could not create the item");
    }
  }, [spec.add, model, reload]);

  useEffect(() => {
    if (!spec.add) return;
    const onNew = () => void add();
    window.addEventListener("norla:new-item", onNew);
    return () => window.removeEventListener("norla:new-item", onNew);
  }, [add, spec.add]);

  // One meta object per row and model, so a row whose own props are unchanged is not drawn again.
  const meta = useMemo(() => {
    const made = new Map<string, RowMeta>();
    return (item: Item, group: Group | null): RowMeta => {
      const key = (group?.project ? "p:" : "") + item.id;
      let m = made.get(key);
      if (!m) {
        const tagIds = model?.tags.byItem.get(item.id);
        m = {
          // Under its project's heading the project's name would only repeat.
          parentTitle: group?.project ? null : model?.parentTitle.get(item.id),
          tags: tagIds && model ? model.tags.tags.filter((t) => tagIds.includes(t.id)) : undefined,
          progress: model?.progress.get(item.id),
          showDay: spec.showDay,
        };
        made.set(key, m);
      }
      return m;
    };
  }, [model, spec.showDay]);

  const day = model?.today ?? todayOf();
  return (
    <div className="list-page" data-page-key={spec.key}>
      <TitleActions>
        {spec.actions}
        {spec.add && (
          <button type="button" className="icon-button" onClick={() => void add()} title={`${spec.add.label} (${MOD_LABEL}N)`} aria-label={spec.add.label}>
            <Plus size={17} strokeWidth={1.75} aria-hidden />
          </button>
        )}
      </TitleActions>
      {spec.tagBar && pageTags.length > 0 && <TagBar tags={pageTags} active={activeFilter} onChoose={setTagFilter} />}
      {state.error != null && (
        <div className={"load-error" + (model ? " inline" : "")} role="alert">
          <span>{model ? "Couldn't refresh this list." : "This list could not be loaded."}</span>
          <button type="button" onClick={() => void reload()}>
            <RotateCcw size={14} aria-hidden /> Retry
          </button>
        </div>
      )}
      {model && visible.length === 0 && !activeFilter && groups.every((g) => !g.label) ? (
        <p className="empty">{spec.empty}</p>
      ) : model ? (
        <ListView
          label={spec.label}
          groups={groups}
          focusId={keyboardNav ? lastSelected : null}
          drag={drag}
          row={(item, group) => <Row item={item} selected={selectedIds.has(item.id)} open={openId === item.id} today={day} meta={meta(item, group)} />}
        />
      ) : null}
      {Number.isFinite(limit) && total > visible.length && (
        <button type="button" className="show-more" onClick={() => setLimit((l) => l + (spec.pageSize ?? 100))}>
          Show {Math.min(spec.pageSize ?? 100, total - visible.length)} more
        </button>
      )}
    </div>
  );
}

/**
 * Replaces rows by the event's ones unless the page holds a strictly newer
 * version, and puts the event's rows of each group in the event's order.
 */
export function applyOptimisticRows(model: PageModel, incoming: readonly Item[]): PageModel {
  const valid = incoming.filter((r) => r && typeof r.id === "string");
  const byId = new Map(valid.map((r) => [r.id, r]));
  const rank = new Map(valid.map((r, i) => [r.id, i]));
  let changed = false;
  const swap = (row: Item) => {
    const next = byId.get(row.id);
    if (!next || Date.parse(row.updated_at) > Date.parse(next.updated_at)) return row;
    changed = true;
    return { ...row, ...next };
  };
  const groups = model.groups.map((g) => {
    const rows = g.rows.map(swap);
    // The event's rows take the group's slots they held, in the event's order.
    const slots = rows.flatMap((r, i) => (rank.has(r.id) ? [i] : []));
    const ordered = slots.map((i) => rows[i]).sort((a, b) => (rank.get(a.id) as number) - (rank.get(b.id) as number));
    slots.forEach((slot, k) => {
      if (rows[slot] !== ordered[k]) changed = true;
      rows[slot] = ordered[k];
    });
    return { ...g, rows };
  });
  if (!changed) return model;
  return { ...model, groups, rows: groups.flatMap((g) => g.rows) };
}

/** The Inbox's notice when rows it showed moved elsewhere (not completed or archived ones). */
export function movedOutNotice(before: readonly Item[] | undefined, after: readonly Item[], data: PlanData): void {
  if (!before) return;
  const now = new Set(after.map((r) => r.id));
  const byId = itemsById(data);
  let moved = 0;
  for (const row of before) {
    if (now.has(row.id)) continue;
    const current = byId.get(row.id);
    if (!current || current.deleted || current.type !== "todo") continue;
    const status = readProperties(current).status;
    if (status === "done" || status === "cancelled") continue;
    moved += 1;
  }
  if (moved > 0) toast(`${plural(moved, "todo")} moved out of Inbox`);
}
