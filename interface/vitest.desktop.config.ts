import { defineConfig } from "vitest/config";

// The real desktop executable under a (virtual) display, reached as an outside
// agent reaches it. Started from CTest (shell/tests/e2e/desktop_agent_test.sh)
// after the build; the benchmark under bench/desktop is started by hand.
export default defineConfig({
  test: {
    include: ["tests/desktop/**/*.test.ts", "bench/desktop/**/*.run.ts"],
    environment: "node",
    testTimeout: 240_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
