// The list pages: rows, order, groups, add buttons and empty texts.

import { addDays } from "../../store/model";
import type { Item } from "../../store/types";
import {
  anytimeGroups,
  anytimeRows,
  archiveGroups,
  archiveRows,
  completedGroups,
  completedRows,
  inboxRows,
  todayProjectGroups,
  todayRows,
  typeRows,
  upcomingGroups,
  upcomingRows,
  itemsById,
  parentsFor,
  type Group,
} from "./pageRows";
import { movedOutNotice, type PageSpec } from "./ListPage";
import { spawnOnRoutinesOpen } from "../../store/routineServices";

const flat = (rows: Item[]): Group[] => [{ key: "all", label: "", dateBadge: false, rows }];

const TODO_DEFAULTS = { status: "todo", priority: "none" };

export const INBOX: PageSpec = {
  key: "inbox",
  label: "Inbox",
  build: (data) => flat(inboxRows(data)),
  add: { type: "todo", title: "New to-do", label: "New To-Do", properties: () => ({ ...TODO_DEFAULTS }) },
  empty: "Inbox is empty.",
  tagBar: true,
  afterReload: movedOutNotice,
};

export function todaySpec(mode: "status" | "project"): PageSpec {
  return {
    key: "today",
    label: "Today",
    build: (data, day) => {
      const rows = todayRows(data, day);
      return mode === "project" ? todayProjectGroups(rows, parentsFor(data)) : flat(rows);
    },
    add: { type: "todo", title: "New to-do", label: "New To-Do", properties: (day) => ({ ...TODO_DEFAULTS, schedule: { kind: "dated", date: day } }) },
    empty: "Nothing for today.",
  };
}

export const UPCOMING: PageSpec = {
  key: "upcoming",
  label: "Upcoming",
  build: (data, day) => upcomingGroups(upcomingRows(data, day), day),
  add: { type: "todo", title: "New to-do", label: "New To-Do", properties: (day) => ({ ...TODO_DEFAULTS, schedule: { kind: "dated", date: addDays(day, 1) } }) },
  empty: "Nothing upcoming.",
};

export const ANYTIME: PageSpec = {
  key: "anytime",
  label: "Anytime",
  build: (data) => anytimeGroups(anytimeRows(data), data),
  add: { type: "todo", title: "New to-do", label: "New To-Do", properties: () => ({ ...TODO_DEFAULTS, bucket: "anytime" }) },
  empty: "Nothing here yet.",
};

export const PROJECTS: PageSpec = {
  key: "projects",
  label: "Projects",
  build: (data) => flat(typeRows(data, "project")),
  add: { type: "project", title: "New project", label: "New Project" },
  empty: "No projects yet.",
  tagBar: true,
};

export const GOALS: PageSpec = {
  key: "goals",
  label: "Goals",
  build: (data) => flat(typeRows(data, "goal")),
  add: { type: "goal", title: "New goal", label: "New Goal" },
  empty: "No goals yet. Create your first goal!",
  tagBar: true,
};

export const ROUTINES: PageSpec = {
  key: "routines",
  label: "Routines",
  build: (data) => flat(typeRows(data, "routine")),
  add: {
    type: "routine",
    title: "New Routine",
    label: "New Routine",
    properties: () => ({ trigger: { type: "schedule_based", rrule: "FREQ=WEEKLY;INTERVAL=1" }, instance_defaults: {} }),
  },
  empty: "No routines yet.",
  onShow: spawnOnRoutinesOpen,
};

export const COMPLETED: PageSpec = {
  key: "completed",
  label: "Completed",
  build: (data, day) => completedGroups(completedRows(data), day),
  empty: "No completed items yet.",
  pageSize: 100,
  showDay: false,
};

export const ARCHIVE: PageSpec = {
  key: "archive",
  label: "Archive",
  build: (data, day) => archiveGroups(archiveRows(data), day),
  empty: "Archive is empty.",
};

export function tagSpec(tagId: string, name: string | null): PageSpec {
  return {
    key: "tag:" + tagId,
    label: name === null ? "Tag" : "# " + name,
    build: (data, _day, tags) => {
      const byId = itemsById(data);
      const rows: Item[] = [];
      for (const itemId of tags.byTag.get(tagId) ?? []) {
        const item = byId.get(itemId);
        if (item && !item.deleted) rows.push(item);
      }
      return flat(rows);
    },
    empty: "No items with this tag.",
    showDay: true,
  };
}
