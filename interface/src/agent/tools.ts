// The executor of the planner tools. Outside agents (through the MCP relay)
// and the in-app assistant both run their tool calls here, over the same
// store commands and item operations the planner's own views use, so an
// agent's change is exactly the change the user would have made.

import type { StoreClient } from "../store/commands";
import type { Item, Tag } from "../store/types";
import { PARENT_REL } from "../store/types";
import { archiveItem, archiveItems, createItemNormalized, linkParent, restoreItemCascade, unlinkParent, updateItemNormalized } from "../store/itemOps";
import { dayInZone, localDateTime, parseProperties, scheduleDay, today as localToday } from "../store/model";
import type { JsonSchemaProperty, ToolDefinition } from "./catalogue";
import { plannerTools, READ_ONLY_TOOLS } from "./catalogue";

export { plannerTools, toMcpToolList, toOpenAiTools } from "./catalogue";
export type { McpTool, OpenAiTool, ToolDefinition } from "./catalogue";

export interface ExecuteOptions {
  /** IANA zone whose calendar day is "today"; the device's day when absent. */
  timeZone?: string | null;
}

type Input = Record<string, unknown>;
// The executor's today, worked out on first use: reading the local date costs
// the page a time-zone lookup, which most tools never need.
type Handler = (client: StoreClient, input: Input, today: () => string) => Promise<unknown>;

const BY_NAME = new Map<string, ToolDefinition>(plannerTools.map((t) => [t.name, t]));

/** True for catalogue tools that can change the planner. */
export function isMutatingTool(name: string): boolean {
  return BY_NAME.has(name) && !READ_ONLY_TOOLS.has(name);
}

/**
 * Runs one tool and resolves with its result as JSON text. Rejects with an
 * error whose message tells the agent what went wrong.
 */
export async function executeTool(client: StoreClient, name: string, input: unknown, options: ExecuteOptions = {}): Promise<string> {
  const definition = typeof name === "string" ? BY_NAME.get(name) : undefined;
  const handler = definition && HANDLERS[definition.name];
  if (!definition || !handler) {
    throw new Error("Unknown tool: " + String(name) + ". Re-check the tool name against the provided tool list.");
  }
  const args = checkInput(definition, input ?? {});
  let day: string | undefined;
  const today = () => (day ??= options.timeZone ? dayInZone(new Date(), options.timeZone) : localToday());
  return JSON.stringify(await handler(client, args, today));
}

// ---- Input checks ----------------------------------------------------------

// Inputs whose handling the tool itself defines: schedule_task answers bad
// forms with its own texts, delete_items keeps only the text ids it is given,
// and search_items widens only for an exact true.
const SELF_CHECKED: Record<string, readonly string[]> = {
  schedule_task: ["scheduled_start", "scheduled_end", "mode"],
  delete_items: ["ids"],
  search_items: ["include_terminal"],
};

/**
 * Refuses input that does not fit the tool's schema before anything is read
 * or written, so a malformed call changes nothing. Keys the schema does not
 * name are ignored; null counts as absent.
 */
function checkInput(tool: ToolDefinition, input: unknown): Input {
  if (typeof input !== "object" || input === null || Array.isArray(input)) {
    throw invalid(tool, "the input must be a JSON object, got " + describe(input));
  }
  const args = input as Input;
  const exempt = SELF_CHECKED[tool.name] ?? [];
  for (const key of tool.input_schema.required ?? []) {
    if (args[key] == null && !exempt.includes(key)) throw invalid(tool, `"${key}" is required`);
  }
  for (const [key, schema] of Object.entries(tool.input_schema.properties)) {
    const value = args[key];
    if (value == null || exempt.includes(key)) continue;
    if (!hasType(value, schema)) throw invalid(tool, `"${key}" must be ${article(schema.type)}, got ${describe(value)}`);
    if (schema.enum && !schema.enum.includes(value as string)) {
      throw invalid(tool, `"${key}" must be one of ${schema.enum.map((v) => JSON.stringify(v)).join(", ")}, got ${JSON.stringify(value)}`);
    }
  }
  return args;
}

function hasType(value: unknown, schema: JsonSchemaProperty): boolean {
  switch (schema.type) {
    case "string":
      return typeof value === "string";
    case "number":
      return typeof value === "number" && Number.isFinite(value);
    case "boolean":
      return typeof value === "boolean";
    case "array":
      return Array.isArray(value);
    case "object":
      return typeof value === "object" && !Array.isArray(value);
  }
}

function article(type: string): string {
  return (type === "object" || type === "array" ? "an " : "a ") + type;
}

function describe(value: unknown): string {
  if (value === null) return "null";
  if (Array.isArray(value)) return "an array";
  if (typeof value === "object") return "an object";
  return typeof value + " " + JSON.stringify(value);
}

function invalid(tool: ToolDefinition, problem: string): Error {
  return new Error(`Invalid input for ${tool.name}: ${problem}.`);
}

// ---- Result shapes ---------------------------------------------------------

function brief(item: Item) {
  return { id: item.id, type: item.type, title: item.title };
}

/**
 * The stored properties text, parsed. A row whose text is not JSON fails the
 * tool with a message that names the item and the way to mend it.
 */
function readJson(item: Item): unknown {
  try {
    return JSON.parse(item.properties);
  } catch (error) {
    throw new Error(`Item ${item.id} has unreadable properties (${error instanceof Error ? error.message : String(error)}); fix them with update_item first.`);
  }
}

/** The properties a filter looks at: JSON that is not an object has none of them. */
function readProps(item: Item): Record<string, unknown> {
  const parsed = readJson(item);
  return typeof parsed === "object" && parsed !== null && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : {};
}

/** An item as listed to agents. */
function summary(item: Item) {
  return { id: item.id, type: item.type, title: item.title, properties: readJson(item) };
}

function tagRow(tag: Tag) {
  return { id: tag.id, name: tag.name, color: tag.color };
}

/** The properties a tool is about to rewrite; text that is not a JSON object fails the tool. */
function writableProperties(item: Item): Record<string, unknown> {
  const parsed = readJson(item);
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) {
    throw new Error(`Item ${item.id} has unreadable properties (not a JSON object); fix them with update_item first.`);
  }
  return parsed as Record<string, unknown>;
}

// ---- Shared steps ----------------------------------------------------------

/** The tag of that name in any letter case, made when there is none. */
export async function findOrCreateTag(client: StoreClient, name: string, color?: string | null): Promise<Tag> {
  const existing = await findTag(client, name);
  return existing ?? client.createTag(name, color ?? null);
}

async function findTag(client: StoreClient, name: string): Promise<Tag | undefined> {
  const wanted = name.toLowerCase();
  return (await client.listTags()).find((t) => t.name.toLowerCase() === wanted);
}

/** Looks items up all at once, keeping the order of the ids. */
async function lookUp(client: StoreClient, ids: readonly string[]): Promise<Item[]> {
  return Promise.all(ids.map((id) => client.getItem(id)));
}

async function todos(client: StoreClient): Promise<Item[]> {
  return client.listItems("todo", null);
}

async function setStatus(client: StoreClient, id: string, status: string) {
  const props = writableProperties(await client.getItem(id));
  await updateItemNormalized(client, id, null, JSON.stringify({ ...props, status }));
  return { success: true };
}

// ---- schedule_task ---------------------------------------------------------

const DAY_FORM = /^\d{4}-\d{2}-\d{2}$/;
const LOCAL_TIME_FORM = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2})?$/;
const DEFAULT_BLOCK_MINUTES = 30;

async function scheduleTask(client: StoreClient, input: Input) {
  const id = input.id as string;
  const props = writableProperties(await client.getItem(id));
  const start = input.scheduled_start;
  const end = input.scheduled_end;
  const mode = input.mode;
  if (typeof start !== "string" || !(DAY_FORM.test(start) || LOCAL_TIME_FORM.test(start))) {
    throw new Error("scheduled_start must be YYYY-MM-DD or YYYY-MM-DDTHH:mm (local-naive, no timezone suffix); got: " + asJson(start));
  }
  if (end != null && (typeof end !== "string" || !LOCAL_TIME_FORM.test(end))) {
    throw new Error("scheduled_end must be YYYY-MM-DDTHH:mm (local-naive); got: " + asJson(end));
  }
  if (mode != null && mode !== "dated" && mode !== "scheduled") {
    throw new Error('mode must be "dated" or "scheduled"; got: ' + asJson(mode));
  }
  const used = mode ?? (start.includes("T") ? "scheduled" : "dated");
  if (used === "scheduled" && !start.includes("T")) {
    throw new Error('mode "scheduled" requires scheduled_start to include a time (YYYY-MM-DDTHH:mm)');
  }
  let schedule: Record<string, string>;
  if (used === "scheduled") {
    const minutes = typeof input.estimated_duration_minutes === "number" ? input.estimated_duration_minutes : DEFAULT_BLOCK_MINUTES;
    const blockEnd = typeof end === "string" ? end : localDateTime(new Date(readLocalTime(start).getTime() + minutes * 60_000));
    schedule = { kind: "scheduled", start, end: blockEnd };
  } else {
    schedule = { kind: "dated", date: start.split("T")[0] };
  }
  await client.updateItem(id, null, JSON.stringify({ ...props, schedule }));
  return { success: true, mode: used, scheduled: start };
}

/** "YYYY-MM-DDTHH:mm[:ss]" as a moment of the device's wall clock. */
function readLocalTime(text: string): Date {
  const [day, time] = text.split("T");
  const [y, mo, d] = day.split("-").map(Number);
  const [h, mi, s = 0] = time.split(":").map(Number);
  const date = new Date(2000, 0, 1, h, mi, s);
  date.setFullYear(y, mo - 1, d);
  return date;
}

function asJson(value: unknown): string {
  return JSON.stringify(value) ?? String(value);
}

// ---- The tools -------------------------------------------------------------

const text = (value: unknown) => value as string;

function inRange(day: unknown, start: string, end: string): boolean {
  return typeof day === "string" && start <= day && day <= end;
}

const HANDLERS: Record<string, Handler> = {
  async search_items(client, input) {
    const found = await client.searchItems(text(input.query), input.include_terminal === true);
    return found.map(brief);
  },

  async list_items(client, input) {
    return (await client.listItems(text(input.item_type), null)).map(summary);
  },

  async get_item(client, input) {
    const item = await client.getItem(text(input.id));
    return { ...summary(item), deleted: item.deleted, created_at: item.created_at, updated_at: item.updated_at };
  },

  async get_today_tasks(client, _input, today) {
    const day = today();
    return (await todos(client))
      .filter((item) => {
        const props = readProps(item);
        return scheduleDay(props.schedule) === day || props.due_date === day;
      })
      .map(summary);
  },

  async get_unscheduled_tasks(client) {
    return (await todos(client))
      .filter((item) => {
        const props = readProps(item);
        const schedule = props.schedule as { kind?: unknown } | null | undefined;
        const floating = schedule == null || schedule.kind === "floating";
        return floating && (props.due_date == null || props.due_date === "");
      })
      .map(summary);
  },

  async list_tasks_by_date_range(client, input) {
    const start = text(input.start_date);
    const end = text(input.end_date);
    const match = (input.match as string | undefined) ?? "either";
    return (await todos(client))
      .filter((item) => {
        const props = readProps(item);
        const bySchedule = match !== "due" && inRange(scheduleDay(props.schedule), start, end);
        const byDue = match !== "schedule" && inRange(props.due_date, start, end);
        return bySchedule || byDue;
      })
      .map(summary);
  },

  async create_item(client, input) {
    const properties = input.properties == null ? null : JSON.stringify(input.properties);
    const item = await createItemNormalized(client, text(input.item_type), text(input.title), properties);
    const result: Record<string, unknown> = brief(item);
    if (input.parent_id != null) {
      const parentId = text(input.parent_id);
      try {
        // Through the item operation, so a finished project opens again.
        await linkParent(client, parentId, item.id, PARENT_REL);
        result.parent_id = parentId;
      } catch (error) {
        result.parent_error = error instanceof Error ? error.message : String(error);
      }
    }
    return result;
  },

  async update_item(client, input) {
    const id = text(input.id);
    let properties: string | null = null;
    if (input.properties != null) {
      // Unreadable stored properties count as empty: the patch is then the whole truth.
      const merged = parseProperties(await client.getItem(id));
      for (const [key, value] of Object.entries(input.properties as Input)) {
        if (value === null) delete merged[key];
        else merged[key] = value;
      }
      properties = JSON.stringify(merged);
    }
    const item = await updateItemNormalized(client, id, (input.title as string | undefined) ?? null, properties);
    return { id: item.id, title: item.title };
  },

  async delete_item(client, input, today) {
    await archiveItem(client, text(input.id), { today: today() });
    return { success: true };
  },

  async delete_items(client, input, today) {
    const ids = Array.isArray(input.ids) ? input.ids.filter((id): id is string => typeof id === "string") : [];
    const deleted = await archiveItems(client, ids, { today: today() });
    return { success: true, deleted_ids: deleted };
  },

  async restore_item(client, input, today) {
    await restoreItemCascade(client, text(input.id), { today: today() });
    return { success: true };
  },

  complete_task: (client, input) => setStatus(client, text(input.id), "done"),

  uncomplete_task: (client, input) => setStatus(client, text(input.id), "todo"),

  schedule_task: (client, input) => scheduleTask(client, input),

  async unschedule_task(client, input) {
    const id = text(input.id);
    const props = writableProperties(await client.getItem(id));
    delete props.schedule;
    await client.updateItem(id, null, JSON.stringify(props));
    return { success: true };
  },

  async create_relation(client, input) {
    await linkParent(client, text(input.from_id), text(input.to_id), text(input.rel_type));
    return { success: true };
  },

  async remove_parent(client, input) {
    const from = text(input.from_id);
    const to = text(input.to_id);
    const relation = (await client.getRelations(to)).find((r) => r.from_id === from && r.to_id === to && r.rel_type === PARENT_REL);
    if (!relation) return { success: false, error: "relation not found" };
    await unlinkParent(client, relation.id, relation);
    return { success: true };
  },

  async get_children(client, input) {
    return (await lookUp(client, await client.getChildren(text(input.id)))).map(brief);
  },

  async get_parents(client, input) {
    return (await lookUp(client, await client.getParents(text(input.id)))).map(brief);
  },

  async list_tags(client) {
    return (await client.listTags()).map(tagRow);
  },

  async create_tag(client, input) {
    return tagRow(await findOrCreateTag(client, text(input.name), (input.color as string | undefined) ?? null));
  },

  async tag_item(client, input) {
    const tag = await findOrCreateTag(client, text(input.tag_name));
    await client.tagItem(text(input.item_id), tag.id);
    return { success: true, tag_id: tag.id };
  },

  async untag_item(client, input) {
    const tag = await findTag(client, text(input.tag_name));
    if (!tag) return { success: false, error: "tag not found" };
    await client.untagItem(text(input.item_id), tag.id);
    return { success: true };
  },

  async get_item_tags(client, input) {
    return (await client.getItemTags(text(input.item_id))).map(tagRow);
  },

  async get_items_by_tag(client, input) {
    const tag = await findTag(client, text(input.tag_name));
    if (!tag) return [];
    return (await lookUp(client, await client.getItemsByTag(tag.id))).map(brief);
  },

  async cleanup_invalid_relations(client) {
    return client.cleanupInvalidRelations();
  },
};
