import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { runInNewContext } from "node:vm";
import { describe, expect, it } from "vitest";

// Runs the embedded Things scripts against a small stand-in of Things' scripting
// model, so their reading rules are checked without a Mac.
const scriptsDir = fileURLToPath(new URL("../../../shell/src/things/scripts/", import.meta.url));

type Props = Record<string, unknown>;

interface FakeThing {
  id(): string;
  name(): string | null;
  status(): string | null;
  properties(): Props;
  toDos(): FakeThing[];
}

function thing(props: Props, children: FakeThing[] = []): FakeThing {
  return {
    id: () => props.id as string,
    name: () => (props.name ?? null) as string | null,
    status: () => (props.status ?? null) as string | null,
    properties: () => ({ ...props }),
    toDos: () => children,
  };
}

function library() {
  const child = thing({ id: "t-child", name: "Draft", status: "open" });
  const project = thing({ id: "p-open", name: "Launch", status: "open", pcls: "project" }, [child]);
  const bundled = thing({
    id: "t-bundled",
    status: "canceled",
    _private_experimental_Json: JSON.stringify({
      id: "t-bundled",
      name: "From the summary",
      status: "open",
      notes: "",
      tagNames: "Home, Errand",
      project: { id: "p-open", name: "Launch" },
      area: { id: null, name: "ignored" },
    }),
  });
  const plain = thing({
    id: "t-plain",
    name: null,
    status: "open",
    notes: "call first",
    activationDate: new Date(Date.UTC(2024, 2, 1, 9)),
    dueDate: "not a date",
    area: { id: () => "a-1", name: () => "Work" },
  });
  const doneTodo = thing({ id: "t-done", name: "Filed", status: "completed", completionDate: "2024-01-02T03:04:05Z" });
  const doneProject = thing({ id: "p-done", name: "Old", status: "completed", pcls: "project" }, [doneTodo]);
  return {
    areas: () => [thing({ id: "a-1", name: "Work" }), thing({ id: "a-2", name: null })],
    tags: () => [thing({ id: "g-1", name: "Home" })],
    projects: () => [project],
    // Things lists projects among the to-dos too.
    toDos: () => [project, bundled, plain, child],
    lists: {
      byName: (name: string) => ({
        toDos: () =>
          ({
            Logbook: [doneProject, doneTodo, plain],
            Someday: [plain],
            Inbox: [bundled],
          })[name] ?? [],
      }),
    },
  };
}

function runScript(file: string, argv: string[]) {
  const progress: unknown[] = [];
  const source = readFileSync(scriptsDir + file, "utf8");
  const context = {
    Application: (name: string) => {
      if (name !== "Things3") throw new Error(`unexpected application ${name}`);
      return library();
    },
    console: {
      log: (line: string) => {
        expect(line.startsWith("NORLA-PROGRESS ")).toBe(true);
        progress.push(JSON.parse(line.slice("NORLA-PROGRESS ".length)));
      },
    },
  };
  const output = runInNewContext(`${source}\nrun(${JSON.stringify(argv)});`, context) as string;
  return { result: JSON.parse(output) as Record<string, unknown>, progress };
}

describe("the read script", () => {
  it("reads areas, tags, projects with children and to-dos once each", () => {
    const { result } = runScript("read.js", ["false"]);
    expect(result.areas).toEqual([
      { id: "a-1", name: "Work" },
      { id: "a-2", name: "" },
    ]);
    expect(result.tags).toEqual([{ id: "g-1", name: "Home" }]);
    expect(result.projects).toEqual([
      { id: "p-open", name: "Launch", status: "open", childTasks: [{ id: "t-child", name: "Draft", status: "open" }] },
    ]);
    expect(result.todos).toEqual([
      // The summary's "open" yields to the public status; an empty note is left out.
      {
        id: "t-bundled",
        name: "From the summary",
        status: "canceled",
        tagNames: "Home, Errand",
        project: { id: "p-open", name: "Launch" },
      },
      {
        id: "t-plain",
        name: "",
        status: "open",
        notes: "call first",
        when: "2024-03-01T09:00:00.000Z",
        area: { id: "a-1", name: "Work" },
      },
      { id: "t-child", name: "Draft", status: "open" },
    ]);
    expect(result.somedayIds).toEqual(["t-plain"]);
    expect(result.inboxIds).toEqual(["t-bundled"]);
  });

  it.each([
    ["true", true],
    ["false", false],
    ["TRUE", false],
  ])("with %s adds the Logbook: %s", (arg, completed) => {
    const { result, progress } = runScript("read.js", [arg]);
    const projectIds = (result.projects as { id: string }[]).map((p) => p.id);
    const todoIds = (result.todos as { id: string }[]).map((t) => t.id);
    expect(projectIds).toEqual(completed ? ["p-open", "p-done"] : ["p-open"]);
    // A to-do met among the open ones and again in the Logbook is listed once.
    expect(todoIds).toEqual(completed ? ["t-bundled", "t-plain", "t-child", "t-done"] : ["t-bundled", "t-plain", "t-child"]);
    expect(progress.some((p) => (p as { phase: string }).phase === "completed")).toBe(completed);
  });

  it("reports progress phase by phase, ending each at its total", () => {
    const { progress } = runScript("read.js", ["true"]);
    const last = new Map<string, unknown>();
    for (const p of progress as { phase: string }[]) last.set(p.phase, p);
    expect([...last.keys()]).toEqual(["areas", "tags", "projects", "todos", "completed"]);
    expect(last.get("areas")).toEqual({ phase: "areas", done: 2, total: 2 });
    expect(last.get("todos")).toEqual({ phase: "todos", done: 4, total: 4 });
    expect(last.get("completed")).toEqual({ phase: "completed", done: 3, total: 3 });
  });
});

describe("the scan script", () => {
  it("counts each part of the library with start and done lines", () => {
    const { result, progress } = runScript("scan.js", []);
    expect(result).toEqual({ areas: 2, tags: 1, projects: 1, todos: 4, completed: 3 });
    expect(progress.slice(0, 2)).toEqual([
      { phase: "areas", done: 0, total: 0, status: "start" },
      { phase: "areas", done: 2, total: 2, status: "done" },
    ]);
    expect(progress).toHaveLength(10);
  });
});
