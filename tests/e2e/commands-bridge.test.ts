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

  it("runs the page's calls one at a time, in the order it made them", async () => {
    // A large save or write made first takes far longer than a small one made
    // right after it: run side by side, the large one would land last.
    const path = join(work, "order.txt");
    const rounds = await app.exec<{ loaded: string; read: string; both: [string, string] }[]>(
      `const post = (cmd, args) =>
         window.webkit.messageHandlers.tessary.postMessage(JSON.stringify({ cmd, args })).then(JSON.parse);
       const [path, size] = arguments;
       const big = "x".repeat(size);
       return (async () => {
         const rounds = [];
         for (let i = 0; i < 3; i++) {
           const calls = [
             post("edge_save", { name: "order", data: big }),
             post("edge_save", { name: "order", data: "later " + i }),
             post("edge_load", { name: "order" }),
             post("cowork_write", { path, content: big }),
             post("cowork_write", { path, content: "later " + i }),
             post("cowork_read", { path }),
             post("edge_load", { name: "order" }),
           ];
           const answers = await Promise.all(calls);
           rounds.push({ loaded: answers[2], read: answers[5], both: [answers[6], "later " + i] });
         }
         return rounds;
       })();`,
      path,
      8 * 1024 * 1024,
    );
    rounds.forEach((round, i) => {
      expect(round.loaded, `round ${i}: a load after two saves sees the later one`).toBe(`later ${i}`);
      expect(round.read, `round ${i}: a read after two writes sees the later one`).toBe(`later ${i}`);
      expect(round.both[0]).toBe(round.both[1]);
    });
    expect(await readFile(path, "utf8")).toBe("later 2");
    expect(await readFile(join(data, SETTINGS.bundleId, "edge", "order.json"), "utf8")).toBe("later 2");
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
