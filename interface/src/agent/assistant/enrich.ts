// Display keys for tool calls: the chat shows "Deleting Buy milk" rather than
// an id, so before a call is announced its input is copied with the titles
// and types of the items it names. The executor and the model never see
// these keys: every key beginning with "_" is removed before either does.

import type { StoreClient } from "../../store/commands";
import type { Item } from "../../store/types";

type Input = Record<string, unknown>;

const BY_ID = new Set([
  "delete_item",
  "restore_item",
  "complete_task",
  "uncomplete_task",
  "schedule_task",
  "unschedule_task",
  "update_item",
  "get_item",
  "get_children",
  "get_parents",
]);
const BY_ITEM_ID = new Set(["tag_item", "untag_item", "get_item_tags"]);
const BY_EDGE = new Set(["create_relation", "remove_parent"]);

export async function enrichToolInput(client: StoreClient, name: string, input: Input): Promise<Input> {
  const out: Input = { ...input };
  if (BY_ID.has(name)) {
    Object.assign(out, displayKeys(await lookUp(client, input.id)));
  } else if (name === "delete_items") {
    const ids = Array.isArray(input.ids) ? input.ids.filter((id): id is string => typeof id === "string") : [];
    out._items = await Promise.all(ids.map(async (id) => ({ id, ...displayKeys(await lookUp(client, id)) })));
  } else if (BY_ITEM_ID.has(name)) {
    const item = await lookUp(client, input.item_id);
    if (item?.title) out._title = item.title;
  } else if (BY_EDGE.has(name)) {
    const [from, to] = await Promise.all([lookUp(client, input.from_id), lookUp(client, input.to_id)]);
    if (from?.title) out._from_title = from.title;
    if (to?.title) out._to_title = to.title;
  }
  return out;
}

/** The input without display keys, as the executor and the model get it. */
export function withoutDisplayKeys(input: Input): Input {
  const out: Input = {};
  for (const [key, value] of Object.entries(input)) if (!key.startsWith("_")) out[key] = value;
  return out;
}

async function lookUp(client: StoreClient, id: unknown): Promise<Item | null> {
  if (typeof id !== "string" || id === "") return null;
  try {
    return await client.getItem(id);
  } catch {
    return null;
  }
}

function displayKeys(item: Item | null): Input {
  if (!item) return {};
  const keys: Input = {};
  if (item.title) keys._title = item.title;
  keys._item_type = item.type;
  keys._properties = item.properties;
  const status = statusOf(item);
  if (status !== undefined) keys._status = status;
  return keys;
}

function statusOf(item: Item): string | undefined {
  let props: unknown;
  try {
    props = JSON.parse(item.properties);
  } catch {
    props = null;
  }
  const record = typeof props === "object" && props !== null && !Array.isArray(props) ? (props as Record<string, unknown>) : {};
  if (item.type === "routine") return record.paused === true ? "paused" : "active";
  return typeof record.status === "string" ? record.status : undefined;
}
