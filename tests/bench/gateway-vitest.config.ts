import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

// Runs the gateway benchmark program alone (it is not part of the test suites).
export default defineConfig({
  root: resolve(__dirname, "../.."),
  test: {
    include: ["tests/bench/gateway-bench.ts"],
    environment: "node",
    testTimeout: 300_000,
  },
});
