// Runs the store and agent suites once per time zone: day arithmetic must not depend on
// the zone of the machine, including zones with half-hour shifts.
import { spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";

const zones = ["America/New_York", "Europe/Berlin", "Australia/Lord_Howe"];
const root = fileURLToPath(new URL("..", import.meta.url));
const args = process.argv.slice(2);
const targets = args.length > 0 ? args : ["tests/store", "tests/agent", "tests/views"];

let failed = [];
for (const zone of zones) {
  console.log(`\n== TZ=${zone}`);
  const run = spawnSync("npx", ["vitest", "run", ...targets], {
    cwd: root,
    stdio: "inherit",
    env: { ...process.env, TZ: zone },
  });
  if (run.status !== 0) failed.push(zone);
}
if (failed.length > 0) {
  console.error(`\nfailed under: ${failed.join(", ")}`);
  process.exit(1);
}
