import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

// Runs the on-device knowledge benchmark program alone (it is not part of the test suites).
export default defineConfig({
  root: resolve(import.meta.dirname, "../.."),
  test: {
    include: ["tests/bench/knowledge-bench.ts"],
    environment: "node",
    testTimeout: 600_000,
  },
});
