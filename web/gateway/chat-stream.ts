// Reading the chat service's streamed reply: server-sent events whose data lines
// carry chat-completion chunks. Pure logic, no DOM and no platform calls.
import { chunkContent, contentOf, utf8 } from "./chunk-content";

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
  try {
    return contentOf(JSON.parse(text));
  } catch {
    return "";
  }
}

/**
 * Turns the bytes of a reply into content pieces, line by line: each complete line
 * gives what `lineContent` gives for it, decoded as UTF-8 (the byte order mark that
 * may open the stream is not part of it), and a piece that is not "" goes to
 * `onPiece`. Only the unfinished last line is held between pushes; whatever is held
 * when the stream ends is never handed out.
 *
 * Lines are found in the bytes: a line feed is one byte that no multi-byte character
 * contains, so a line decodes alone as it does within the stream, and a character
 * split between two reads is whole once its line is. The usual line, `data: {...}`,
 * is read by `chunkContent` where it stands, which decodes only its content; any
 * other line is decoded whole. Blank lines cost nothing.
 */
export class PieceReader {
  /** The held bytes of the unfinished line, in the order they came. */
  private held: Uint8Array[] = [];
  private firstLine = true;

  constructor(private readonly onPiece: (piece: string) => void) {}

  push(bytes: Uint8Array): void {
    let end = bytes.indexOf(0x0a);
    if (end === -1) {
      if (bytes.length > 0) this.held.push(bytes.slice());
      return;
    }
    let start = 0;
    if (this.held.length > 0) {
      this.held.push(bytes.subarray(0, end));
      const line = join(this.held);
      this.held = [];
      this.line(line, 0, line.length);
      start = end + 1;
      end = bytes.indexOf(0x0a, start);
    }
    while (end !== -1) {
      if (end !== start) this.line(bytes, start, end);
      else this.firstLine = false;
      start = end + 1;
      end = bytes.indexOf(0x0a, start);
    }
    // A copy: the caller may reuse its buffer once the push has returned.
    if (start < bytes.length) this.held.push(bytes.slice(start));
  }

  /** The line `bytes[start, end)`, not empty. */
  private line(bytes: Uint8Array, start: number, end: number): void {
    if (this.firstLine) {
      this.firstLine = false;
      if (bytes[start] === 0xef && bytes[start + 1] === 0xbb && bytes[start + 2] === 0xbf) start += 3;
    }
    let piece: string;
    // `data: {...}` with nothing around it (a carriage return before the line feed
    // aside) is read where it stands: trimming would take off no more.
    let last = end - 1;
    if (bytes[last] === 0x0d /* \r */) last--;
    if (
      last > start &&
      bytes[last] === 0x7d /* } */ &&
      bytes[start] === 0x64 /* d */ &&
      bytes[start + 1] === 0x61 /* a */ &&
      bytes[start + 2] === 0x74 /* t */ &&
      bytes[start + 3] === 0x61 /* a */ &&
      bytes[start + 4] === 0x3a /* : */
    ) {
      const open = bytes[start + 5] === 0x20 ? start + 6 : start + 5;
      if (bytes[open] === 0x7b /* { */) {
        piece = chunkContent(bytes, open, last + 1);
        if (piece !== "") this.onPiece(piece);
        return;
      }
    }
    piece = lineContent(utf8.decode(bytes.subarray(start, end)));
    if (piece !== "") this.onPiece(piece);
  }
}

/** The parts as one array. */
function join(parts: Uint8Array[]): Uint8Array {
  let length = 0;
  for (const part of parts) length += part.length;
  const out = new Uint8Array(length);
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

/**
 * Reads a streamed reply to its end and calls `onPiece` with each content piece as
 * soon as its line is complete, in the order received. The bytes are read as UTF-8,
 * and a character split between two network reads is joined. A last line
 * without a closing line feed is dropped. Resolves when the body ends; a read error
 * of the body rejects, after the pieces read before it were handed on. When
 * `onPiece` throws, the rest of the reply is no longer wanted: the body is
 * cancelled and the error passes through.
 *
 * The pieces of one network read are handed on together, in one synchronous pass:
 * no promise turn per piece, which in the web view's engine costs more than reading
 * the line.
 */
export async function readChatStream(
  body: ReadableStream<Uint8Array>,
  onPiece: (piece: string) => void,
): Promise<void> {
  const reader = body.getReader();
  const pieces = new PieceReader(onPiece);
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return;
      try {
        pieces.push(value);
      } catch (error) {
        void reader.cancel().catch(() => {});
        throw error;
      }
    }
  } finally {
    reader.releaseLock();
  }
}
