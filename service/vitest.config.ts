import { defineConfig } from "vitest/config";

export default defineConfig({
  define: { __APP_VERSION__: JSON.stringify("service") },
  test: {
    include: ["tests/**/*.test.ts"],
    environment: "node",
    globalSetup: ["tests/support/globalSetup.ts"],
    // Suites start real servers and, for PostgreSQL, a private cluster; none of them is a timing test.
    testTimeout: 30_000,
    hookTimeout: 60_000,
  },
});
