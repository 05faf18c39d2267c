// Benchmark, not a test: runs the gateway's page code (the Privacy Gate masker and the
// chat stream reader) inside the application's own web view, where users run it, and
// prints each figure beside its baseline from the same run (gateway-page.ts says which).
// Never fails on a number.
import { resolve } from "node:path";
import { it } from "vitest";
import { build } from "vite";
import { startApp, waitFor } from "../e2e/harness";
import type { GatewayFigures, Pair } from "./gateway-page";

const RUNS = Number(process.env.BENCH_RUNS ?? 31);

/** gateway-page.ts with what it imports, as one script that sets `gatewayBench`. */
async function pageScript(): Promise<string> {
  const result = await build({
    configFile: false,
    logLevel: "silent",
    root: resolve(import.meta.dirname, "../.."),
    build: {
      write: false,
      minify: false,
      lib: { entry: resolve(import.meta.dirname, "gateway-page.ts"), formats: ["iife"], name: "gatewayBench" },
    },
  });
  const output = Array.isArray(result) ? result[0]! : result;
  if (!("output" in output)) throw new Error("vite build gave no output");
  return output.output[0].code;
}

function row(name: string, p: Pair, base: string, unit: (ms: number) => string, goal: string): string {
  return (
    `${name.padEnd(16)} ${unit(p.ms).padStart(12)}   ${base} ${unit(p.baseMs).padStart(12)}   ` +
    `ratio ${p.ratio.toFixed(2)}x (runs ${p.spread[0].toFixed(2)}-${p.spread[1].toFixed(2)}, ` +
    `middle half ${p.middle[0].toFixed(2)}-${p.middle[1].toFixed(2)}; goal ${goal})`
  );
}

it("masker and stream reader in the web view", async () => {
  const script = await pageScript();
  const app = await startApp();
  try {
    await app.exec(
      `${script}\n; window.__gatewayBench = null;
       gatewayBench.runGatewayBench(arguments[0]).then(
         (r) => { window.__gatewayBench = r; }, (e) => { window.__gatewayBench = { error: String(e) }; });
       return null;`,
      RUNS,
    );
    const f = await waitFor(() => app.exec<GatewayFigures | { error: string } | null>("return window.__gatewayBench"), 600_000, 1000);
    if ("error" in f) throw new Error(f.error);
    const ms = (v: number) => `${v.toFixed(1)} ms`;
    const mbps = (bytes: number) => (v: number) => `${(bytes / 1e6 / (v / 1000)).toFixed(1)} MB/s`;
    console.log(
      [
        `gateway in the web view (median of ${f.runs} paired runs)`,
        `masker: ${(f.maskChars / 1e6).toFixed(2)} M characters, ${f.masked} values masked, same output as a plain scan of each pattern: ${f.maskSameAsPlain ? "yes" : "NO"}`,
        row("mask 1 MB", f.mask, "one regex pass", ms, "<= 3x"),
        `stream reader: ${(f.streamBytes / 1e6).toFixed(2)} MB in ${f.streamChunks} chunks, ${f.pieces} pieces, same pieces as eventsource-parser: ${f.samePieces ? "yes" : "NO"}`,
        row("stream reader", f.stream, "createParser+JSON.parse", ms, "<= 1x, time") +
          `   (${mbps(f.streamBytes)(f.stream.ms)} vs ${mbps(f.streamBytes)(f.stream.baseMs)})`,
      ].join("\n"),
    );
  } finally {
    // A folder that cannot be removed yet (a web process's last cache write) is noted,
    // never a failure of the benchmark.
    await app.close().catch((error: unknown) => console.log(`(cleaning up after the app: ${String(error)})`));
  }
});
