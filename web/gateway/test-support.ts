// Shared by the gateway's tests and its benchmark page: the masker's definition
// spelled out plainly, which the scanning masker must agree with, and a response
// body that delivers given byte chunks one by one.
import { luhnValid, PII_PATTERNS } from "./masker";

/**
 * The masker's definition: each pattern's global replace, in order, over the text
 * so far; a value seen again gets its first placeholder.
 */
export function plainMask(text: string): string {
  const byValue = new Map<string, string>();
  const seq = new Map<string, number>();
  let out = text;
  for (const [tag, re] of Object.entries(PII_PATTERNS)) {
    out = out.replace(re, (match) => {
      if (tag === "CARD" && !luhnValid(match)) return match;
      let placeholder = byValue.get(match);
      if (placeholder === undefined) {
        const n = (seq.get(tag) ?? 0) + 1;
        seq.set(tag, n);
        placeholder = `[${tag}_${n}]`;
        byValue.set(match, placeholder);
      }
      return placeholder;
    });
  }
  return out;
}

/** A body that delivers the given byte chunks one by one. */
export function bodyOf(chunks: Uint8Array[]): ReadableStream<Uint8Array> {
  let i = 0;
  return new ReadableStream<Uint8Array>({
    pull(controller) {
      if (i < chunks.length) controller.enqueue(chunks[i++]!);
      else controller.close();
    },
  });
}
