// Which rows each list page shows, in which order and under which groups.
// Pure functions over the items and parent edges, so they are tested with
// plain rows and fixed days.

import { compareCompleted, isAnytime, isArchived, isCompletedListed, isInbox, isToday, isUpcoming, type ParentsOf } from "../../store/lists";
import { addDays, completionMoment, daysBetween, localDay, readProperties, scheduleDay } from "../../store/model";
import { NULL_SORT_ORDER, type Day, type Item, type Relation } from "../../store/types";

export interface Group {
  key: string;
  label: string;
  sublabel?: string;
  dateBadge: boolean;
  dropDay?: Day;
  /** A project group's head row and its progress, when the group stands for one. */
  project?: Item;
  progress?: Progress;
  rows: Item[];
}

export interface Progress {
  total: number;
  done: number;
}

export const MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];
export const WEEKDAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];

const position = (item: Item) => item.sort_order ?? NULL_SORT_ORDER;

export interface PlanData {
  items: readonly Item[];
  relations: readonly Relation[];
}

// Indexes over one read of the plan, built once and shared by the sidebar and
// the pages. The edges by id are kept as long as the relations are: a read
// after a change of items alone shares the previous read's relations (see
// planData.ts), so a write to one item does not index every edge again.
const itemMaps = new WeakMap<PlanData, Map<string, Item>>();
const parentIndexes = new WeakMap<PlanData, ParentsOf>();
const childIndexes = new WeakMap<PlanData, ParentsOf>();

interface Edges {
  /** Parent ids of each item, in relation order. */
  parents: Map<string, string[]>;
  /** Child ids of each item, in relation order. */
  children: Map<string, string[]>;
}
const edgeIndexes = new WeakMap<readonly Relation[], Edges>();

function edgesOf(relations: readonly Relation[]): Edges {
  let edges = edgeIndexes.get(relations);
  if (!edges) {
    edges = { parents: new Map(), children: new Map() };
    for (const rel of relations) {
      if (rel.rel_type !== "parent") continue;
      const up = edges.parents.get(rel.to_id);
      if (up) up.push(rel.from_id);
      else edges.parents.set(rel.to_id, [rel.from_id]);
      const down = edges.children.get(rel.from_id);
      if (down) down.push(rel.to_id);
      else edges.children.set(rel.from_id, [rel.to_id]);
    }
    edgeIndexes.set(relations, edges);
  }
  return edges;
}

/** The read's items by id. */
export function itemsById(data: PlanData): Map<string, Item> {
  let map = itemMaps.get(data);
  if (!map) {
    map = new Map();
    for (const item of data.items) map.set(item.id, item);
    itemMaps.set(data, map);
  }
  return map;
}

/** Looks up the rows behind edges lazily, once per id: most rows of a large planner are never asked about. */
function lookup(data: PlanData, ids: Map<string, string[]>): ParentsOf {
  const byId = itemsById(data);
  const found = new Map<string, readonly Item[]>();
  const none: readonly Item[] = [];
  return (id) => {
    let rows = found.get(id);
    if (rows === undefined) {
      const linked = ids.get(id);
      if (!linked) return none;
      const list: Item[] = [];
      for (const other of linked) {
        const row = byId.get(other);
        if (row) list.push(row);
      }
      rows = list;
      found.set(id, rows);
    }
    return rows;
  };
}

/** The parents of each item present in the read, in relation order. */
export function parentsFor(data: PlanData): ParentsOf {
  let index = parentIndexes.get(data);
  if (!index) {
    index = lookup(data, edgesOf(data.relations).parents);
    parentIndexes.set(data, index);
  }
  return index;
}

/** The children of each item present in the read, in relation order. */
export function childrenFor(data: PlanData): ParentsOf {
  let index = childIndexes.get(data);
  if (!index) {
    index = lookup(data, edgesOf(data.relations).children);
    childIndexes.set(data, index);
  }
  return index;
}

/** Sorts by a key computed once per row, not once per comparison. */
function sortByKey<K>(rows: Item[], key: (item: Item) => K, compare: (a: K, b: K) => number): Item[] {
  const keyed = rows.map((item) => ({ item, k: key(item) }));
  keyed.sort((a, b) => compare(a.k, b.k));
  return keyed.map((e) => e.item);
}

const timeOf = (moment: string | null | undefined) => {
  const t = Date.parse(moment ?? "");
  return Number.isNaN(t) ? -Infinity : t;
};

const NO_PARENTS: readonly Item[] = [];

/**
 * Whether a row is in the Inbox; its parents are looked at only when it
 * qualifies on its own, and without listing them.
 */
function inboxTest(data: PlanData): (item: Item) => boolean {
  const parents = edgesOf(data.relations).parents;
  const byId = itemsById(data);
  const underProject = (id: string) => parents.get(id)?.some((p) => byId.get(p)?.type === "project") ?? false;
  return (item) => isInbox(item, NO_PARENTS) && !underProject(item.id);
}

export function inboxRows(data: PlanData): Item[] {
  return data.items.filter(inboxTest(data));
}

const STATUS_RANK: Record<string, number> = { todo: 0, done: 1, cancelled: 2 };

function statusRank(item: Item): number {
  const status = readProperties(item).status;
  if (status === undefined) return 0;
  return typeof status === "string" && status in STATUS_RANK ? STATUS_RANK[status] : 3;
}

/** Today's status order: open, done, cancelled, others; then position. */
export function compareTodayStatus(a: Item, b: Item): number {
  return statusRank(a) - statusRank(b) || position(a) - position(b);
}

export function todayRows({ items }: PlanData, today: Day): Item[] {
  return items.filter((i) => isToday(i, today)).sort(compareTodayStatus);
}

/** Today in project mode: rows under their first project parent, loose rows in a group of their own first. */
export function todayProjectGroups(rows: readonly Item[], parentsOf: ParentsOf): Group[] {
  const loose: Item[] = [];
  const byProject = new Map<string, Group>();
  for (const row of rows) {
    const project = parentsOf(row.id).find((p) => p.type === "project");
    if (!project) {
      loose.push(row);
      continue;
    }
    let group = byProject.get(project.id);
    if (!group) {
      group = { key: project.id, label: project.title || "Untitled", dateBadge: false, project, rows: [] };
      byProject.set(project.id, group);
    }
    group.rows.push(row);
  }
  const groups = [...byProject.values()];
  return loose.length > 0 ? [{ key: "no-project", label: "No project", dateBadge: false, rows: loose }, ...groups] : groups;
}

function upcomingDay(item: Item): Day | undefined {
  const props = readProperties(item);
  const day = scheduleDay(props.schedule);
  if (day !== undefined) return day;
  return typeof props.due_date === "string" && props.due_date !== "" ? props.due_date : undefined;
}

export function upcomingRows({ items }: PlanData, today: Day): Item[] {
  const rows = items.filter((i) => isUpcoming(i, today));
  const day = new Map(rows.map((r) => [r.id, upcomingDay(r) as Day]));
  return rows.sort((a, b) => {
    const da = day.get(a.id) as Day;
    const db = day.get(b.id) as Day;
    return da < db ? -1 : da > db ? 1 : position(a) - position(b);
  });
}

const monthOf = (day: Day) => day.slice(0, 7);
const yearOf = (day: Day) => Number(day.slice(0, 4));
const monthStart = (year: number, month: number) => `${String(year).padStart(4, "0")}-${String(month + 1).padStart(2, "0")}-01`;

function lastDayOfMonth(year: number, month: number): number {
  return new Date(year, month + 1, 0, 12).getDate();
}

/** Upcoming: seven day groups, the month groups, the rest of the year, next year, then "Future". */
export function upcomingGroups(rows: readonly Item[], today: Day): Group[] {
  const groups: Group[] = [];
  const placed = new Set<string>();
  const rowsOn = (test: (day: Day) => boolean) => {
    const out: Item[] = [];
    for (const row of rows) {
      if (placed.has(row.id)) continue;
      const day = upcomingDay(row);
      if (day !== undefined && test(day)) {
        out.push(row);
        placed.add(row.id);
      }
    }
    return out;
  };

  for (let n = 1; n <= 7; n++) {
    const day = addDays(today, n);
    const weekday = new Date(`${day}T12:00:00`).getDay();
    groups.push({
      key: day,
      label: String(Number(day.slice(8, 10))),
      sublabel: n === 1 ? "Tomorrow" : WEEKDAYS[weekday],
      dateBadge: false,
      dropDay: day,
      rows: rowsOn((d) => d === day),
    });
  }

  const year = yearOf(today);
  const month = Number(today.slice(5, 7)) - 1;
  const eighth = addDays(today, 8);
  const own = rowsOn((d) => monthOf(d) === monthOf(today));
  if (own.length > 0) {
    const last = lastDayOfMonth(year, month);
    const from = Number(eighth.slice(8, 10));
    groups.push({
      key: monthOf(today),
      label: MONTHS[month],
      sublabel: monthOf(eighth) === monthOf(today) ? `${from}\u2013${last}` : undefined,
      dateBadge: true,
      dropDay: eighth,
      rows: own,
    });
  }
  let lastYear = year;
  let lastMonth = month;
  for (let k = 1; k <= 2; k++) {
    const m = (month + k) % 12;
    const y = year + Math.floor((month + k) / 12);
    const key = monthStart(y, m).slice(0, 7);
    groups.push({
      key,
      label: MONTHS[m],
      sublabel: y !== year ? String(y) : undefined,
      dateBadge: true,
      dropDay: monthStart(y, m),
      rows: rowsOn((d) => monthOf(d) === key),
    });
    lastYear = y;
    lastMonth = m;
  }
  if (lastYear === year) {
    for (let m = lastMonth + 1; m < 12; m++) {
      const key = monthStart(year, m).slice(0, 7);
      const inMonth = rowsOn((d) => monthOf(d) === key);
      if (inMonth.length > 0) groups.push({ key, label: MONTHS[m], dateBadge: true, dropDay: monthStart(year, m), rows: inMonth });
    }
  }
  const nextYear = rowsOn((d) => yearOf(d) === year + 1);
  if (nextYear.length > 0) groups.push({ key: String(year + 1), label: String(year + 1), dateBadge: true, dropDay: `${year + 1}-01-01`, rows: nextYear });
  const future = rowsOn(() => true);
  if (future.length > 0) groups.push({ key: "future", label: "Future", dateBadge: true, dropDay: `${year + 2}-01-01`, rows: future });
  return groups;
}

export function anytimeRows({ items }: PlanData): Item[] {
  return items.filter(isAnytime);
}

/** A project's to-dos done out of all (archived ones count only for an archived project). */
export function projectProgress(project: Item, children: readonly Item[]): Progress {
  let total = 0;
  let done = 0;
  for (const child of children) {
    if (child.type !== "todo" || (child.deleted && !project.deleted)) continue;
    total += 1;
    const status = readProperties(child).status;
    if (status === "done" || status === "cancelled") done += 1;
  }
  return { total, done };
}

/**
 * Anytime: loose to-dos, then projects without to-dos here, as one flat list;
 * then one group per project with its to-dos.
 */
export function anytimeGroups(rows: readonly Item[], data: PlanData): Group[] {
  const parentsOf = parentsFor(data);
  const childrenOf = childrenFor(data);
  const loose: Item[] = [];
  const projectGroups = new Map<string, Group>();
  const groupFor = (project: Item) => {
    let group = projectGroups.get(project.id);
    if (!group) {
      group = {
        key: project.id,
        label: project.title || "Untitled",
        dateBadge: false,
        project,
        progress: projectProgress(project, childrenOf(project.id)),
        rows: [],
      };
      projectGroups.set(project.id, group);
    }
    return group;
  };
  for (const row of rows) {
    if (row.type === "project") {
      groupFor(row);
      continue;
    }
    const project = parentsOf(row.id).find((p) => p.type === "project");
    if (project) groupFor(project).rows.push(row);
    else loose.push(row);
  }
  const all = [...projectGroups.values()];
  const empty = all.filter((g) => g.rows.length === 0);
  const filled = all.filter((g) => g.rows.length > 0);
  const flat: Group = { key: "loose", label: "", dateBadge: false, rows: [...loose, ...empty.map((g) => g.project as Item)] };
  return [...(flat.rows.length > 0 ? [flat] : []), ...filled];
}

export function typeRows({ items }: PlanData, type: "project" | "goal" | "routine"): Item[] {
  return items.filter((i) => !i.deleted && i.type === type);
}

/** Latest completion first, then latest change first (as the store's list rule). */
export function completedRows({ items }: PlanData): Item[] {
  return sortByKey(
    items.filter(isCompletedListed),
    (item) => ({ t: timeOf(completionMoment(item)), u: item.updated_at }),
    (a, b) => (a.t !== b.t ? (b.t > a.t ? 1 : -1) : b.u < a.u ? -1 : b.u > a.u ? 1 : 0),
  );
}

export { compareCompleted };

/** Completed: "Today", "Yesterday", then one group per month (with the year when not this one). */
export function completedGroups(rows: readonly Item[], today: Day): Group[] {
  const groups: Group[] = [];
  const byKey = new Map<string, Group>();
  const yesterday = addDays(today, -1);
  for (const row of rows) {
    const at = new Date(completionMoment(row));
    const day = Number.isNaN(at.getTime()) ? today : localDay(at);
    let key: string;
    let make: () => Group;
    if (day >= today) {
      key = "today";
      make = () => ({ key, label: "Today", dateBadge: false, rows: [] });
    } else if (day === yesterday) {
      key = "yesterday";
      make = () => ({ key, label: "Yesterday", dateBadge: false, rows: [] });
    } else {
      key = monthOf(day);
      const y = yearOf(day);
      const label = MONTHS[Number(day.slice(5, 7)) - 1];
      make = () => ({ key, label, sublabel: y !== yearOf(today) ? String(y) : undefined, dateBadge: true, rows: [] });
    }
    let group = byKey.get(key);
    if (!group) {
      group = make();
      byKey.set(key, group);
      groups.push(group);
    }
    group.rows.push(row);
  }
  return groups;
}

/** The moment an archive row is ordered and grouped by. */
export function archiveMoment(item: Item): string | null {
  return item.deleted ? item.deleted_at : item.updated_at;
}

export function archiveRows(data: PlanData): Item[] {
  const parentsOf = parentsFor(data);
  const rows = data.items.filter((i) => isArchived(i, parentsOf));
  return sortByKey(rows, (i) => timeOf(archiveMoment(i)), (a, b) => (b === a ? 0 : b > a ? 1 : -1));
}

/** The archive group label of a moment relative to today. */
export function archiveLabel(moment: string | null, today: Day): string {
  const at = moment ? new Date(moment) : new Date(NaN);
  if (Number.isNaN(at.getTime())) return "Undated";
  const day = localDay(at);
  const ago = daysBetween(day, today);
  if (ago <= 0) return "Today";
  if (ago === 1) return "Yesterday";
  const weekdayToday = new Date(`${today}T12:00:00`).getDay();
  if (ago <= weekdayToday) return WEEKDAYS[at.getDay()];
  const label = `${MONTHS[at.getMonth()]} ${at.getDate()}`;
  return at.getFullYear() !== yearOf(today) ? `${label}, ${at.getFullYear()}` : label;
}

export function archiveGroups(rows: readonly Item[], today: Day): Group[] {
  const groups: Group[] = [];
  const byLabel = new Map<string, Group>();
  for (const row of rows) {
    const label = archiveLabel(archiveMoment(row), today);
    let group = byLabel.get(label);
    if (!group) {
      group = { key: label, label, dateBadge: false, rows: [] };
      byLabel.set(label, group);
      groups.push(group);
    }
    group.rows.push(row);
  }
  return groups;
}

export interface SidebarCounts {
  inbox: number;
  today: number;
  /** Today's to-dos due today or earlier. */
  todayDue: number;
  upcoming: number;
  anytime: number;
}

export function sidebarCounts(data: PlanData, today: Day): SidebarCounts {
  const inInbox = inboxTest(data);
  const counts: SidebarCounts = { inbox: 0, today: 0, todayDue: 0, upcoming: 0, anytime: 0 };
  for (const item of data.items) {
    if (item.deleted) continue;
    if (inInbox(item)) counts.inbox += 1;
    if (isToday(item, today)) {
      counts.today += 1;
      const due = readProperties(item).due_date;
      if (typeof due === "string" && due !== "" && due <= today) counts.todayDue += 1;
    }
    if (isUpcoming(item, today)) counts.upcoming += 1;
    if (isAnytime(item)) counts.anytime += 1;
  }
  return counts;
}
