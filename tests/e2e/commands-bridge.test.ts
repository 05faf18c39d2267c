// The native commands as the page meets them in the real application: a shell
// command that takes seconds leaves the page running, edge archives come back
// byte for byte, and file commands answer through the same door.
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";

import { SETTINGS } from "../../web/settings";

import { type App, teardown } from "./harness";

describe("native commands from the page", () => {
  const cleanup = teardown();
  let app: App;
  let data: string;
  let work: string;

  beforeAll(async () => {
    data = await cleanup.folder("tessary-e2e-data-");
    work = await cleanup.folder("tessary-e2e-work-");
    app = await cleanup.app({ env: { XDG_DATA_HOME: data } });
  });

  it("runs a slow shell command while the page stays responsive", async () => {
    const result = await app.exec<{ reply: string; ticks: number; ms: number }>(`
      let ticks = 0;
      const timer = setInterval(() => ticks++, 50);
      const started = performance.now();
      return window.webkit.messageHandlers.tessary
        .postMessage(JSON.stringify({ cmd: "cowork_bash", args: { command: "sleep 3; echo fatto" } }))
        .then((reply) => {
          clearInterval(timer);
          return { reply: JSON.parse(reply), ticks, ms: performance.now() - started };
        });`);
    expect(result.reply).toBe("fatto\n");
    expect(result.ms).toBeGreaterThanOrEqual(2900);
    // A page frozen for the length of the command would have seen hardly any tick.
    expect(result.ticks).toBeGreaterThanOrEqual(20);
  });

  it("answers a failing command with the markers, not a rejection", async () => {
    expect(await app.invoke("cowork_bash", { command: "echo no >&2; exit 3" })).toBe("\n[stderr]\nno\n\n[exit 3]");
  });

  it("saves and loads a 16 MiB archive byte for byte", async () => {
    const piece = '{"testo":"caff\u00e8 \u20ac \ud83d\ude00","n":[1,2,3]}\n';
    const expected = piece.repeat(Math.ceil((16 * 1024 * 1024) / piece.length));
    const result = await app.exec<{ saved: unknown; same: boolean; length: number }>(
      `const text = arguments[0].repeat(arguments[1]);
       const post = (cmd, args) => window.webkit.messageHandlers.tessary.postMessage(JSON.stringify({ cmd, args }));
       return post("edge_save", { name: "rag-index", data: text }).then((saved) =>
         post("edge_load", { name: "rag-index" }).then((loaded) => {
           const back = JSON.parse(loaded);
           return { saved: JSON.parse(saved), same: back === text, length: back.length };
         }));`,
      piece,
      Math.ceil((16 * 1024 * 1024) / piece.length),
    );
    expect(result.saved).toBeNull();
    expect(result.same).toBe(true);
    expect(result.length).toBe(expected.length);
    const file = join(data, SETTINGS.bundleId, "edge", "rag-index.json");
    const stored = await readFile(file);
    expect(stored.equals(Buffer.from(expected, "utf8"))).toBe(true);
  });

  it("writes, lists and reads files, and refuses a bad archive name", async () => {
    const path = join(work, "note", "a.txt");
    expect(await app.invoke("cowork_write", { path, content: "perch\u00e9" })).toBe(`scritto ${path} (6 caratteri)`);
    expect(await app.invoke("cowork_list", { path: join(work, "note") })).toBe("a.txt");
    expect(await app.invoke("cowork_read", { path })).toBe("perch\u00e9");
    const doc = await app.invoke<Record<string, unknown>>("bridge_read_file", { path });
    expect(doc).toEqual({ path, name: "a.txt", size: 7, truncated: false, content: "perch\u00e9" });
    await expect(app.invoke("edge_load", { name: "../fuori" })).rejects.toBe("nome archivio non valido");
  });
});
