import { defineConfig } from "vitest/config";

// The views' browser benchmark: Debian's chromium against the production build.
export default defineConfig({
  test: { include: ["bench/views/*.browser.ts"], environment: "node", testTimeout: 600_000 },
});
