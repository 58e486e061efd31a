// Agent tool calls through the real window: the official MCP client against
// the shell's endpoint, relayed into the page and run on a planner of 10,000
// items in WebKit's IndexedDB. Figures only, never pass/fail.
//
//   xvfb-run -a dbus-run-session -- npm run bench:mcp
//   (NORLA_BENCH_ITEMS, NORLA_BENCH_CALLS change the planner size and the call count;
//   NORLA_BENCH_ONLY=echo,get_item measures only the rows whose label starts so,
//   NORLA_BENCH_CONCURRENT=0 leaves the concurrent rounds out;
//   NORLA_BENCH_FETCH=node gives the client node's own fetch instead of the lean one;
//   NORLA_BENCH_CPU=1 adds, per sequential row, the CPU time and the number of
//   times each thread of the app ran, per call: figures a busy machine does not blur)
//
// Beside each tool, in the same run:
//   http   a bare loopback HTTP round trip (the client's fetch to a node server,
//          in a process of its own, answering at once)
//   ping   an MCP ping to the shell's endpoint: HTTP, session and JSON-RPC, no relay
//   echo   a tool the page answers straight from the event: the bare relay round trip
// get_item reads; update_item writes and is answered once its save is durable.
// get_item is also timed with the official v2 client, once on the stateless
// 2026-07-28 revision and once on its 2025 handshake, over the same fetch.

import { spawn } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";
import { it } from "vitest";
import { Client as ClientV2, StreamableHTTPClientTransport as TransportV2 } from "@modelcontextprotocol/client";
import type { VersionNegotiationMode } from "@modelcontextprotocol/client";
import { leanFetch } from "./leanFetch";
import { Agent, DesktopApp, Home, MCP_HOST_EXE, TOKEN, descendants, freePort } from "../../tests/desktop/app";

const ITEMS = Number(process.env.NORLA_BENCH_ITEMS ?? 10_000);
const CALLS = Number(process.env.NORLA_BENCH_CALLS ?? 1000);
const SESSIONS = 20;
const PER_SESSION = 10;
const BURSTS = 5;
const ONLY = (process.env.NORLA_BENCH_ONLY ?? "").split(",").filter(Boolean);
const CONCURRENT = process.env.NORLA_BENCH_CONCURRENT !== "0";
const CPU = process.env.NORLA_BENCH_CPU === "1";
const NODE_FETCH = process.env.NORLA_BENCH_FETCH === "node";

type Op = (agent: Agent, i: number) => Promise<unknown>;

const progress = (text: string) => process.stderr.write(`[bench] ${text}\n`);

function quantile(sorted: number[], q: number): number {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

function row(label: string, samples: number[], wallMs?: number): string {
  const s = [...samples].sort((a, b) => a - b);
  const f = (v: number) => v.toFixed(3).padStart(8);
  const wall = wallMs === undefined ? "" : `  ${(samples.length / (wallMs / 1000)).toFixed(0)} calls/s`;
  return `${label.padEnd(34)} p50 ${f(quantile(s, 0.5))} ms  p99 ${f(quantile(s, 0.99))} ms  max ${f(s[s.length - 1])} ms  n=${s.length}${wall}`;
}

// Run time (ns) and times scheduled of every thread of the app, by process and thread name.
type ThreadUse = Map<string, { ns: number; runs: number }>;

function threadUse(root: number): ThreadUse {
  const out: ThreadUse = new Map();
  for (const pid of [root, ...descendants(root)]) {
    try {
      const proc = readFileSync(`/proc/${pid}/comm`, "utf8").trim();
      for (const tid of readdirSync(`/proc/${pid}/task`)) {
        const name = readFileSync(`/proc/${pid}/task/${tid}/comm`, "utf8").trim();
        const thread = name === proc ? (tid === String(pid) ? "main" : "worker") : name;
        const [ns, , runs] = readFileSync(`/proc/${pid}/task/${tid}/schedstat`, "utf8").trim().split(" ").map(Number);
        const key = `${proc}/${thread}`;
        const seen = out.get(key) ?? { ns: 0, runs: 0 };
        out.set(key, { ns: seen.ns + ns, runs: seen.runs + runs });
      }
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

function useLines(before: ThreadUse, after: ThreadUse, calls: number, per = "call"): string[] {
  const rows = [...after].map(([key, use]) => {
    const was = before.get(key) ?? { ns: 0, runs: 0 };
    return { key, us: (use.ns - was.ns) / 1000 / calls, runs: (use.runs - was.runs) / calls };
  });
  const total = rows.reduce((sum, r) => sum + r.us, 0);
  return [
    `    app CPU ${total.toFixed(1)} µs/${per}; threads above 2 µs/${per} (µs/${per}, runs/${per}):`,
    ...rows
      .filter((r) => r.us >= 2)
      .sort((a, b) => b.us - a.us)
      .map((r) => `      ${r.key.padEnd(40)} ${r.us.toFixed(1).padStart(7)}  ${r.runs.toFixed(2).padStart(5)}`),
  ];
}

async function timed(op: () => Promise<unknown>): Promise<number> {
  const start = performance.now();
  await op();
  return performance.now() - start;
}

async function sequential(agent: Agent, op: Op, n = CALLS): Promise<number[]> {
  for (let i = 0; i < 20; i++) await op(agent, i); // warm-up
  const out: number[] = [];
  for (let i = 0; i < n; i++) out.push(await timed(() => op(agent, i)));
  return out;
}

async function concurrent(agents: Agent[], op: Op): Promise<{ samples: number[]; wall: number }> {
  const samples: number[] = [];
  const start = performance.now();
  for (let b = 0; b < BURSTS; b++) {
    const calls = agents.flatMap((agent, s) =>
      Array.from({ length: PER_SESSION }, (_, k) => timed(() => op(agent, b * 1000 + s * PER_SESSION + k)).then((ms) => samples.push(ms))),
    );
    await Promise.all(calls);
  }
  return { samples, wall: performance.now() - start };
}

it("MCP tool calls through the real window", async () => {
  const home = new Home();
  const port = await freePort();
  const app = DesktopApp.start({ exe: MCP_HOST_EXE, home, port, quiet: true, env: { NORLA_E2E_ECHO: "1" } });
  // The bare server runs in its own process, as the shell's server does.
  const http = spawn(
    process.execPath,
    [
      "-e",
      `const s = require("node:http").createServer((q, r) => { q.resume(); q.on("end", () => r.writeHead(200, { "content-type": "application/json" }).end('{"jsonrpc":"2.0","id":1,"result":{}}')); });
       s.listen(0, "127.0.0.1", () => console.log(s.address().port));`,
    ],
    { stdio: ["ignore", "pipe", "inherit"] },
  );
  const httpPort = await new Promise<number>((resolvePort) => http.stdout?.once("data", (chunk: Buffer) => resolvePort(Number(chunk.toString().trim()))));
  const httpUrl = `http://127.0.0.1:${httpPort}/`;
  const lean = NODE_FETCH ? undefined : leanFetch();
  const clientFetch = lean?.fetch ?? fetch;
  const agents: Agent[] = [];
  const v2: ClientV2[] = [];
  const connectV2 = async (mode: VersionNegotiationMode) => {
    const client = new ClientV2({ name: "norla-bench-v2", version: "1.0.0" }, { versionNegotiation: { mode } });
    const url = new URL(`http://127.0.0.1:${port}/mcp`);
    await client.connect(new TransportV2(url, { requestInit: { headers: { Authorization: `Bearer ${TOKEN}` } }, fetch: lean?.fetch }));
    v2.push(client);
    return client;
  };
  try {
    agents.push(await Agent.whenReady(port, undefined, lean?.fetch));
    for (let s = 1; s < SESSIONS; s++) agents.push(await Agent.connect(port, undefined, lean?.fetch));
    const [first] = agents;

    const list = await first.client.listTools();
    const planner = list.tools.filter((t) => t.name !== "e2e_echo");
    const listBytes = Buffer.byteLength(JSON.stringify({ tools: planner }));

    // The planner: goals over projects over to-dos, made by the agents themselves.
    progress(`making a planner of ${ITEMS} items`);
    const seedStart = performance.now();
    const goals = Math.round(ITEMS / 100);
    const projects = Math.round(ITEMS / 25);
    const ids: string[] = [];
    const make = async (agent: Agent, type: string, title: string, parent?: string) => {
      const made = await agent.run("create_item", { item_type: type, title, ...(parent ? { parent_id: parent } : {}) });
      ids.push(made.id);
      return made.id as string;
    };
    const goalIds = await Promise.all(Array.from({ length: goals }, (_, i) => make(agents[i % SESSIONS], "goal", `goal ${i}`)));
    const projectIds: string[] = [];
    for (let i = 0; i < projects; i += SESSIONS) {
      const batch = Array.from({ length: Math.min(SESSIONS, projects - i) }, (_, k) =>
        make(agents[k], "project", `project ${i + k}`, goalIds[(i + k) % goals]),
      );
      projectIds.push(...(await Promise.all(batch)));
    }
    const todos = ITEMS - goals - projects;
    await Promise.all(
      agents.map(async (agent, s) => {
        for (let i = s; i < todos; i += SESSIONS) await make(agent, "todo", `todo ${i} plan report`, projectIds[i % projects]);
      }),
    );
    const seedMs = performance.now() - seedStart;

    const pick = (i: number) => ids[(i * 7919) % ids.length];
    const modern = await connectV2({ pin: "2026-07-28" });
    const legacyV2 = await connectV2("legacy");
    const PRIORITIES = ["urgent", "high", "medium", "low", "none"];
    const every: [string, Op][] = [
      [
        "http (bare loopback)",
        () => clientFetch(httpUrl, { method: "POST", body: '{"jsonrpc":"2.0","id":1,"method":"ping"}' }).then((r) => r.text()),
      ],
      ["ping (MCP, no relay)", (agent) => agent.client.ping()],
      ["echo (bare relay round trip)", (agent, i) => agent.run("e2e_echo", { i })],
      ["get_item", (agent, i) => agent.run("get_item", { id: pick(i) })],
      ["get_item v2 client, 2026-07-28", (_agent, i) => modern.callTool({ name: "get_item", arguments: { id: pick(i) } })],
      ["get_item v2 client, 2025 handshake", (_agent, i) => legacyV2.callTool({ name: "get_item", arguments: { id: pick(i) } })],
      ["update_item (durable)", (agent, i) => agent.run("update_item", { id: pick(i), properties: { priority: PRIORITIES[i % 5] } })],
    ];
    const ops = every.filter(([label]) => ONLY.length === 0 || ONLY.some((prefix) => label.startsWith(prefix)));

    // Each figure is shown as soon as it is known, and again in the summary.
    const lines: string[] = [];
    const report = (line: string) => {
      lines.push(line);
      progress(line);
    };
    if (CPU) {
      // What the app does on its own, calls or not.
      const before = threadUse(app.pid);
      await new Promise((r) => setTimeout(r, 3000));
      report("idle, 3 s");
      for (const line of useLines(before, threadUse(app.pid), 3000, "ms")) report(line);
    }
    for (const [label, op] of ops) {
      const before = CPU ? threadUse(app.pid) : new Map();
      const samples = await sequential(first, op);
      report(row(`${label}, ${CALLS} sequential`, samples));
      if (CPU) for (const line of useLines(before, threadUse(app.pid), CALLS + 20)) report(line);
    }
    for (const [label, op] of CONCURRENT ? ops : []) {
      const { samples, wall } = await concurrent(agents, op);
      report(row(`${label}, ${SESSIONS}x${PER_SESSION} concurrent`, samples, wall));
    }
    console.log(
      [
        "",
        `client fetch: ${NODE_FETCH ? "node's own" : "lean, over node:http"}`,
        `planner: ${ids.length} items made through create_item by ${SESSIONS} sessions in ${(seedMs / 1000).toFixed(1)} s (${((seedMs * SESSIONS) / ids.length).toFixed(2)} ms per call per session)`,
        `tools/list: ${planner.length} tools, ${listBytes} bytes of JSON, ~${Math.round(listBytes / 4)} tokens (bytes/4)`,
        ...lines,
        "",
      ].join("\n"),
    );
  } finally {
    for (const agent of agents) await agent.close();
    for (const client of v2) await client.close().catch(() => {});
    lean?.close();
    http.kill();
    await app.stop();
    home.remove();
  }
}, 900_000);
