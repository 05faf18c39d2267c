// invoke() round trips in the real application beside a bare script message handler
// that echoes, with the same page script on both sides. Prints figures and ratios;
// asserts nothing about time.
import { execFile } from "node:child_process";
import { readFile } from "node:fs/promises";
import { resolve } from "node:path";
import { promisify } from "node:util";
import { afterAll, it } from "vitest";

import { type App, BUILD_DIR, startApp, waitFor } from "../e2e/harness";

const execFileP = promisify(execFile);
const ROUNDS = 4000;
const BIG_ROUNDS = 5;
// Two small calls: a command whose body reads a 2-byte archive, and a platform
// operation answered at once (the bridge's own cost, with no body to speak of).
const SMALLS = [
  { label: "edge_load, 2-byte archive", message: JSON.stringify({ cmd: "edge_load", args: { name: "bench-small" } }) },
  { label: "plugin:app|version", message: JSON.stringify({ cmd: "plugin:app|version", args: {} }) },
];
const BIG = JSON.stringify({ cmd: "edge_load", args: { name: "bench-32m" } });

interface Figures {
  small: { medianMs: number; p99Ms: number }[];
  bigMedianMs: number;
  bigMiBps: number;
}

let app: App | undefined;
afterAll(async () => {
  await app?.close();
});

it("invoke round trip and 32 MiB replies vs a bare echo handler", async () => {
  const pagePath = resolve(import.meta.dirname, "bridge-invoke-page.js");
  const pageScript = await readFile(pagePath, "utf8");
  const smalls = SMALLS.map((s) => s.message);

  const { stdout } = await execFileP(
    resolve(BUILD_DIR, "bin/tessary-bench-bridge-echo"),
    [pagePath, BIG, String(ROUNDS), String(BIG_ROUNDS), ...smalls],
    { maxBuffer: 1 << 20 },
  );
  const bare = JSON.parse(stdout.trim().split("\n").pop()!) as Figures;

  app = await startApp();
  // The archives the two commands read: a tiny one and one of exactly 32 MiB.
  await app.invoke("edge_save", { name: "bench-small", data: "{}" });
  await app.exec(`return window.webkit.messageHandlers.tessary.postMessage(JSON.stringify({cmd: "edge_save",
      args: {name: "bench-32m", data: JSON.stringify("x".repeat(32 * 1024 * 1024 - 2))}}))`);
  // Started in the page and collected when done: the run outlasts one WebDriver script.
  await app.exec(
    `${pageScript}\nwindow.__bridgeBench = null;
     tessaryBridgeBench(arguments[0], arguments[1], arguments[2], arguments[3]).then(
       (r) => { window.__bridgeBench = r; }, (e) => { window.__bridgeBench = { error: String(e) }; });`,
    smalls,
    BIG,
    ROUNDS,
    BIG_ROUNDS,
  );
  const real = await waitFor(() => app!.exec<Figures | null>("return window.__bridgeBench"), 540_000, 1000);
  if ("error" in real) throw new Error(String((real as { error: unknown }).error));

  const row = (name: string, ours: number, base: number, unit: string, lowerIsBetter: boolean) =>
    `${name.padEnd(44)} ${ours.toFixed(3).padStart(9)} ${unit.padEnd(5)} bare ${base.toFixed(3).padStart(9)} ${unit.padEnd(5)}` +
    ` ratio ${(lowerIsBetter ? ours / base : base / ours).toFixed(2)}x (goal <= 1.5x)`;
  const lines = [`bridge: invoke in the application vs a bare echo handler (${ROUNDS} calls each, ${BIG_ROUNDS} x 32 MiB)`];
  SMALLS.forEach((s, i) => {
    lines.push(row(`${s.label}: median*`, real.small[i]!.medianMs, bare.small[i]!.medianMs, "ms", true));
    lines.push(row(`${s.label}: p99*`, real.small[i]!.p99Ms, bare.small[i]!.p99Ms, "ms", true));
  });
  lines.push(row("edge_load, 32 MiB reply: throughput", real.bigMiBps, bare.bigMiBps, "MiB/s", false));
  lines.push("* per call, over blocks of 20 calls (the page's clock ticks in whole milliseconds)");
  console.log(lines.join("\n"));
}, 600_000);
