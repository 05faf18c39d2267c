// Benchmark, not a test: prints figures beside a baseline measured in the same run,
// and never fails on a number.
//   masker: 1 MB of text holding 1,000 personal values, against one pass of a single
//           regular expression over the same text;
//   stream reader: MB/s over a streamed reply, against TextDecoder plus split over
//           the same chunks.
import { it } from "vitest";
import { readChatStream } from "../../web/gateway/chat-stream";
import { PiiMasker } from "../../web/gateway/masker";

const RUNS = 15;

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)]!;
}

/** Median wall time of `fn` in milliseconds, after one warm-up run. */
async function time(fn: () => unknown | Promise<unknown>): Promise<number> {
  await fn();
  const samples: number[] = [];
  for (let i = 0; i < RUNS; i++) {
    const start = performance.now();
    await fn();
    samples.push(performance.now() - start);
  }
  return median(samples);
}

/** A distinct 16-digit number that passes the card checksum. */
function cardNumber(i: number): string {
  const body = `411111${String(i).padStart(9, "0")}`;
  for (let check = 0; check <= 9; check++) {
    const digits = body + check;
    let sum = 0;
    for (let k = 0; k < 16; k++) {
      let d = Number(digits[15 - k]);
      if (k % 2 === 1) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
      sum += d;
    }
    if (sum % 10 === 0) return digits.replace(/(\d{4})(?=\d)/g, "$1 ");
  }
  throw new Error("unreachable");
}

function personalValue(i: number): string {
  const n = String(i).padStart(4, "0");
  switch (i % 6) {
    case 0:
      return `utente.${n}@esempio.it`;
    case 1:
      return `IT60X05428111010000${n}23456`.slice(0, 27);
    case 2:
      return `756.${n}.5678.97`;
    case 3:
      return `RSSMRA85T10A${n.slice(1)}S`;
    case 4:
      return cardNumber(i);
    default:
      return `+41 44 668 ${n.slice(0, 2)} ${n.slice(2)}`;
  }
}

function maskerText(): string {
  const filler =
    "Il cliente ha chiesto un preventivo per la ristrutturazione dell'ufficio di via Roma, con consegna entro fine mese. ";
  const parts: string[] = [];
  for (let i = 0; i < 1000; i++) parts.push(`${filler.repeat(8)}Riferimento: ${personalValue(i)}. `);
  let text = parts.join("");
  while (text.length < 1_000_000) text += filler;
  return text.slice(0, 1_000_000);
}

function streamChunks(): Uint8Array[] {
  const words = ["Certo, ", "ecco ", "la ", "risposta ", "più ", "completa: ", "città ", "è ", "🙂 ", "fine.\n"];
  let text = "";
  for (let i = 0; text.length < 4_000_000; i++) {
    text += `data: ${JSON.stringify({ id: "chatcmpl-1", object: "chat.completion.chunk", choices: [{ index: 0, delta: { content: words[i % words.length] }, finish_reason: null }] })}\n\n`;
  }
  text += "data: [DONE]\n\n";
  const bytes = new TextEncoder().encode(text);
  const chunks: Uint8Array[] = [];
  for (let at = 0, step = 1; at < bytes.length; at += step, step = 512 + ((at * 7919) % 3584)) {
    chunks.push(bytes.subarray(at, Math.min(bytes.length, at + step)));
  }
  return chunks;
}

function bodyOf(chunks: Uint8Array[]): ReadableStream<Uint8Array> {
  let i = 0;
  return new ReadableStream<Uint8Array>({
    pull(controller) {
      if (i < chunks.length) controller.enqueue(chunks[i++]!);
      else controller.close();
    },
  });
}

function report(name: string, figure: string, baseline: string, ratio: number, meaning: string): void {
  console.log(`${name.padEnd(16)} ${figure.padStart(14)}   baseline ${baseline.padStart(14)}   ratio ${ratio.toFixed(2)} (${meaning})`);
}

it("masker and stream reader figures", async () => {
  const text = maskerText();
  let masked = "";
  const maskMs = await time(() => {
    masked = new PiiMasker().mask(text);
  });
  const single = /[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}/g;
  const baselineMs = await time(() => text.replace(single, (m) => m));
  const placeholders = masked.match(/\[[A-Z]+_\d+\]/g)?.length ?? 0;
  console.log(`masker: ${(text.length / 1e6).toFixed(2)} M characters, ${placeholders} values masked`);
  report("mask 1 MB", `${maskMs.toFixed(1)} ms`, `${baselineMs.toFixed(1)} ms`, maskMs / baselineMs, "masker time / one regular-expression pass");

  const chunks = streamChunks();
  const megabytes = chunks.reduce((n, c) => n + c.length, 0) / 1e6;
  let pieces = 0;
  const readerMs = await time(async () => {
    pieces = 0;
    for await (const _piece of readChatStream(bodyOf(chunks))) pieces++;
  });
  const splitMs = await time(async () => {
    const reader = bodyOf(chunks).getReader();
    const decoder = new TextDecoder();
    let lines = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      lines += decoder.decode(value, { stream: true }).split("\n").length;
    }
    return lines;
  });
  const readerRate = megabytes / (readerMs / 1000);
  const splitRate = megabytes / (splitMs / 1000);
  console.log(`stream reader: ${megabytes.toFixed(2)} MB in ${chunks.length} chunks, ${pieces} pieces`);
  report("stream reader", `${readerRate.toFixed(1)} MB/s`, `${splitRate.toFixed(1)} MB/s`, readerRate / splitRate, "reader throughput / TextDecoder + split");
});
