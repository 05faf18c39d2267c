// Reading the chat service's streamed reply: server-sent events whose data lines
// carry chat-completion chunks. Pure logic, no DOM and no platform calls.
import { chunkContent } from "./chunk-content";

/**
 * The text one complete line contributes: the first choice's delta content, or ""
 * for anything else (blank lines, "[DONE]", other event fields, broken JSON, chunks
 * without content). "[DONE]" does not end the stream: later lines still count.
 */
export function lineContent(line: string): string {
  let text = line;
  if (text.startsWith("data:")) text = text.slice(5);
  text = text.trim();
  if (text === "" || text === "[DONE]") return "";
  return chunkContent(text, 0, text.length);
}

/**
 * Turns decoded text into content pieces, line by line: each complete line gives what
 * `lineContent` gives for it, and a piece that is not "" goes to `onPiece`. Only the
 * unfinished last line is held between pushes; whatever is held when the stream ends
 * is never handed out.
 *
 * The lines of one push are found with `indexOf` and read where they stand in the
 * pushed text: the usual line, `data: {...}`, is read by `chunkContent` without a
 * slice of its own, and blank lines cost nothing.
 */
export class PieceReader {
  private pending = "";

  constructor(private readonly onPiece: (piece: string) => void) {}

  push(text: string): void {
    let end = text.indexOf("\n");
    if (end === -1) {
      this.pending += text;
      return;
    }
    let start = 0;
    if (this.pending !== "") {
      const line = this.pending + text.slice(0, end);
      this.pending = "";
      this.line(line, 0, line.length);
      start = end + 1;
      end = text.indexOf("\n", start);
    }
    while (end !== -1) {
      if (end !== start) this.line(text, start, end);
      start = end + 1;
      end = text.indexOf("\n", start);
    }
    if (start < text.length) this.pending = text.slice(start);
  }

  /** The line `text[start, end)`, not empty. */
  private line(text: string, start: number, end: number): void {
    let piece: string;
    // `data: {...}` with nothing around it (a carriage return before the line feed
    // aside) is read where it stands: trimming would take off no more.
    let last = end - 1;
    if (text.charCodeAt(last) === 0x0d /* \r */) last--;
    if (
      last > start &&
      text.charCodeAt(last) === 0x7d /* } */ &&
      text.charCodeAt(start) === 0x64 /* d */ &&
      text.startsWith("data:", start)
    ) {
      const open = text.charCodeAt(start + 5) === 0x20 ? start + 6 : start + 5;
      if (text.charCodeAt(open) === 0x7b /* { */) {
        piece = chunkContent(text, open, last + 1);
        if (piece !== "") this.onPiece(piece);
        return;
      }
    }
    piece = lineContent(text.slice(start, end));
    if (piece !== "") this.onPiece(piece);
  }
}

/**
 * Reads a streamed reply to its end and calls `onPiece` with each content piece as
 * soon as its line is complete, in the order received. Bytes are decoded as UTF-8
 * in streaming mode, so a character split between two chunks is joined. A last line
 * without a closing line feed is dropped. Resolves when the body ends; a read error
 * of the body rejects, after the pieces read before it were handed on. When
 * `onPiece` throws, the rest of the reply is no longer wanted: the body is
 * cancelled and the error passes through.
 *
 * The pieces of one network read are handed on together, in one synchronous pass:
 * no promise turn per piece, which in the web view's engine costs more than the
 * line's JSON parse.
 */
export async function readChatStream(
  body: ReadableStream<Uint8Array>,
  onPiece: (piece: string) => void,
): Promise<void> {
  const reader = body.getReader();
  const decoder = new TextDecoder("utf-8");
  const pieces = new PieceReader(onPiece);
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return;
      try {
        pieces.push(decoder.decode(value, { stream: true }));
      } catch (error) {
        void reader.cancel().catch(() => {});
        throw error;
      }
    }
  } finally {
    reader.releaseLock();
  }
}
