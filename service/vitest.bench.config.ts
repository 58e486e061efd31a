import { defineConfig } from "vitest/config";

// Benchmarks print figures; none of them passes or fails on time.
export default defineConfig({
  define: { __APP_VERSION__: JSON.stringify("service") },
  test: {
    include: ["bench/**/*.bench.ts"],
    environment: "node",
    testTimeout: 30 * 60_000,
    hookTimeout: 5 * 60_000,
  },
});
