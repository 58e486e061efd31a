// Row shapes of the six planner tables. The same shapes travel through
// memory, the persisted snapshot, sync change records, exports and tool
// results, so field names stay snake_case as they are stored.

export const ITEM_TYPES = ["goal", "project", "todo", "routine"] as const;
export type ItemType = (typeof ITEM_TYPES)[number];

export const GOAL_STATUSES = ["not_started", "active", "achieved", "paused", "abandoned"] as const;
export type GoalStatus = (typeof GOAL_STATUSES)[number];

export const PROJECT_STATUSES = ["not_started", "in_progress", "done", "cancelled"] as const;
export type ProjectStatus = (typeof PROJECT_STATUSES)[number];

export const TODO_STATUSES = ["todo", "done", "cancelled"] as const;
export type TodoStatus = (typeof TODO_STATUSES)[number];

export type ItemStatus = GoalStatus | ProjectStatus | TodoStatus;

export const PRIORITIES = ["urgent", "high", "medium", "low", "none"] as const;
export type Priority = (typeof PRIORITIES)[number];

/** Moment: ISO-8601 UTC with milliseconds, e.g. "2024-03-31T01:00:00.000Z". */
export type Moment = string;
/** Local day "YYYY-MM-DD". */
export type Day = string;
/** Local wall-clock date-time "YYYY-MM-DDTHH:MM:SS", no zone. */
export type LocalDateTime = string;

export interface Item {
  id: string;
  /** "goal" | "project" | "todo" | "routine"; older or foreign rows may hold other text. */
  type: ItemType | (string & {});
  title: string | null;
  /** JSON object serialised as text; content depends on `type`. */
  properties: string;
  deleted: boolean;
  deleted_at: Moment | null;
  created_by: string;
  created_at: Moment;
  updated_at: Moment;
  sort_order: number | null;
}

export const PARENT_REL = "parent";

export interface Relation {
  id: string;
  /** The parent. */
  from_id: string;
  /** The child. */
  to_id: string;
  rel_type: string;
  created_at: Moment;
  updated_at: Moment;
}

export interface Tag {
  id: string;
  name: string;
  color: string | null;
  created_at: Moment;
  updated_at: Moment;
}

/** Keyed by `item_id + ":" + tag_id`; see `itemTagKey`. */
export interface ItemTag {
  item_id: string;
  tag_id: string;
}

export interface Chat {
  id: string;
  title: string | null;
  created_at: Moment;
  updated_at: Moment;
}

export interface ChatMessage {
  id: string;
  chat_id: string;
  role: string;
  content: string;
  /** JSON object as text, or null. */
  metadata: string | null;
  created_at: Moment;
}

export type TableName = "items" | "relations" | "tags" | "item_tags" | "chats" | "chat_messages";

export interface TableRows {
  items: Item;
  relations: Relation;
  tags: Tag;
  item_tags: ItemTag;
  chats: Chat;
  chat_messages: ChatMessage;
}

// ---- Schedules -------------------------------------------------------------

export interface FloatingSchedule {
  kind: "floating";
}
export interface DatedSchedule {
  kind: "dated";
  date: Day;
}
export interface ScheduledBlock {
  kind: "scheduled";
  start: LocalDateTime;
  end: LocalDateTime;
}
export type Schedule = FloatingSchedule | DatedSchedule | ScheduledBlock;

// ---- Properties by type ----------------------------------------------------

/** Parsed `properties`; unknown keys are kept by the normaliser for non-routines. */
export type Properties = Record<string, unknown>;

/** Goals and projects carry the same keys; only their statuses differ. */
interface PlanProperties<S> {
  status: S;
  start_date?: Day;
  end_date?: Day;
  due_date?: Day;
  description?: string;
  completed_at?: Moment;
  visibility?: "public";
  [key: string]: unknown;
}

export type GoalProperties = PlanProperties<GoalStatus>;
export type ProjectProperties = PlanProperties<ProjectStatus>;

export interface TodoProperties {
  status: TodoStatus;
  priority: Priority;
  schedule?: Schedule;
  due_date?: Day;
  description?: string;
  bucket?: "anytime";
  routine_id?: string;
  completed_at?: Moment;
  [key: string]: unknown;
}

export type OffsetUnit = "day" | "week" | "month";

export interface CompletionOffset {
  amount: number;
  unit: OffsetUnit;
}

export interface ScheduleTrigger {
  type: "schedule_based";
  rrule: string;
  first_run?: Day;
  end_date?: Day;
}

export interface CompletionTrigger {
  type: "completion_based";
  completion_offset: CompletionOffset;
}

export type RoutineTrigger = ScheduleTrigger | CompletionTrigger;

export interface InstanceDefaults {
  default_priority?: Priority;
}

/** The routine normal form: exactly these keys, in this order. */
export interface RoutineProperties {
  description?: string;
  trigger: RoutineTrigger;
  instance_defaults: InstanceDefaults;
  last_generated_at?: Day;
  last_completed_at?: Day;
  paused: boolean;
}

export const DEFAULT_RRULE = "FREQ=WEEKLY;INTERVAL=1";
export const DEFAULT_COMPLETION_OFFSET: CompletionOffset = { amount: 1, unit: "week" };

/** Sort position used for items without one. */
export const NULL_SORT_ORDER = 9_999_999;
