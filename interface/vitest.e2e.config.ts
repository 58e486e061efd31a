import { defineConfig } from "vitest/config";

// Browser tests drive Debian's chromium against the production build in dist/.
export default defineConfig({
  test: {
    include: ["tests/e2e/**/*.test.ts"],
    environment: "node",
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
