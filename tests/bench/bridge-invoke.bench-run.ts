// invoke() round trips in the real application beside a bare script message handler
// that echoes, with the same page script on both sides. The two run in turn, bare then
// application, run after run; each figure is printed as the median of the runs with their
// spread (lowest-highest), and the ratio as the median of the run-by-run ratios. Asserts
// nothing about time.
import { execFile } from "node:child_process";
import { readFile } from "node:fs/promises";
import { resolve } from "node:path";
import { promisify } from "node:util";
import { afterAll, it } from "vitest";

import { type App, BUILD_DIR, startApp, waitFor } from "../e2e/harness";

const execFileP = promisify(execFile);
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 2000);
const BIG_ROUNDS = 3;
const PAIRS = Number(process.env.BENCH_PAIRS ?? 5);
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
  // Removing the app's folders can race its web processes' last cache writes: a folder
  // left behind is noted, never a failure of the benchmark.
  await app?.close().catch((error: unknown) => console.log(`(cleaning up after the app: ${String(error)})`));
});

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)]!;
}

it("invoke round trip and 32 MiB replies vs a bare echo handler", async () => {
  const pagePath = resolve(import.meta.dirname, "bridge-invoke-page.js");
  const pageScript = await readFile(pagePath, "utf8");
  const smalls = SMALLS.map((s) => s.message);

  const runBare = async (): Promise<Figures> => {
    const { stdout } = await execFileP(
      resolve(BUILD_DIR, "bin/tessary-bench-bridge-echo"),
      [pagePath, BIG, String(ROUNDS), String(BIG_ROUNDS), ...smalls],
      { maxBuffer: 1 << 20 },
    );
    return JSON.parse(stdout.trim().split("\n").pop()!) as Figures;
  };

  app = await startApp();
  // The archives the two commands read: a tiny one and one of exactly 32 MiB.
  await app.invoke("edge_save", { name: "bench-small", data: "{}" });
  await app.exec(`return window.webkit.messageHandlers.tessary.postMessage(JSON.stringify({cmd: "edge_save",
      args: {name: "bench-32m", data: JSON.stringify("x".repeat(32 * 1024 * 1024 - 2))}}))`);
  await app.exec(`${pageScript}\nwindow.tessaryBridgeBench = tessaryBridgeBench; return null;`);
  const runApp = async (): Promise<Figures> => {
    // Started in the page and collected when done: a run outlasts one WebDriver script.
    await app!.exec(
      `window.__bridgeBench = null;
       tessaryBridgeBench(arguments[0], arguments[1], arguments[2], arguments[3]).then(
         (r) => { window.__bridgeBench = r; }, (e) => { window.__bridgeBench = { error: String(e) }; });`,
      smalls,
      BIG,
      ROUNDS,
      BIG_ROUNDS,
    );
    const real = await waitFor(() => app!.exec<Figures | null>("return window.__bridgeBench"), 540_000, 500);
    if ("error" in real) throw new Error(String((real as { error: unknown }).error));
    return real;
  };

  const pairs: { bare: Figures; real: Figures }[] = [];
  for (let i = 0; i < PAIRS; i++) {
    const bare = await runBare();
    const real = await runApp();
    pairs.push({ bare, real });
  }

  const row = (name: string, pick: (f: Figures) => number, unit: string, lowerIsBetter: boolean) => {
    const ours = pairs.map((p) => pick(p.real));
    const base = pairs.map((p) => pick(p.bare));
    const ratios = pairs.map((_, i) => (lowerIsBetter ? ours[i]! / base[i]! : base[i]! / ours[i]!));
    const fig = (v: number[]) => `${median(v).toFixed(3).padStart(9)} ${unit.padEnd(5)} (${Math.min(...v).toFixed(3)}-${Math.max(...v).toFixed(3)})`;
    return (
      `${name.padEnd(40)} ${fig(ours)}   bare ${fig(base)}` +
      `   ratio ${median(ratios).toFixed(2)}x (${Math.min(...ratios).toFixed(2)}-${Math.max(...ratios).toFixed(2)}; goal <= 1.5x)`
    );
  };
  const lines = [
    `bridge: invoke in the application vs a bare echo handler, in turn: ${PAIRS} pairs of runs ` +
      `(${ROUNDS} calls each, ${BIG_ROUNDS} x 32 MiB); median (lowest-highest)`,
  ];
  SMALLS.forEach((s, i) => {
    lines.push(row(`${s.label}: median*`, (f) => f.small[i]!.medianMs, "ms", true));
    lines.push(row(`${s.label}: p99*`, (f) => f.small[i]!.p99Ms, "ms", true));
  });
  lines.push(row("edge_load, 32 MiB reply: throughput", (f) => f.bigMiBps, "MiB/s", false));
  lines.push("* per call, over blocks of 20 calls (the page's clock ticks in whole milliseconds)");
  console.log(lines.join("\n"));
}, 1_800_000);
