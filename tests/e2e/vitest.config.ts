import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

import { SETTINGS_FILE } from "./build-settings";

// End-to-end tests drive the real application under the test display that
// scripts/test sets up. They share that display, the global shortcut and the
// settings' loopback ports, so files run one at a time, with generous time-outs.
export default defineConfig({
  resolve: {
    // The page's settings as the build under test has them.
    alias: { "@settings": SETTINGS_FILE },
  },
  test: {
    root: resolve(import.meta.dirname, "../.."),
    include: ["tests/e2e/**/*.test.ts"],
    environment: "node",
    fileParallelism: false,
    maxWorkers: 1,
    sequence: { concurrent: false },
    testTimeout: 120_000,
    hookTimeout: 120_000,
    teardownTimeout: 30_000,
    // A real window system under a loaded machine can drop one event now and then:
    // in CI a failed test is tried once more (and reported as such); locally never.
    retry: process.env.CI ? 1 : 0,
  },
});
