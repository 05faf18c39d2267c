import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

// The loopback services driven by outside clients (the official OpenAI client and
// the like) in Node: each test file starts the built programs of $TESSARY_BUILD_DIR
// on free loopback ports.
export default defineConfig({
  test: {
    root: resolve(import.meta.dirname, "../.."),
    include: ["tests/server/**/*.test.ts"],
    environment: "node",
    testTimeout: 60_000,
    hookTimeout: 30_000,
  },
});
