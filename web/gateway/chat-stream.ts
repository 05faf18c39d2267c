// Reading the chat service's streamed reply: server-sent events whose data lines
// carry chat-completion chunks. Pure logic, no DOM and no platform calls.

/** The first choice's delta content of a parsed chunk, or "" when it has none. */
function contentOf(chunk: unknown): string {
  const content = (chunk as { choices?: { delta?: { content?: unknown } }[] } | null)?.choices?.[0]?.delta
    ?.content;
  return typeof content === "string" ? content : "";
}

/**
 * The text one complete line contributes: the first choice's delta content, or ""
 * for anything else (blank lines, "[DONE]", other event fields, broken JSON, chunks
 * without content). "[DONE]" does not end the stream: later lines still count.
 */
export function lineContent(line: string): string {
  if (line.length === 0) return "";
  // The usual line, `data: {...}` with nothing around it, goes to the JSON parser as it
  // stands: trimming would find nothing to take off.
  if (line.charCodeAt(line.length - 1) === 0x7d /* } */ && line.startsWith("data:")) {
    const open = line.charCodeAt(5) === 0x20 ? 6 : 5;
    if (line.charCodeAt(open) === 0x7b /* { */) {
      try {
        return contentOf(JSON.parse(line.slice(open)));
      } catch {
        return "";
      }
    }
  }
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
 * Splits decoded text into complete lines. Only the unfinished last line is held
 * between pushes; whatever is held when the stream ends is never handed out.
 */
export class LineSplitter {
  private pending = "";

  /** Appends text and calls `onLine` with each line it completed, without its line feed. */
  push(text: string, onLine: (line: string) => void): void {
    let end = text.indexOf("\n");
    if (end === -1) {
      this.pending += text;
      return;
    }
    onLine(this.pending === "" ? text.slice(0, end) : this.pending + text.slice(0, end));
    let start = end + 1;
    while ((end = text.indexOf("\n", start)) !== -1) {
      onLine(text.slice(start, end));
      start = end + 1;
    }
    this.pending = text.slice(start);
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
  const lines = new LineSplitter();
  const onLine = (line: string) => {
    const piece = lineContent(line);
    if (piece !== "") onPiece(piece);
  };
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return;
      try {
        lines.push(decoder.decode(value, { stream: true }), onLine);
      } catch (error) {
        void reader.cancel().catch(() => {});
        throw error;
      }
    }
  } finally {
    reader.releaseLock();
  }
}
