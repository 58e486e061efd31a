// The 26 planner tools as agents see them. Models pick and fill tools by
// these names, descriptions and schemas alone, so every text here is part of
// the contract with them: change one only on purpose.

export interface JsonSchemaProperty {
  type: "string" | "number" | "boolean" | "object" | "array";
  enum?: readonly string[];
  items?: { type: "string" };
  description?: string;
}

export interface ToolInputSchema {
  type: "object";
  properties: Record<string, JsonSchemaProperty>;
  required?: readonly string[];
}

/** One tool as handed to Anthropic's Messages API (and the source of every other form). */
export interface ToolDefinition {
  name: string;
  description?: string;
  input_schema: ToolInputSchema;
}

const ITEM_TYPE_ENUM = ["goal", "project", "todo", "routine"] as const;

const str = (description?: string): JsonSchemaProperty => (description === undefined ? { type: "string" } : { type: "string", description });
const oneOf = (values: readonly string[], description?: string): JsonSchemaProperty =>
  description === undefined ? { type: "string", enum: values } : { type: "string", enum: values, description };
const noInput: ToolInputSchema = { type: "object", properties: {} };
const idOnly: ToolInputSchema = { type: "object", properties: { id: str() }, required: ["id"] };

const CREATE_ITEM_PROPERTIES = [
  "Type-specific properties JSON. Populate everything the user's request implies.",
  "Goal: { status: 'not_started'|'active'|'achieved'|'paused'|'abandoned' (default 'active' if starting now), start_date?: 'YYYY-MM-DD', end_date?: 'YYYY-MM-DD' (target completion, e.g. year-end for 'this year'), due_date?: 'YYYY-MM-DD' (hard deadline if user said 'by X'), description?: string }.",
  "Project: same shape with status 'not_started'|'in_progress'|'done'|'cancelled' (default 'in_progress' if work starts now). Also accepts routine_id?: string when a project belongs to a routine (rarely user-driven; usually leave unset).",
  "Todo: { status: 'todo'|'done'|'cancelled' (default 'todo'), priority: 'urgent'|'high'|'medium'|'low'|'none' (default 'none'), due_date?: 'YYYY-MM-DD', description?: string, bucket?: 'anytime' (set when user says 'anytime' rather than 'inbox'), routine_id?: string (only when spawning manually from a routine — rarely needed) }. To assign a calendar day or time block, create the todo and then call `schedule_task`.",
  "Routine: { description?: string, paused?: boolean, trigger: schedule-based | completion-based, instance_defaults: { default_priority?: 'urgent'|'high'|'medium'|'low'|'none' } }. Schedule-based trigger shape: { type: 'schedule_based', rrule: string, first_run?: 'YYYY-MM-DD', end_date?: 'YYYY-MM-DD' }. Supported RRULE parts: FREQ=DAILY|WEEKLY|MONTHLY|YEARLY, INTERVAL=N, BYDAY (weekly: 'MO,WE,FR'; monthly/yearly ordinal: '1MO' for first Monday, '-1FR' for last Friday), BYMONTHDAY (1..31 or -1 for last day; comma-separated), BYMONTH (1..12 for yearly). Examples: every weekday → 'FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR'; every Monday → 'FREQ=WEEKLY;BYDAY=MO'; monthly on the 1st → 'FREQ=MONTHLY;BYMONTHDAY=1'; every 2 weeks → 'FREQ=WEEKLY;INTERVAL=2'; yearly on May 26 → 'FREQ=YEARLY;BYMONTH=5;BYMONTHDAY=26'. Completion-based trigger shape: { type: 'completion_based', completion_offset: { amount: number, unit: 'day'|'week'|'month' } } — use when the user says 'every N days/weeks after I finish'.",
  "Resolve relative dates ('this year', 'next month', 'tomorrow') to absolute YYYY-MM-DD before passing. Never invent dates the user didn't mention.",
].join("\n");

export const plannerTools: readonly ToolDefinition[] = [
  {
    name: "search_items",
    description:
      "Search for items (goals, projects, tasks) by text query. By default only ACTIVE items are returned — done/cancelled/achieved/abandoned and trashed items are excluded. Pass include_terminal=true when the user refers to something they already finished, cancelled, or archived (e.g. 'reopen the task I finished yesterday').",
    input_schema: {
      type: "object",
      properties: {
        query: str("Search query"),
        include_terminal: { type: "boolean", description: "Also match completed/cancelled/archived and trashed items. Default false." },
      },
      required: ["query"],
    },
  },
  {
    name: "list_items",
    description: "List all items of a given type.",
    input_schema: {
      type: "object",
      properties: { item_type: oneOf(ITEM_TYPE_ENUM, "Type of items to list") },
      required: ["item_type"],
    },
  },
  {
    name: "get_item",
    description: "Get the full details (title, type, properties, timestamps) of a single item by id.",
    input_schema: idOnly,
  },
  { name: "get_today_tasks", description: "Get all tasks scheduled for today.", input_schema: noInput },
  { name: "get_unscheduled_tasks", description: "Get all tasks with no scheduled date.", input_schema: noInput },
  {
    name: "list_tasks_by_date_range",
    description:
      "List tasks whose schedule date or due date falls within the given date range (inclusive). Useful for 'this week', 'overdue', 'next 7 days', etc.",
    input_schema: {
      type: "object",
      properties: {
        start_date: str("Inclusive start, YYYY-MM-DD"),
        end_date: str("Inclusive end, YYYY-MM-DD"),
        match: oneOf(["schedule", "due", "either"], "Which date to match against. Defaults to 'either'."),
      },
      required: ["start_date", "end_date"],
    },
  },
  {
    name: "create_item",
    description:
      "Create a new goal, project, todo, or routine. Hierarchy is goal -> project -> todo. When the new item logically belongs under an existing parent (e.g. a todo that is part of a project the user just mentioned, or a project that belongs to a goal), pass `parent_id` so the parent edge is created atomically with the item. Only legal edges are goal -> project and project -> todo; skip-levels (goal -> todo) are rejected. Routines are NOT part of the hierarchy — they are standalone recipes that spawn todos and never accept a `parent_id`. Omit `parent_id` only when the user explicitly wants a standalone/inbox item, or for routines. ALWAYS populate `properties` with everything the user's request implies — status, dates, priority, description, trigger. Don't create a bare item and patch it later.",
    input_schema: {
      type: "object",
      properties: {
        item_type: oneOf(ITEM_TYPE_ENUM),
        title: str(),
        parent_id: str(
          "Optional parent item id. If provided, a `parent` relation is created from parent_id -> new item right after creation. Use the existing parent's id when the user is building out a project (todos belong to it) or a goal (projects belong to it). Do NOT pass this for routines.",
        ),
        properties: { type: "object", description: CREATE_ITEM_PROPERTIES },
      },
      required: ["item_type", "title"],
    },
  },
  {
    name: "update_item",
    description:
      "Update an existing item's title or properties. The `properties` object is MERGED into the existing properties: fields you include overwrite, fields you omit are preserved, and setting a field to null removes it (e.g. { due_date: null } clears the deadline). Property schema per type matches `create_item`. Use this to: change status/priority/dates, edit descriptions, rewrite/reset/reorganize existing items, move extra title text into description/notes, retag a project under a different goal (via relation tools, not properties), pause/unpause a routine (`paused: true|false`), change a routine's trigger (rrule/first_run/end_date for schedule-based, or completion_offset for completion-based), adjust instance_defaults, etc. Prefer this over deleting and recreating items. Do NOT use this to schedule a todo on a date — call `schedule_task` instead.",
    input_schema: {
      type: "object",
      properties: {
        id: str(),
        title: str(),
        properties: {
          type: "object",
          description:
            "Partial properties patch. See `create_item` for the per-type schema (goal/project/todo/routine). Only include the fields you intend to change; existing fields you omit are kept as-is. Set a field to null to remove it. Nested objects (a routine's `trigger`, `instance_defaults`) are replaced whole when included — pass the complete nested object.",
        },
      },
      required: ["id"],
    },
  },
  { name: "delete_item", description: "Soft-delete an item (moves to trash, recoverable via restore_item).", input_schema: idOnly },
  {
    name: "delete_items",
    description:
      "Soft-delete multiple items in one batch (moves them to trash, recoverable via restore_item). Use this instead of repeated delete_item calls whenever the user has approved deleting more than one item.",
    input_schema: {
      type: "object",
      properties: { ids: { type: "array", items: { type: "string" }, description: "Item IDs to soft-delete." } },
      required: ["ids"],
    },
  },
  { name: "restore_item", description: "Restore a previously soft-deleted item.", input_schema: idOnly },
  { name: "complete_task", description: "Mark a todo as done. Shortcut for update_item with status=done.", input_schema: idOnly },
  { name: "uncomplete_task", description: "Reopen a done/cancelled todo — set its status back to todo.", input_schema: idOnly },
  {
    name: "schedule_task",
    description:
      "Schedule a task on the calendar. Use mode='dated' for a day-only assignment, or mode='scheduled' for a fixed time block. If mode is omitted, it is inferred from whether scheduled_start contains 'T'.",
    input_schema: {
      type: "object",
      properties: {
        id: str("Task ID"),
        mode: oneOf(["dated", "scheduled"], "'dated' for day-only, 'scheduled' for a time block"),
        scheduled_start: str("YYYY-MM-DD for dated, or ISO datetime (e.g. 2026-04-09T09:00:00) for scheduled"),
        scheduled_end: str("ISO datetime end (scheduled mode only)"),
        estimated_duration_minutes: { type: "number" },
      },
      required: ["id", "scheduled_start"],
    },
  },
  { name: "unschedule_task", description: "Remove a task's schedule — make it floating again.", input_schema: idOnly },
  {
    name: "create_relation",
    description:
      "Create a parent relation between two items. Only allowed edges: goal -> project, project -> todo. Same-type nesting and skip-levels (e.g. goal -> todo) are rejected. Relations are many-to-many — one child can have multiple parents.",
    input_schema: {
      type: "object",
      properties: {
        from_id: str("Parent item ID (goal or project)"),
        to_id: str("Child item ID (project or todo)"),
        rel_type: oneOf(["parent"]),
      },
      required: ["from_id", "to_id", "rel_type"],
    },
  },
  {
    name: "remove_parent",
    description: "Remove a parent relation between two items (identified by parent and child ids).",
    input_schema: {
      type: "object",
      properties: { from_id: str("Parent item ID"), to_id: str("Child item ID") },
      required: ["from_id", "to_id"],
    },
  },
  { name: "get_children", description: "List the direct child items (ids + titles) of a goal/project/task.", input_schema: idOnly },
  { name: "get_parents", description: "List the direct parent items (ids + titles) of an item.", input_schema: idOnly },
  { name: "list_tags", description: "List all tags.", input_schema: noInput },
  {
    name: "create_tag",
    description: "Create a new tag by name. Returns the created tag. Idempotent: returns existing tag if name already taken.",
    input_schema: {
      type: "object",
      properties: { name: str(), color: str("Optional hex color, e.g. #3B82F6") },
      required: ["name"],
    },
  },
  {
    name: "tag_item",
    description: "Attach a tag to an item. Tag is identified by name; created automatically if it doesn't exist.",
    input_schema: { type: "object", properties: { item_id: str(), tag_name: str() }, required: ["item_id", "tag_name"] },
  },
  {
    name: "untag_item",
    description: "Remove a tag (by name) from an item.",
    input_schema: { type: "object", properties: { item_id: str(), tag_name: str() }, required: ["item_id", "tag_name"] },
  },
  {
    name: "get_item_tags",
    description: "Get the list of tags attached to an item.",
    input_schema: { type: "object", properties: { item_id: str() }, required: ["item_id"] },
  },
  {
    name: "get_items_by_tag",
    description: "Find all items that have a given tag (by name).",
    input_schema: { type: "object", properties: { tag_name: str() }, required: ["tag_name"] },
  },
  {
    name: "cleanup_invalid_relations",
    description:
      "Delete all parent relations that violate the hierarchy rule (only goal -> project and project -> todo are allowed). Also removes orphan edges and self-loops. Returns a report of what was removed. Destructive — confirm with the user before running unless they explicitly asked to clean up.",
    input_schema: noInput,
  },
];

// ---- Behaviour hints (MCP form only) ---------------------------------------

/** Tools that only read: they answer at once and clients may run them without asking. */
export const READ_ONLY_TOOLS: ReadonlySet<string> = new Set([
  "search_items",
  "list_items",
  "get_item",
  "get_today_tasks",
  "get_unscheduled_tasks",
  "list_tasks_by_date_range",
  "get_children",
  "get_parents",
  "list_tags",
  "get_item_tags",
  "get_items_by_tag",
]);

const DESTRUCTIVE_TOOLS: ReadonlySet<string> = new Set(["delete_item", "delete_items", "cleanup_invalid_relations"]);

// Writes whose repetition with the same input leaves the planner as one call
// left it. create_item and create_relation add a new row every time.
const IDEMPOTENT_TOOLS: ReadonlySet<string> = new Set([
  "update_item",
  "delete_item",
  "delete_items",
  "restore_item",
  "complete_task",
  "uncomplete_task",
  "schedule_task",
  "unschedule_task",
  "remove_parent",
  "create_tag",
  "tag_item",
  "untag_item",
  "cleanup_invalid_relations",
]);

export interface McpToolAnnotations {
  readOnlyHint: boolean;
  destructiveHint?: boolean;
  idempotentHint?: boolean;
  openWorldHint: boolean;
}

export interface McpTool {
  name: string;
  description?: string;
  inputSchema: ToolInputSchema;
  annotations: McpToolAnnotations;
}

// MCP's defaults assume the worst (a write, destructive, open world), so
// every hint is spelled out. The planner is a closed world: tools touch
// only the user's own workspace.
function annotationsFor(name: string): McpToolAnnotations {
  if (READ_ONLY_TOOLS.has(name)) return { readOnlyHint: true, openWorldHint: false };
  return {
    readOnlyHint: false,
    destructiveHint: DESTRUCTIVE_TOOLS.has(name),
    idempotentHint: IDEMPOTENT_TOOLS.has(name),
    openWorldHint: false,
  };
}

/** The list registered with the shell's MCP server. */
export function toMcpToolList(tools: readonly ToolDefinition[] = plannerTools): McpTool[] {
  return tools.map((tool) => ({
    name: tool.name,
    ...(tool.description === undefined ? {} : { description: tool.description }),
    inputSchema: tool.input_schema,
    annotations: annotationsFor(tool.name),
  }));
}

export interface OpenAiTool {
  type: "function";
  function: { name: string; description: string; parameters: ToolInputSchema };
}

/** The tools in the form of OpenAI's chat completions API. */
export function toOpenAiTools(tools: readonly ToolDefinition[] = plannerTools): OpenAiTool[] {
  return tools.map((tool) => ({
    type: "function",
    function: { name: tool.name, description: tool.description ?? "", parameters: tool.input_schema },
  }));
}
