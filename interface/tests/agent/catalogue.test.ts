import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { plannerTools, toMcpToolList, toOpenAiTools } from "../../src/agent/tools";
import type { ToolDefinition } from "../../src/agent/tools";

// The catalogue as models must see it, texts and key order included.
const golden: unknown = JSON.parse(readFileSync(new URL("./catalogue.golden.json", import.meta.url), "utf8"));

const READS = [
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
];

describe("the catalogue", () => {
  it("is the 26 tools in order, with their exact descriptions and schemas", () => {
    expect(plannerTools).toHaveLength(26);
    expect(JSON.stringify(plannerTools, null, 2)).toBe(JSON.stringify(golden, null, 2));
  });

  it("joins the six lines of create_item's properties description with line feeds", () => {
    const create = plannerTools.find((t) => t.name === "create_item");
    const lines = create?.input_schema.properties.properties.description?.split("\n") ?? [];
    expect(lines).toHaveLength(6);
    expect(lines[0]).toBe("Type-specific properties JSON. Populate everything the user's request implies.");
    expect(lines[5]).toMatch(/^Resolve relative dates/);
  });
});

describe("the MCP form", () => {
  it("carries each schema unchanged as inputSchema, in catalogue order", () => {
    const list = toMcpToolList();
    expect(list.map((t) => t.name)).toEqual(plannerTools.map((t) => t.name));
    list.forEach((tool, i) => {
      expect(tool.description).toBe(plannerTools[i].description);
      expect(tool.inputSchema).toEqual(plannerTools[i].input_schema);
      expect(tool).not.toHaveProperty("input_schema");
    });
  });

  it("leaves out a missing description instead of sending an empty one", () => {
    const bare: ToolDefinition = { name: "bare", input_schema: { type: "object", properties: {} } };
    expect(toMcpToolList([bare])[0]).not.toHaveProperty("description");
  });

  it("hints reads as read-only, the three removals as destructive, repeatable writes as idempotent", () => {
    const hints = Object.fromEntries(toMcpToolList().map((t) => [t.name, t.annotations]));
    for (const name of READS) expect(hints[name]).toEqual({ readOnlyHint: true, openWorldHint: false });
    const writes = Object.keys(hints).filter((n) => !READS.includes(n));
    expect(writes).toHaveLength(15);
    for (const name of writes) {
      expect(hints[name].readOnlyHint).toBe(false);
      expect(hints[name].destructiveHint).toBe(["delete_item", "delete_items", "cleanup_invalid_relations"].includes(name));
      expect(hints[name].openWorldHint).toBe(false);
    }
    expect(hints.create_item.idempotentHint).toBe(false);
    expect(hints.create_relation.idempotentHint).toBe(false);
    expect(hints.create_tag.idempotentHint).toBe(true);
    expect(hints.update_item.idempotentHint).toBe(true);
  });

  it("leaves the definitions for model providers without hints", () => {
    for (const tool of plannerTools) expect(tool).not.toHaveProperty("annotations");
  });
});

describe("the OpenAI form", () => {
  it("wraps each tool as a function with its schema as parameters", () => {
    const tools = toOpenAiTools();
    expect(tools).toHaveLength(26);
    expect(tools[2]).toEqual({
      type: "function",
      function: { name: "get_item", description: plannerTools[2].description, parameters: plannerTools[2].input_schema },
    });
  });

  it("gives an empty description where the definition has none", () => {
    const bare: ToolDefinition = { name: "bare", input_schema: { type: "object", properties: {} } };
    expect(toOpenAiTools([bare])[0].function.description).toBe("");
  });
});
