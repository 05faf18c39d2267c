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
 * The pieces of one body. An async generator would pass every piece through several
 * promise turns; this iterator hands out the pieces of a chunk already read with one
 * resolved promise each and reads on only when they are used up.
 */
class ChatStreamPieces implements AsyncIterableIterator<string> {
  private readonly reader: ReadableStreamDefaultReader<Uint8Array>;
  private readonly decoder = new TextDecoder("utf-8");
  private readonly lines = new LineSplitter();
  private readonly onLine = (line: string) => {
    const piece = lineContent(line);
    if (piece !== "") this.pieces.push(piece);
  };
  private pieces: string[] = [];
  private next_ = 0;
  private finished = false;
  /** The read in progress, which a second `next()` call waits for. */
  private reading: Promise<IteratorResult<string>> | null = null;

  constructor(body: ReadableStream<Uint8Array>) {
    this.reader = body.getReader();
  }

  [Symbol.asyncIterator](): this {
    return this;
  }

  next(): Promise<IteratorResult<string>> {
    if (this.reading) return this.reading.then(() => this.next(), () => this.next());
    if (this.next_ < this.pieces.length) return Promise.resolve({ value: this.pieces[this.next_++]!, done: false });
    if (this.finished) return Promise.resolve({ value: undefined, done: true });
    this.reading = this.readOn().finally(() => (this.reading = null));
    return this.reading;
  }

  /** Stopping early: the rest of the reply is no longer wanted. */
  return(): Promise<IteratorResult<string>> {
    if (!this.finished) {
      this.finished = true;
      this.pieces = [];
      void this.reader.cancel().catch(() => {});
      this.reader.releaseLock();
    }
    return Promise.resolve({ value: undefined, done: true });
  }

  private async readOn(): Promise<IteratorResult<string>> {
    this.pieces = [];
    this.next_ = 0;
    try {
      while (this.pieces.length === 0) {
        const { done, value } = await this.reader.read();
        if (done) {
          this.end();
          return { value: undefined, done: true };
        }
        this.lines.push(this.decoder.decode(value, { stream: true }), this.onLine);
      }
    } catch (error) {
      this.end();
      throw error;
    }
    return { value: this.pieces[this.next_++]!, done: false };
  }

  private end(): void {
    this.finished = true;
    this.reader.releaseLock();
  }
}

/**
 * The content pieces of a streamed reply, each handed on as soon as its line is
 * complete. Bytes are decoded as UTF-8 in streaming mode, so a character split
 * between two chunks is joined. A last line without a closing line feed is dropped.
 * A read error of the body passes through to the caller, after the pieces read
 * before it. Stopping early (`return`, or leaving a for-await loop) cancels the body.
 */
export function readChatStream(body: ReadableStream<Uint8Array>): AsyncIterableIterator<string> {
  return new ChatStreamPieces(body);
}
