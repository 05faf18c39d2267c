// The shell as a person meets it: the main window, the page from the embedded
// assets under its security policy, the hidden auxiliary windows and the global
// shortcut.
import { readFile } from "node:fs/promises";
import { resolve } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";

import { type App, BUILD_DIR, key, resizeX11Window, runApp, teardown, waitFor } from "./harness";

async function activeWindow(): Promise<string> {
  const { execFile } = await import("node:child_process");
  return new Promise((ok, fail) =>
    execFile("xprop", ["-root", "_NET_ACTIVE_WINDOW"], (err, out) => {
      if (err) return fail(err);
      const id = /# (0x[0-9a-f]+)/.exec(out)?.[1] ?? "";
      ok(`0x${parseInt(id, 16).toString(16)}`);
    }),
  );
}

describe("shell", () => {
  const cleanup = teardown();
  let app: App;

  beforeAll(async () => {
    app = await cleanup.app();
  });

  it("opens the main window titled Tessary at 1160x760, centred", async () => {
    expect(await app.title()).toBe("Tessary");
    const rect = await app.windowRect();
    expect([rect.width, rect.height]).toEqual([1160, 760]);
    const main = await app.x11Window("main");
    expect(main.mapped).toBe(true);
    expect([main.width, main.height]).toEqual([1160, 760]);
    // Centred on the 1920x1080 test display, whatever the frame adds.
    expect(Math.abs(main.x + main.width / 2 - 960)).toBeLessThanOrEqual(30);
    expect(Math.abs(main.y + main.height / 2 - 540)).toBeLessThanOrEqual(30);
  });

  it("serves the page from the embedded assets, byte for byte", async () => {
    expect(await app.url()).toBe("tessary://localhost/index.html");
    expect(await app.exec(`return document.contentType`)).toBe("text/html");
    const built = await readFile(resolve(BUILD_DIR, "dist/index.html"), "utf8");
    const served = await app.exec<{ status: number; body: string }>(
      `return fetch("/index.html").then(async (r) => ({ status: r.status, body: await r.text() }))`,
    );
    expect(served).toEqual({ status: 200, body: built });
    expect(await app.exec(`return fetch("/assets/no-such-file.js").then((r) => r.status)`)).toBe(404);
    // The style sheet is served as text/css: its rules apply.
    const rules = await app.exec<number[]>(
      `return [...document.styleSheets].map((s) => s.cssRules.length)`,
    );
    expect(rules.length).toBeGreaterThan(0);
    expect(rules.every((n) => n > 0)).toBe(true);
  });

  it("runs the page under the security policy: no inline script, no string evaluation", async () => {
    const result = await app.exec<{ inline: unknown; evalError: boolean; policy: string }>(`
      let policy = "";
      document.addEventListener("securitypolicyviolation", (e) => { policy = e.originalPolicy; });
      const s = document.createElement("script");
      s.textContent = "window.__inlineRan = true";
      document.body.appendChild(s);
      let evalError = false;
      try { (0, eval)("1 + 1"); } catch (e) { evalError = true; }
      return new Promise((ok) => setTimeout(() => ok({ inline: window.__inlineRan ?? null, evalError, policy }), 200));`);
    expect(result.inline).toBeNull();
    expect(result.evalError).toBe(true);
    expect(result.policy).toMatch(
      /^default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self' 'wasm-unsafe-eval'; connect-src 'self' .* blob: data:$/,
    );
  });

  it("keeps the page on its own origin", async () => {
    await app.exec(`location.href = "http://127.0.0.1:9/elsewhere"; return null;`);
    await new Promise((r) => setTimeout(r, 500));
    expect(await app.url()).toBe("tessary://localhost/index.html");
  });

  it("holds the overlay and stop windows hidden after start, with their pages loaded", async () => {
    const windows = await app.x11Windows();
    const overlay = windows.find((w) => w.role === "cowork-overlay");
    const stop = windows.find((w) => w.role === "cowork-stop");
    expect(overlay?.mapped).toBe(false);
    expect(stop?.mapped).toBe(false);
    await app.usePage("#cowork-stop");
    expect(await app.exec(`return document.readyState`)).toBe("complete");
    await app.usePage("");
  });

  it("shows the overlay over the whole display and the stop window at the top centre, focused, then hides both", async () => {
    await app.invoke("cowork_overlay", { show: true });
    const shown = await waitFor(async () => {
      const ws = await app.x11Windows();
      const aux = ws.filter((w) => w.role !== "main");
      return aux.length === 2 && aux.every((w) => w.mapped) ? ws : null;
    });
    const overlay = shown.find((w) => w.role === "cowork-overlay")!;
    const stop = shown.find((w) => w.role === "cowork-stop")!;
    expect([overlay.x, overlay.y, overlay.width, overlay.height]).toEqual([0, 0, 1920, 1080]);
    expect([stop.x, stop.y, stop.width, stop.height]).toEqual([850, 10, 220, 44]);
    await waitFor(async () => (await activeWindow()) === stop.id);
    await app.invoke("cowork_overlay", { show: false });
    await waitFor(async () => (await app.x11Windows()).filter((w) => w.mapped).map((w) => w.role).join() === "main");
    await app.exec(`return null`); // the main page still answers
  });

  it("cannot be made smaller than 720x480", async () => {
    const main = await app.x11Window("main");
    await resizeX11Window(main.id, 400, 300);
    await new Promise((r) => setTimeout(r, 500));
    const after = await app.x11Window("main");
    expect(after.width).toBeGreaterThanOrEqual(720);
    expect(after.height).toBeGreaterThanOrEqual(480);
    await resizeX11Window(main.id, 1160, 760);
    await waitFor(async () => (await app.x11Window("main")).width === 1160);
  });

  it("hides the focused main window on Control+Shift+Space and shows it focused again", async () => {
    const main = await app.x11Window("main");
    await waitFor(async () => (await activeWindow()) === main.id);
    await key("ctrl+shift+space");
    await waitFor(async () => !(await app.x11Window("main")).mapped);
    await key("ctrl+shift+space");
    await waitFor(async () => (await app.x11Window("main")).mapped);
    await waitFor(async () => (await activeWindow()) === main.id);
    // The auxiliary windows are never touched by the shortcut.
    const aux = (await app.x11Windows()).filter((w) => w.role !== "main");
    expect(aux.map((w) => w.mapped)).toEqual([false, false]);
  });

  it("refuses to start a second instance whose shortcut grab is refused", async () => {
    const second = await runApp([], { timeoutMs: 30_000 });
    expect(second.code).not.toBe(0);
    expect(second.signal).toBeNull();
    expect(second.stderr).toMatch(/^errore avvio Doravel WORKLOFT: .*Shift\+Space.*/m);
  });
});
