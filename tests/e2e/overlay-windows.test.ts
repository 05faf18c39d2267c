// The overlay and stop windows under the test desktop's framing window manager,
// driven by real X input (XTest through xdotool): while the overlay is shown a
// click anywhere outside the stop window reaches what lies below, the stop
// button takes its own click, and the window manager's close never destroys an
// auxiliary window.
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { type App, key, startApp, waitFor } from "./harness";

const execFileP = promisify(execFile);

async function clickAt(x: number, y: number): Promise<void> {
  await execFileP("xdotool", ["mousemove", "--sync", String(x), String(y)]);
  await execFileP("xdotool", ["click", "1"]);
}

async function activeWindow(): Promise<string> {
  const { stdout } = await execFileP("xprop", ["-root", "_NET_ACTIVE_WINDOW"]);
  const id = /# (0x[0-9a-f]+)/.exec(stdout)?.[1] ?? "";
  return `0x${parseInt(id, 16).toString(16)}`;
}

describe("overlay and stop windows", () => {
  let app: App;

  const auxiliaryMapped = async () => {
    const ws = await app.x11Windows();
    return ["cowork-overlay", "cowork-stop"].map((label) => ws.find((w) => w.role === label)?.mapped ?? null);
  };
  const showOverlay = async () => {
    await app.usePage("");
    await app.invoke("cowork_overlay", { show: true });
    await waitFor(async () => (await auxiliaryMapped()).every((m) => m === true));
  };

  beforeAll(async () => {
    app = await startApp();
    await app.exec(`
      window.__downs = [];
      document.addEventListener("mousedown", (e) => window.__downs.push([e.clientX, e.clientY]), true);
      window.__stops = 0;
      const deliver = window.__tessaryEvent;
      window.__tessaryEvent = (m) => { if (m.event === "cowork-stop") window.__stops++; deliver && deliver(m); };`);
  });
  afterAll(async () => {
    await app?.close();
  });

  it("lets a click over the main window reach the main page while shown; the stop button takes its click", async () => {
    await showOverlay();
    const main = await app.x11Window("main");
    // A point of the main window well away from the stop window at the top.
    const x = main.x + Math.round(main.width / 2);
    const y = main.y + Math.round(main.height * 0.75);
    await clickAt(x, y);
    await app.waitFor(() => app.exec<number>("return window.__downs.length").then((n) => n === 1), 5_000);
    const [cx, cy] = (await app.exec<number[][]>("return window.__downs"))[0]!;
    expect([main.x + cx!, main.y + cy!]).toEqual([x, y]);

    const stop = await app.x11Window("cowork-stop");
    await clickAt(stop.x + Math.round(stop.width / 2), stop.y + Math.round(stop.height / 2));
    await app.waitFor(() => app.exec<number>("return window.__stops").then((n) => n === 1), 5_000);
    expect(await app.exec("return window.__downs.length")).toBe(1);

    await app.invoke("cowork_overlay", { show: false });
    await waitFor(async () => (await auxiliaryMapped()).every((m) => m === false));
  });

  it("keeps the stop window when the window manager is asked to close it, and shows both again", async () => {
    await showOverlay();
    const stop = await app.x11Window("cowork-stop");
    await waitFor(async () => (await activeWindow()) === stop.id);
    await key("alt+F4"); // the window manager's close of the focused window
    await waitFor(async () => (await auxiliaryMapped())[1] === false, 5_000);
    // Still there: the same window, its page alive.
    expect((await app.x11Window("cowork-stop")).id).toBe(stop.id);
    await app.usePage("#cowork-stop");
    expect(await app.text("button")).toBe("■ Ferma Tessary");

    await showOverlay();
    expect(await auxiliaryMapped()).toEqual([true, true]);
    await app.invoke("cowork_overlay", { show: false });
  });
});
