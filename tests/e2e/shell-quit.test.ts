// How the application ends on Linux: Control+Q in the main window, or closing the
// main window (there is no menu bar to quit from). Either way the process exits 0.
import { describe, expect, it } from "vitest";

import { key, launchApp, waitFor, x11Windows } from "./harness";

describe("ending the application", () => {
  it.each([
    ["Control+Q", "ctrl+q"],
    ["closing the main window", "alt+F4"],
  ])("%s ends the process with exit code 0", async (_what, combo) => {
    const app = launchApp([], { timeoutMs: 60_000 });
    try {
      await waitFor(async () => (await x11Windows(app.pid)).find((w) => w.role === "main" && w.mapped), 30_000);
      // The page is up once the overlay windows exist too (they come right after).
      await waitFor(async () => (await x11Windows(app.pid)).length === 3, 30_000);
      await new Promise((r) => setTimeout(r, 300));
      await key(combo);
      const result = await app.result;
      expect(result.signal).toBeNull();
      expect(result.code).toBe(0);
    } finally {
      app.kill("SIGKILL");
    }
  });
});
