import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

export default defineConfig({
  resolve: {
    alias: { "@settings": resolve(import.meta.dirname, "config/settings.local.json") },
  },
  test: {
    include: ["web/**/*.test.ts"],
    environment: "happy-dom",
    setupFiles: ["web/test-setup.ts"],
  },
});
