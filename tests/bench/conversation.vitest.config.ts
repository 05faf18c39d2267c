import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

// The conversation view's benchmark drives the real application (like the end-to-end
// tests); conversation-render.sh runs it under its own display. Never part of the tests.
export default defineConfig({
  test: {
    root: resolve(import.meta.dirname, "../.."),
    include: ["tests/bench/conversation-*.bench-run.ts"],
    environment: "node",
    testTimeout: 2_400_000,
    hookTimeout: 120_000,
  },
});
