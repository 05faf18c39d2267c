import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

// Runs the gateway benchmark alone, in the real application (never part of the test suites).
export default defineConfig({
  root: resolve(__dirname, "../.."),
  test: {
    include: ["tests/bench/gateway-bench.ts"],
    environment: "node",
    testTimeout: 900_000,
    hookTimeout: 120_000,
  },
});
