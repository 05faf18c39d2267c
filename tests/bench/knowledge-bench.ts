// Benchmark, not a test: prints figures beside a baseline measured in the same run,
// and never fails on a number.
//   indexing: chunking and embedding 1 MB and 2 MB of prose (the cost should double
//             with the text), beside one bare tokenising pass over the same text;
//   search:   the best 5 of 6000 chunks for a question, beside a bare scan of dot
//             products over the same 6000 x 512 Float32Array vectors (goal: 1.5x);
//   PDF:      the text of a 60-page PDF through attachment intake, beside pdf.js's own
//             getDocument / getPage / getTextContent loop on the same bytes.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { it } from "vitest";
import type { ArchiveStore } from "../../web/knowledge/archive";
import { chunkText } from "../../web/knowledge/chunk";
import { EMBED_DIM, embed, tokenize } from "../../web/knowledge/embedding";
import { attachFiles, type PdfLib } from "../../web/knowledge/intake";
import { CHUNK_OVERLAP, CHUNK_SIZE, RagIndex } from "../../web/knowledge/rag-index";

const RUNS = 9;

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)]!;
}

async function time(fn: () => unknown | Promise<unknown>, runs = RUNS): Promise<number> {
  await fn();
  const samples: number[] = [];
  for (let i = 0; i < runs; i++) {
    const start = performance.now();
    await fn();
    samples.push(performance.now() - start);
  }
  return median(samples);
}

const WORDS = (
  "fattura fornitore scadenza bonifico contratto cliente ordine consegna magazzino reparto " +
  "procedura controllo qualità verifica documento allegato pagamento importo sconto listino " +
  "perché così città attività responsabilità sicurezza manutenzione impianto turno orario"
).split(" ");

/** About `chars` characters of prose in paragraphs of 300 to 1800 characters. */
function prose(chars: number, seed = 1): string {
  let x = seed;
  const next = () => (x = (Math.imul(x, 1103515245) + 12345) >>> 0) >>> 8;
  const parts: string[] = [];
  let total = 0;
  while (total < chars) {
    const target = 300 + (next() % 1500);
    let para = "";
    while (para.length < target) para += `${WORDS[next() % WORDS.length]}${next() % 9 === 0 ? ". " : " "}`;
    parts.push(para);
    total += para.length + 2;
  }
  return parts.join("\n\n").slice(0, chars);
}

const noStore: ArchiveStore = { load: async () => "", save: async () => undefined };

function line(name: string, ms: number, baseName: string, base: number): string {
  return `${name.padEnd(40)} ${ms.toFixed(1).padStart(9)} ms   ${baseName} ${base.toFixed(1).padStart(8)} ms   ratio ${(ms / base).toFixed(2)}x`;
}

it("on-device knowledge", async () => {
  // Indexing, twice the text for twice the time.
  const perSize: number[] = [];
  for (const mb of [1, 2]) {
    const text = prose(mb * 1_000_000, mb);
    // What indexing does to a text: chunks, then one vector per chunk (the index's save
    // timer is left out, it runs later and writes the archive).
    let n = 0;
    const ms = await time(() => {
      const chunks = chunkText(text, CHUNK_SIZE, CHUNK_OVERLAP);
      n = chunks.map(embed).length;
    }, 5);
    const base = await time(() => tokenize(text), 5);
    perSize.push(ms);
    console.log(line(`index ${mb} MB (${n} chunks)`, ms, "tokenize pass", base));
  }
  console.log(`index 2 MB / 1 MB time                   ${(perSize[1]! / perSize[0]!).toFixed(2)} (linear: 2.00)`);

  // Search over 6000 chunks.
  const index = new RagIndex(noStore);
  await index.load();
  // 6000 chunks of prose in 60 documents, as indexing makes them.
  const pieces = chunkText(prose(8_000_000, 7), CHUNK_SIZE, CHUNK_OVERLAP).slice(0, 6000);
  index.docs = Array.from({ length: 60 }, (_, d) => ({ id: `doc${d}.txt`, name: `doc${d}.txt`, ts: d, nChunks: 100 }));
  index.chunks = pieces.map((text, i) => ({
    docId: `doc${Math.floor(i / 100)}.txt`,
    name: `doc${Math.floor(i / 100)}.txt`,
    seq: i % 100,
    text,
    vec: embed(text),
  }));
  const flat = new Float32Array(6000 * EMBED_DIM);
  index.chunks.forEach((c, i) => flat.set(c.vec, i * EMBED_DIM));
  const q = index.chunks[123]!.vec;
  const scores = new Float64Array(6000);
  const scan = () => {
    for (let i = 0, row = 0; i < 6000; i++, row += EMBED_DIM) {
      let s = 0;
      for (let j = 0; j < EMBED_DIM; j++) s += q[j]! * flat[row + j]!;
      scores[i] = s;
    }
    return scores;
  };
  const question = "quando scade la fattura del fornitore e come va fatto il bonifico?";
  const searchMs = await time(() => index.searchChunks(question, 5), 31);
  const scanMs = await time(scan, 31);
  console.log(line("search 6000 chunks, k = 5", searchMs, "bare dot scan", scanMs) + "   (goal <= 1.5x)");

  // A 60-page PDF.
  const dir = mkdtempSync(join(tmpdir(), "tessary-bench-pdf-"));
  try {
    const pages = Array.from({ length: 60 }, (_, i) => prose(2500, i + 11).replace(/\n\n/g, "\n.sp\n"));
    writeFileSync(join(dir, "doc.roff"), pages.join("\n.bp\n") + "\n");
    const pdfPath = join(dir, "doc.pdf");
    writeFileSync(pdfPath, execFileSync("groff", ["-Tpdf", join(dir, "doc.roff")]));
    const lib = (await import("pdfjs-dist/legacy/build/pdf.mjs")) as unknown as PdfLib & typeof import("pdfjs-dist");
    const ports = {
      openDialog: async () => pdfPath,
      readFile: async () => {
        throw new Error("not a text file");
      },
      readBinary: async (p: string) => readFileSync(p).toString("base64"),
      loadPdfLib: async () => lib as PdfLib,
    };
    let chars = 0;
    const ours = await time(async () => {
      chars = (await attachFiles(null, ports))[0]!.content.length;
    }, 5);
    const direct = await time(async () => {
      const task = lib.getDocument({ data: new Uint8Array(readFileSync(pdfPath)) });
      const doc = await task.promise;
      for (let n = 1; n <= doc.numPages; n++) await (await doc.getPage(n)).getTextContent();
      await task.destroy();
    }, 5);
    console.log(line(`pdf 60 pages (${chars} characters)`, ours, "pdf.js alone", direct));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
