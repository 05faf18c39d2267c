// The command bridge in the real application: the access check as a page meets it,
// events between windows, the overlay page following the mouse, the keychain.
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { beforeAll, describe, expect, it } from "vitest";

import { type App, teardown } from "./harness";

const execFileP = promisify(execFile);

describe("bridge", () => {
  const cleanup = teardown();
  let app: App;

  beforeAll(async () => {
    app = await cleanup.app();
  });

  it("refuses operations no capability grants, with the exact text", async () => {
    await app.usePage("");
    for (const op of ["plugin:process|exit", "plugin:opener|open_path", "plugin:window|close", "plugin:dialog|ask"]) {
      await expect(app.invoke(op, { code: 0 })).rejects.toBe(`Command ${op} not allowed by ACL`);
    }
    await expect(app.invoke("plugin:opener|open_url", { url: "file:///etc/passwd" })).rejects.toBe(
      "Not allowed to open url file:///etc/passwd",
    );
    await expect(app.invoke("Cowork_bash", { command: "true" })).rejects.toBe("Command Cowork_bash not found");
    await expect(app.invoke("cowork_read", { path: 5 })).rejects.toBe(
      "invalid args `path` for command `cowork_read`: invalid type: integer `5`, expected a string",
    );
    // The keychain is the main window's alone; application commands are every window's.
    await app.usePage("#cowork-stop");
    await expect(app.invoke("cowork_read", {})).rejects.toBe(
      "invalid args `path` for command `cowork_read`: command cowork_read missing required key path",
    );
    await expect(app.invoke("plugin:keychain|get", { name: "x" })).rejects.toBe(
      "Command plugin:keychain|get not allowed by ACL",
    );
    await expect(app.invoke("plugin:updater|check")).rejects.not.toBe("Command plugin:updater|check not allowed by ACL");
  });

  it("keeps the main page's secrets in the system keychain", async () => {
    await app.usePage("");
    await app.invoke("plugin:keychain|set", { name: "e2e-key", value: "sk-e2e" });
    expect(await app.invoke("plugin:keychain|get", { name: "e2e-key" })).toBe("sk-e2e");
    const { stdout } = await execFileP("secret-tool", ["lookup", "application", "app.tessary.workloft", "name", "e2e-key"]);
    expect(stdout).toBe("sk-e2e");
    await app.invoke("plugin:keychain|delete", { name: "e2e-key" });
    expect(await app.invoke("plugin:keychain|get", { name: "e2e-key" })).toBeNull();
  });

  it("delivers one cowork-stop to the main page per click of the stop button", async () => {
    await app.usePage("");
    await app.exec(`
      window.__stops = 0;
      const deliver = window.__tessaryEvent;
      window.__tessaryEvent = (m) => { if (m.event === "cowork-stop") window.__stops++; deliver && deliver(m); };`);
    await app.invoke("cowork_overlay", { show: true });
    await app.usePage("#cowork-stop");
    expect(await app.exec("return document.getElementById('app')")).toBeNull();
    expect(await app.text("button")).toBe("■ Ferma Tessary");
    await app.click("button");
    await app.click("button");
    await app.usePage("");
    await app.waitFor(() => app.exec<number>("return window.__stops").then((n) => n >= 2));
    await new Promise((r) => setTimeout(r, 500));
    expect(await app.exec("return window.__stops")).toBe(2);
    await app.invoke("cowork_overlay", { show: false });
  });

  it("moves the overlay's marker onto the mouse pointer", async () => {
    await app.usePage("#cowork-overlay");
    expect(await app.exec("return [...document.body.children].map((e) => e.className)")).toEqual([
      "ts-frame",
      "ts-cursor",
    ]);
    const transform = () => app.exec<string>("return document.querySelector('.ts-cursor').style.transform");
    for (const [x, y] of [
      [300, 200],
      [1234, 777],
    ]) {
      await execFileP("xdotool", ["mousemove", String(x), String(y)]);
      await app.waitFor(async () => (await transform()) === `translate(${x}px, ${y}px)`, 5000);
    }
  });
});
