import { defineConfig } from "vitest/config";

export default defineConfig({
  test: { include: ["bench/**/*.run.ts"], exclude: ["bench/desktop/**", "node_modules/**"], environment: "node", testTimeout: 600_000 },
});
