import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import pkg from "./package.json" with { type: "json" };

// The shell serves the build from its own scheme; the dev server feeds the
// development build of the shell on port 1420 with hot reload.
export default defineConfig({
  plugins: [react()],
  define: { __APP_VERSION__: JSON.stringify(pkg.version) },
  clearScreen: false,
  server: { port: 1420, strictPort: true, hmr: { port: 1421 } },
  build: { outDir: "dist", emptyOutDir: true, target: "es2022", sourcemap: false },
  test: {
    include: ["tests/**/*.test.ts", "tests/**/*.test.tsx"],
    exclude: ["tests/e2e/**", "tests/desktop/**", "node_modules/**"],
    environment: "node",
    // Some suites build planners of 100,000+ rows; on a busy machine they
    // need more than the default 5 s, and none of them is a timing test.
    testTimeout: 30_000,
  },
});
