import { describe, expect, it, vi } from "vitest";
import {
  buildAttachmentContext,
  edgeNotice,
  EXPAND_PROMPT,
  expandQuery,
  NO_EXCERPT_NOTE,
  type CompletionEngine,
  type ContextIndex,
  type LocalModel,
} from "./context";
import type { SearchHit } from "./rag-index";
import type { AttachmentDoc } from "./types";

function doc(name: string, length: number, truncated = false): AttachmentDoc {
  return { path: `/tmp/${name}`, name, size: length, truncated, content: "x".repeat(length) };
}

function hit(name: string, seq: number, length: number, score: number): SearchHit {
  return { name, seq, text: `${seq}`.padEnd(length, "y"), score };
}

/** An index that answers searches from a table and records what was asked. */
function fakeIndex(results: Record<string, SearchHit[]>, known: string[] = []) {
  const indexed = new Set(known);
  const calls: string[] = [];
  const index: ContextIndex = {
    isIndexed: (name) => indexed.has(name.toLowerCase()),
    indexDocument: async (name) => {
      calls.push(`index ${name}`);
      indexed.add(name.toLowerCase());
      return 1;
    },
    searchChunks: async (query, k, name) => {
      calls.push(`search ${name} k=${k} q=${query}`);
      return results[name ?? ""] ?? [];
    },
  };
  return { index, calls };
}

const noGpu: LocalModel = { hasWebGpu: () => false, getLocalEngine: () => Promise.reject(new Error("no engine")) };

function engineAnswering(answer: () => Promise<string | null>): { model: LocalModel; asked: string[] } {
  const asked: string[] = [];
  const engine: CompletionEngine = {
    chat: {
      completions: {
        create: async (request) => {
          asked.push(request.messages[0]!.content);
          expect(request).toMatchObject({ temperature: 0.2, max_tokens: 60 });
          return { choices: [{ message: { content: await answer() } }] };
        },
      },
    },
  };
  return { model: { hasWebGpu: () => true, getLocalEngine: async () => engine }, asked };
}

describe("buildAttachmentContext", () => {
  it("inlines 12000 characters and indexes 12001, which finds no room after that inline block", async () => {
    const { index, calls } = fakeIndex({ "grande.txt": [hit("grande.txt", 0, 1, 0.3)] });
    const small = { ...doc("piccolo.txt", 12_000), content: "p".repeat(12_000) };
    const result = await buildAttachmentContext("domanda", [small, doc("grande.txt", 12_001)], false, index, noGpu);
    expect(calls).toEqual(["index grande.txt", "search grande.txt k=5 q=domanda"]);
    const inline = `--- FILE: piccolo.txt ---\n${"p".repeat(12_000)}`;
    expect(result.context).toBe(`${inline}\n\n${NO_EXCERPT_NOTE}`);
    expect(result.stats).toEqual({ files: 2, localChars: 12_001, sentChars: inline.length, hits: 0 });
  });

  it("numbers excerpts from 1 and counts their texts without headers", async () => {
    const { index } = fakeIndex({ "grande.txt": [hit("grande.txt", 0, 100, 0.3)] });
    const result = await buildAttachmentContext("domanda", [doc("piccolo.txt", 3), doc("grande.txt", 12_001)], false, index, noGpu);
    const inline = "--- FILE: piccolo.txt ---\nxxx";
    expect(result.context).toBe(
      `${inline}\n\n--- ESTRATTO grande.txt · segmento 1 (ricerca locale sul dispositivo) ---\n${hit("grande.txt", 0, 100, 0).text}`,
    );
    expect(result.stats).toEqual({ files: 2, localChars: 12_001, sentChars: inline.length + 100, hits: 1 });
  });

  it("marks a truncated inline document, and with only small documents searches nothing", async () => {
    const { index, calls } = fakeIndex({});
    const { model, asked } = engineAnswering(async () => "chiavi");
    const result = await buildAttachmentContext("d", [doc("a.pdf", 10, true), doc("b.txt", 5)], true, index, model);
    expect(result.context).toBe(`--- FILE: a.pdf (troncato) ---\n${"x".repeat(10)}\n\n--- FILE: b.txt ---\n${"x".repeat(5)}`);
    expect(result.stats).toEqual({ files: 2, localChars: 0, sentChars: result.context.length, hits: 0 });
    expect(calls).toEqual([]);
    expect(asked).toEqual([]);
  });

  it("stops at the first hit that does not fit, even if a later one would", async () => {
    const hits = [hit("g.txt", 2, 4000, 0.9), hit("g.txt", 0, 4000, 0.8), hit("g.txt", 5, 1500, 0.7), hit("g.txt", 1, 100, 0.6)];
    const { index } = fakeIndex({ "g.txt": hits }, ["g.txt"]);
    const result = await buildAttachmentContext("q", [doc("g.txt", 20_000)], false, index, noGpu);
    expect(result.stats).toEqual({ files: 1, localChars: 20_000, sentChars: 8000, hits: 2 });
    expect(result.context.match(/segmento \d+/g)).toEqual(["segmento 3", "segmento 1"]);
  });

  it("counts the inline blocks with headers and joins: at 9000 no excerpt fits and the note follows", async () => {
    // Two blocks of 4499 + "\n\n" = 9000 characters exactly.
    const blockOf = (name: string) => ({ ...doc(name, 4499 - `--- FILE: ${name} ---\n`.length) });
    const { index } = fakeIndex({ "g.txt": [hit("g.txt", 0, 1, 0.9)] });
    const result = await buildAttachmentContext("q", [blockOf("a.txt"), blockOf("b.txt"), doc("g.txt", 13_000)], false, index, noGpu);
    expect(result.stats).toEqual({ files: 3, localChars: 13_000, sentChars: 9000, hits: 0 });
    expect(result.context.endsWith(`\n\n${NO_EXCERPT_NOTE}`)).toBe(true);
  });

  it("gives the note when a large document has no hit above the floor", async () => {
    const { index } = fakeIndex({});
    const result = await buildAttachmentContext("q", [doc("g.txt", 13_000)], false, index, noGpu);
    expect(result).toEqual({ context: NO_EXCERPT_NOTE, stats: { files: 1, localChars: 13_000, sentChars: 0, hits: 0 } });
  });

  it("indexes two large attachments of one name once, searches the name twice and sorts all hits by score", async () => {
    const { index, calls } = fakeIndex({ "Doc.txt": [hit("Doc.txt", 3, 10, 0.5), hit("Doc.txt", 1, 10, 0.2)] });
    const result = await buildAttachmentContext("q", [doc("Doc.txt", 15_000), doc("Doc.txt", 16_000)], false, index, noGpu);
    expect(calls).toEqual(["index Doc.txt", "search Doc.txt k=5 q=q", "search Doc.txt k=5 q=q"]);
    expect(result.context.match(/segmento \d+/g)).toEqual(["segmento 4", "segmento 4", "segmento 2", "segmento 2"]);
    expect(result.stats).toMatchObject({ localChars: 31_000, sentChars: 40, hits: 4 });
  });

  it("searches with the widened question when asked to and the local model can run", async () => {
    const { index, calls } = fakeIndex({});
    const { model } = engineAnswering(async () => "fattura, scadenza;\n\nbonifico");
    await buildAttachmentContext("quando scade?", [doc("g.txt", 13_000)], true, index, model);
    await buildAttachmentContext("quando scade?", [doc("g.txt", 13_000)], false, index, model);
    expect(calls.filter((c) => c.startsWith("search"))).toEqual([
      "search g.txt k=5 q=quando scade? fattura  scadenza bonifico",
      "search g.txt k=5 q=quando scade?",
    ]);
  });
});

describe("expandQuery", () => {
  it.each([
    ["keywords after one space, each run of separators one space", async () => "  uno,due ;tre\n\nquattro  ", "q uno due  tre quattro"],
    ["an empty reply", async () => "", "q"],
    ["no content", async () => null, "q"],
    ["a failed request", () => Promise.reject(new Error("GPU persa")), "q"],
  ])("%s", async (_, answer, expected) => {
    const { model, asked } = engineAnswering(answer);
    expect(await expandQuery("q", model)).toBe(expected);
    expect(asked).toEqual([`${EXPAND_PROMPT}q`]);
  });

  it("keeps the question without WebGPU or when the engine cannot start", async () => {
    const getLocalEngine = vi.fn(() => Promise.reject(new Error("download fallito")));
    expect(await expandQuery("q", { hasWebGpu: () => false, getLocalEngine })).toBe("q");
    expect(getLocalEngine).not.toHaveBeenCalled();
    expect(await expandQuery("q", { hasWebGpu: () => true, getLocalEngine })).toBe("q");
  });
});

describe("edgeNotice", () => {
  it.each([
    [{ files: 1, localChars: 12_499, sentChars: 500, hits: 1 }, "Edge: 12k caratteri elaborati sul tuo dispositivo, 1k inviati (1 segmenti pertinenti)."],
    [{ files: 2, localChars: 12_500, sentChars: 499, hits: 0 }, "Edge: 13k caratteri elaborati sul tuo dispositivo, 0k inviati (0 segmenti pertinenti)."],
  ])("rounds thousands with halves upward: %j", (stats, text) => {
    expect(edgeNotice(stats)).toBe(text);
  });
});
