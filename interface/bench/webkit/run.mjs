#!/usr/bin/env node
// The store's persistence in real WebKitGTK 6.0: builds the bench page, serves
// it on 127.0.0.1, runs shell/bench/webkit_page.cpp on it under a private X
// server and session bus, and prints medians and maxima. Figures only.
//
//   npm run bench:webkit -- [--sizes 2000,20000] [--runs 3] [--writes 200] [--gap 20]
//       [--acked] [--durable] [--relaxed] [--runner ../build/release/bench/bench_webkit_page] [--keep]
//
// in the second after ready: the longest gap of a 16 ms interval while the
//   page idles after the load (work left for idle time shows there).
// load CPU: CPU time the page's process and the storage (network) process
//   spent from just before the store is made until it is ready; unlike the
//   wall-clock load it holds still on a busy machine.
// write sync: main-thread time of one update_item: the command through
//   runCommand (with its microtask-turn save) plus the IndexedDB calls of its
//   transaction (transaction(), put: the structured clone happens there).
// task: from the write to the next task, an upper bound on the same.
// bytes written: what the network process (where WebKit keeps IndexedDB, as
//   SQLite in WAL mode) handed to write()/pwrite() during the writes.
// --acked seeds a planner whose outbox was acknowledged (a synced account);
//   without it every row also sits in the outbox, as for a local-only user.
// --durable makes each write wait for durable(), as an agent's tool call does.
// Saves ask the database for strict durability, as the product's do;
//   --relaxed turns that off, to compare.

import { spawn, execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, readFileSync, readdirSync, statSync, rmSync, existsSync } from "node:fs";
import { createInterface } from "node:readline";
import { tmpdir } from "node:os";
import { join, extname, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const iface = resolve(here, "../..");
const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf("--" + name);
  return i >= 0 ? args[i + 1] : fallback;
};
const sizes = opt("sizes", "2000,20000").split(",").map(Number);
const runs = Number(opt("runs", "3"));
const writes = Number(opt("writes", "200"));
const gap = Number(opt("gap", "20"));
const runner = resolve(iface, opt("runner", "../build/release/bench/bench_webkit_page"));
const keep = args.includes("--keep");
const ack = args.includes("--acked");
const durableQuery = (args.includes("--durable") ? "&durable=1" : "") + (args.includes("--relaxed") ? "&strict=0" : "");

if (!existsSync(runner)) {
  console.error(`no runner at ${runner}: cmake --build build/release --target bench_webkit_page`);
  process.exit(1);
}

execFileSync("npx", ["vite", "build", "-c", join(here, "vite.config.ts")], { cwd: iface, stdio: "inherit" });
const dist = join(here, "dist");

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };
const server = createServer((req, res) => {
  const path = new URL(req.url ?? "/", "http://x").pathname;
  const file = join(dist, path === "/" ? "index.html" : path);
  if (!file.startsWith(dist) || !existsSync(file) || statSync(file).isDirectory()) {
    res.writeHead(404).end();
    return;
  }
  // Cross-origin isolation lifts WebKit's 1 ms coarsening of performance.now().
  res.writeHead(200, {
    "content-type": types[extname(file)] ?? "application/octet-stream",
    "cache-control": "no-store",
    "cross-origin-opener-policy": "same-origin",
    "cross-origin-embedder-policy": "require-corp",
  });
  res.end(readFileSync(file));
});
await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
// One origin for every run, or each run would see its own empty database.
const origin = `http://127.0.0.1:${server.address().port}`;

function descendants(pid) {
  const kids = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!kids.has(ppid)) kids.set(ppid, []);
      kids.get(ppid).push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  const out = [];
  const todo = [pid];
  while (todo.length) {
    const p = todo.pop();
    out.push(p);
    todo.push(...(kids.get(p) ?? []));
  }
  return out;
}

/** Bytes each WebKit process handed to write()/pwrite(), its resident set and CPU time (summed over processes of a kind). */
function sampleProcesses(pid) {
  const out = {};
  for (const p of descendants(pid)) {
    try {
      const comm = readFileSync(`/proc/${p}/comm`, "utf8").trim();
      if (!comm.startsWith("WebKit")) continue;
      const io = Object.fromEntries(readFileSync(`/proc/${p}/io`, "utf8").trim().split("\n").map((l) => l.split(": ")).map(([k, v]) => [k, Number(v)]));
      const rss = Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${p}/status`, "utf8"))?.[1] ?? 0);
      const stat = readFileSync(`/proc/${p}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      const cpuMs = ((Number(fields[11]) + Number(fields[12])) * 1000) / CLOCK_TICKS;
      const name = comm.startsWith("WebKitNetwork") ? "network" : comm.startsWith("WebKitWeb") ? "web" : comm;
      const held = out[name];
      // A spare web process may idle beside the page's: sum them.
      out[name] = held
        ? { wchar: held.wchar + io.wchar, writeBytes: held.writeBytes + io.write_bytes, rssKiB: Math.max(held.rssKiB, rss), cpuMs: held.cpuMs + cpuMs }
        : { wchar: io.wchar, writeBytes: io.write_bytes, rssKiB: rss, cpuMs };
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

function filesUnder(dir) {
  if (!existsSync(dir)) return [];
  const out = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    const s = statSync(p);
    if (s.isDirectory()) out.push(...filesUnder(p));
    else out.push({ path: p, size: s.size });
  }
  return out;
}

const CLOCK_TICKS = Number(execFileSync("getconf", ["CLK_TCK"]).toString().trim()) || 100;

const indexedDbBytes = (dataDir) =>
  filesUnder(join(dataDir, "data"))
    .filter((f) => /indexeddb/i.test(f.path))
    .reduce((a, f) => a + f.size, 0);

function runPage(home, dataDir, query) {
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, "data"),
    XDG_CACHE_HOME: join(home, "cache"),
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_RUNTIME_DIR: join(home, "runtime"),
    GTK_A11Y: "none",
    WEBKIT_A11Y_BUS_ADDRESS: "",
    GSETTINGS_BACKEND: "memory",
  };
  execFileSync("mkdir", ["-p", env.XDG_RUNTIME_DIR]);
  execFileSync("chmod", ["700", env.XDG_RUNTIME_DIR]);
  const child = spawn("dbus-run-session", ["--", "xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", runner, dataDir, `${origin}/?${query}`, "900"], {
    env,
    stdio: ["pipe", "pipe", "pipe"],
  });
  const marks = {};
  let result = null;
  let error = null;
  const stderr = [];
  child.stderr.on("data", (d) => stderr.push(d));
  createInterface({ input: child.stdout }).on("line", (line) => {
    if (line.startsWith("sync ")) {
      marks[line.slice(5)] = { at: performance.now(), processes: sampleProcesses(child.pid), indexedDbBytes: indexedDbBytes(dataDir) };
      child.stdin.write("go\n");
    } else if (line.startsWith("result ")) {
      result = JSON.parse(line.slice(7));
    } else if (line.startsWith("done error")) {
      error = line;
    } else if (line !== "done") {
      console.error("  page: " + line);
    }
  });
  return new Promise((ok, fail) =>
    child.on("exit", (code) => {
      if (error || code !== 0 || !result) fail(new Error(`${query}: ${error ?? "exit " + code}\n${Buffer.concat(stderr).toString()}`));
      else ok({ result, marks });
    }),
  );
}

const median = (v) => {
  const s = v.slice().sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};
const fmt = (v, d = 2) => (typeof v === "number" ? v.toFixed(d) : String(v));
const mib = (b) => (b / 1048576).toFixed(2) + " MiB";

const summary = [];
for (const n of sizes) {
  const home = mkdtempSync(join(tmpdir(), "norla-webkit-bench-"));
  const dataDir = join(home, "webview");
  try {
    console.log(`\n== ${n.toLocaleString("en")} items`);
    const seeded = (await runPage(home, dataDir, `phase=seed&n=${n}${ack ? "&ack=1" : ""}`)).result;
    const seedBytes = indexedDbBytes(dataDir);
    console.log(`seed: ${seeded.rows} rows (outbox ${seeded.outbox}), import ${fmt(seeded.importMs, 0)} ms, durable after ${fmt(seeded.durableMs, 0)} ms; IndexedDB ${mib(seedBytes)}`);
    const perRun = [];
    for (let r = 0; r < runs; r++) {
      const { result, marks } = await runPage(home, dataDir, `phase=run&writes=${writes}&gap=${gap}${durableQuery}`);
      const before = marks["before-writes"];
      const after = marks["after-writes"];
      const net = (m) => m.processes.network ?? { wchar: 0, writeBytes: 0, rssKiB: 0, cpuMs: 0 };
      const loadCpu = (kind) => (marks["after-load"]?.processes[kind]?.cpuMs ?? 0) - (marks["before-load"]?.processes[kind]?.cpuMs ?? 0);
      const web = (m) => m.processes.web ?? { wchar: 0, writeBytes: 0, rssKiB: 0 };
      const written = net(after).wchar - net(before).wchar;
      const w = result.write;
      perRun.push({ result, loadCpu: { web: loadCpu("web"), network: loadCpu("network") }, written, dirGrowth: after.indexedDbBytes - before.indexedDbBytes, webRss: web(after).rssKiB, dirAfter: after.indexedDbBytes });
      if (r === 0) {
        const reads = Object.entries(result.reads).map(([k, v]) => `${k} ${v.rows ? v.rows + " rows " : ""}${fmt(v.ms, 0)} ms`);
        console.log(`each store read alone: ${reads.join(", ")}`);
      }
      if (r === 0) console.log(`clock: cross-origin isolated ${result.clock.isolated}, step ${result.clock.stepMs} ms`);
      console.log(
        `run ${r + 1}: load ${fmt(result.load.readyMs, 0)} ms (IndexedDB read ${fmt(result.load.idbMs, 0)}, indexing ${fmt(result.load.indexMs, 0)}; ` +
          `ready ${fmt(result.load.sinceNavigationMs, 0)} ms after navigation; longest freeze ${fmt(result.load.maxGapMs, 0)} ms, ` +
          `in the second after ready ${fmt(result.load.afterReadyMaxGapMs, 0)} ms; ` +
          `CPU web ${fmt(loadCpu("web"), 0)} + network ${fmt(loadCpu("network"), 0)} ms)\n` +
          `       write sync ${fmt(w.syncMs.median, 3)} / max ${fmt(w.syncMs.max)} ms (command ${fmt(w.commandMs.median, 3)}, IndexedDB calls ${fmt(w.idbCallsMs.median, 3)} of which transaction() ${fmt(w.transactionCallMs.median, 3)}); ` +
          `task ${fmt(w.taskMs.median, 3)} / max ${fmt(w.taskMs.max)} ms\n` +
          `       interval gap idle max ${fmt(result.interval.idle.max, 1)} ms, during writes median ${fmt(result.interval.duringWrites.median, 1)} / max ${fmt(result.interval.duringWrites.max, 1)} ms; ` +
          `${w.transactions} transactions, durable after ${fmt(w.durableMs.median, 1)} / max ${fmt(w.durableMs.max, 1)} ms` +
          (w.untilDurableMs.n > 0 ? `; write until durable() resolves (${w.strict ? "strict" : "relaxed"}) ${fmt(w.untilDurableMs.median, 2)} / p95 ${fmt(w.untilDurableMs.p95, 2)} ms` : "") +
          "\n" +
          `       network process wrote ${mib(written)} (${fmt(written / writes / 1024, 1)} KiB per write); IndexedDB dir ${mib(before.indexedDbBytes)} → ${mib(after.indexedDbBytes)}; web process RSS ${fmt(web(after).rssKiB / 1024, 0)} MiB`,
      );
      const ww = result.worstWrite;
      console.log(
        `       worst write #${ww.index}: sync ${fmt(ww.syncMs)} ms = command ${fmt(ww.commandMs)} + IndexedDB calls ${fmt(ww.idbCallsMs)} (of which transaction() ${fmt(ww.transactionCallMs)}); task ${fmt(ww.taskMs)} ms; ` +
          `writes ≥ 2 ms: ${result.over.syncOver2Ms}, sync p95 ${fmt(w.syncMs.p95)} ms; interval gaps ≥ 50 ms: ${result.over.gapsOver50Ms}`,
      );
    }
    summary.push({ n, seedBytes, perRun });
  } finally {
    if (keep) console.log(`kept ${home}`);
    else rmSync(home, { recursive: true, force: true });
  }
}
server.close();

console.log(`\n== summary (${runs} runs × ${writes} update_item writes, ${gap} ms apart; medians of per-run figures, maxima over all runs)`);
console.log("items    load ms  load CPU ms  write sync ms med/max  task ms med/max  interval gap max  bytes written per write  IndexedDB dir");
for (const { n, perRun } of summary) {
  const m = (f) => median(perRun.map(f));
  const mx = (f) => Math.max(...perRun.map(f));
  console.log(
    [
      String(n).padEnd(8),
      fmt(m((p) => p.result.load.readyMs), 0).padStart(7),
      fmt(m((p) => p.loadCpu.web + p.loadCpu.network), 0).padStart(11),
      `${fmt(m((p) => p.result.write.syncMs.median), 3)} / ${fmt(mx((p) => p.result.write.syncMs.max))}`.padStart(22),
      `${fmt(m((p) => p.result.write.taskMs.median), 3)} / ${fmt(mx((p) => p.result.write.taskMs.max))}`.padStart(16),
      fmt(mx((p) => p.result.interval.duringWrites.max), 1).padStart(17),
      `${fmt(m((p) => p.written / writes / 1024), 1)} KiB`.padStart(24),
      mib(m((p) => p.dirAfter)).padStart(14),
    ].join("  "),
  );
}
if (process.env.BENCH_JSON) console.log(JSON.stringify(summary));
