import { defineConfig } from "vite";
import { fileURLToPath } from "node:url";
import pkg from "../../package.json" with { type: "json" };

// The archive benchmark page for Chromium; run.mjs builds and serves it.
const root = fileURLToPath(new URL(".", import.meta.url));

export default defineConfig({
  root,
  base: "./",
  define: { __APP_VERSION__: JSON.stringify(pkg.version) },
  logLevel: "warn",
  build: { outDir: "dist", emptyOutDir: true, target: "es2022", sourcemap: false, minify: true },
});
