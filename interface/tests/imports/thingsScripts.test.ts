import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { parse } from "acorn";
import { describe, expect, it } from "vitest";

// The shell embeds these JavaScript-for-Automation scripts; a syntax error in
// one would only show on a Mac with Things, so parse them here.
const scriptsDir = fileURLToPath(new URL("../../../shell/src/things/scripts/", import.meta.url));

type Node = { type: string; id?: { name: string }; params?: unknown[]; body?: Node[] };

describe.each([
  ["scan.js", 0],
  ["read.js", 1],
])("the Things script %s", (file, params) => {
  const source = readFileSync(scriptsDir + file, "utf8");

  it("parses as a script whose entry point is run", () => {
    const program = parse(source, { ecmaVersion: 5, sourceType: "script" }) as unknown as Node;
    const run = program.body?.find((n) => n.type === "FunctionDeclaration" && n.id?.name === "run");
    expect(run).toBeDefined();
    expect(run?.params?.length).toBe(params);
  });

  it("addresses Things by its scripting name and reports progress on the expected prefix", () => {
    expect(source).toContain('Application("Things3")');
    expect(source).toContain('"NORLA-PROGRESS "');
  });
});
