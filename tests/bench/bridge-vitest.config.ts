import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

// The bridge benchmark drives the real application; run by bridge-invoke.sh, never
// by the test suites.
export default defineConfig({
  root: resolve(import.meta.dirname, "../.."),
  resolve: {
    alias: { "@settings": resolve(import.meta.dirname, "../../config/settings.local.json") },
  },
  test: {
    include: ["tests/bench/bridge-*.bench-run.ts"],
    environment: "node",
    testTimeout: 1_800_000,
    hookTimeout: 120_000,
  },
});
