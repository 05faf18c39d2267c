// The page side of the gateway benchmark: bundled and run inside the application's web
// view, so the figures are the web view's engine's. Each figure is timed in pairs, the
// subject and its baseline one after the other, run by run.
//   masker: 1 MB of text holding 1,000 personal values, against one pass of a single
//           regular expression over the same text;
//   stream reader: a 5 MB streamed reply, against eventsource-parser's createParser with
//           JSON.parse of every event, reading the same chunks from the same kind of body.
import { createParser } from "eventsource-parser";
import { readChatStream } from "../../web/gateway/chat-stream";
import { luhnValid, PiiMasker } from "../../web/gateway/masker";
import { bodyOf, plainMask } from "../../web/gateway/test-support";

export interface Pair {
  ms: number;
  baseMs: number;
  /** median over the runs of (subject / baseline) of the same run */
  ratio: number;
  spread: [number, number];
  /** the middle half of the runs' ratios: a few runs on a busy machine stretch the spread */
  middle: [number, number];
}

export interface GatewayFigures {
  runs: number;
  maskChars: number;
  masked: number;
  maskSameAsPlain: boolean;
  mask: Pair;
  streamBytes: number;
  streamChunks: number;
  pieces: number;
  samePieces: boolean;
  stream: Pair;
}

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)]!;
}

/**
 * Times `subject` and `baseline` in pairs, run by run, the order turned round every run
 * so that neither always runs on the heap or the caches the other left behind. Each
 * time covers `repeat` calls: the web view's clock counts whole milliseconds.
 */
async function pair(runs: number, repeat: number, subject: () => unknown, baseline: () => unknown): Promise<Pair> {
  const time = async (f: () => unknown) => {
    const start = performance.now();
    for (let i = 0; i < repeat; i++) await f();
    return (performance.now() - start) / repeat;
  };
  for (let i = 0; i < 3; i++) {
    await subject();
    await baseline();
  }
  const a: number[] = [];
  const b: number[] = [];
  for (let i = 0; i < runs; i++) {
    if (i % 2 === 0) {
      a.push(await time(subject));
      b.push(await time(baseline));
    } else {
      b.push(await time(baseline));
      a.push(await time(subject));
    }
  }
  const ratios = a.map((ms, i) => ms / b[i]!).sort((x, y) => x - y);
  const at = (q: number) => ratios[Math.round(q * (ratios.length - 1))]!;
  return {
    ms: median(a),
    baseMs: median(b),
    ratio: median(ratios),
    spread: [ratios[0]!, ratios[ratios.length - 1]!],
    middle: [at(0.25), at(0.75)],
  };
}

/** A distinct 16-digit number that passes the card checksum. */
function cardNumber(i: number): string {
  const body = `411111${String(i).padStart(9, "0")}`;
  for (let check = 0; check <= 9; check++) {
    const digits = body + check;
    if (luhnValid(digits)) return digits.replace(/(\d{4})(?=\d)/g, "$1 ");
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
  const lines: string[] = [];
  let length = 0;
  for (let i = 0; length < 5_000_000; i++) {
    const line = `data: ${JSON.stringify({ id: "chatcmpl-1", object: "chat.completion.chunk", choices: [{ index: 0, delta: { content: words[i % words.length] }, finish_reason: null }] })}\n\n`;
    lines.push(line);
    length += line.length;
  }
  lines.push("data: [DONE]\n\n");
  const bytes = new TextEncoder().encode(lines.join(""));
  const chunks: Uint8Array[] = [];
  for (let at = 0, step = 1; at < bytes.length; at += step, step = 512 + ((at * 7919) % 3584)) {
    chunks.push(bytes.subarray(at, Math.min(bytes.length, at + step)));
  }
  return chunks;
}


async function readerPieces(chunks: Uint8Array[], out: string[] | null): Promise<number> {
  let n = 0;
  await readChatStream(bodyOf(chunks), (piece) => {
    n++;
    out?.push(piece);
  });
  return n;
}

async function parserPieces(chunks: Uint8Array[], out: string[] | null): Promise<number> {
  let n = 0;
  const parser = createParser({
    onEvent(event) {
      if (event.data === "[DONE]") return;
      const content = (JSON.parse(event.data) as { choices?: { delta?: { content?: unknown } }[] })?.choices?.[0]?.delta
        ?.content;
      if (typeof content === "string" && content !== "") {
        n++;
        out?.push(content);
      }
    },
  });
  const reader = bodyOf(chunks).getReader();
  const decoder = new TextDecoder();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    parser.feed(decoder.decode(value, { stream: true }));
  }
  return n;
}

export async function runGatewayBench(runs: number): Promise<GatewayFigures> {
  const text = maskerText();
  const masked = new PiiMasker().mask(text);
  const maskSameAsPlain = masked === plainMask(text);
  const single = /[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}/g;
  const mask = await pair(
    runs,
    8,
    () => new PiiMasker().mask(text),
    () => text.replace(single, (m) => m),
  );

  const chunks = streamChunks();
  const ours: string[] = [];
  const theirs: string[] = [];
  await readerPieces(chunks, ours);
  await parserPieces(chunks, theirs);
  const samePieces = ours.length === theirs.length && ours.every((p, i) => p === theirs[i]);
  // Six reads of the 5 MB stream per timing: with two, a collection or another
  // process's turn on the processor within one timing moved a run's ratio by half.
  const stream = await pair(
    runs,
    6,
    () => readerPieces(chunks, null),
    () => parserPieces(chunks, null),
  );
  return {
    runs,
    maskChars: text.length,
    masked: masked.match(/\[[A-Z]+_\d+\]/g)?.length ?? 0,
    maskSameAsPlain,
    mask,
    streamBytes: chunks.reduce((n, c) => n + c.length, 0),
    streamChunks: chunks.length,
    pieces: ours.length,
    samePieces,
    stream,
  };
}
