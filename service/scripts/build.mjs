// Bundles the service (with the interface's store and agent code it imports)
// into one ES module. The service's own packages stay in its node_modules;
// those only the interface's code uses (the provider SDK of the assistant)
// are bundled from the interface's, so both run the same version.
import { build } from "esbuild";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL("..", import.meta.url));
const own = Object.keys(JSON.parse(readFileSync(new URL("../package.json", import.meta.url), "utf8")).dependencies ?? {});
await build({
  absWorkingDir: root,
  entryPoints: ["src/main.ts"],
  outfile: "dist/main.mjs",
  bundle: true,
  platform: "node",
  format: "esm",
  target: "node20",
  external: own.flatMap((name) => [name, name + "/*"]),
  sourcemap: true,
  define: { __APP_VERSION__: JSON.stringify("service") },
  logLevel: "warning",
});
