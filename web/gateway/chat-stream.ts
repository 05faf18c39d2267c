// Reading the chat service's streamed reply: server-sent events whose data lines
// carry chat-completion chunks. Pure logic, no DOM and no platform calls.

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
  let chunk: unknown;
  try {
    chunk = JSON.parse(text);
  } catch {
    return "";
  }
  const content = (chunk as { choices?: { delta?: { content?: unknown } }[] } | null)?.choices?.[0]?.delta
    ?.content;
  return typeof content === "string" ? content : "";
}

/**
 * Splits decoded text into complete lines. Only the unfinished last line is held
 * between pushes; whatever is held when the stream ends is never handed out.
 */
export class LineSplitter {
  private pending = "";

  /** Appends text and returns the lines it completed, without their line feeds. */
  push(text: string): string[] {
    if (!text.includes("\n")) {
      this.pending += text;
      return [];
    }
    const lines = (this.pending + text).split("\n");
    this.pending = lines.pop() ?? "";
    return lines;
  }
}

/**
 * The content pieces of a streamed reply, each handed on as soon as its line is
 * complete. Bytes are decoded as UTF-8 in streaming mode, so a character split
 * between two chunks is joined. A last line without a closing line feed is dropped.
 * A read error of the body passes through to the caller.
 */
export async function* readChatStream(body: ReadableStream<Uint8Array>): AsyncGenerator<string> {
  const reader = body.getReader();
  const decoder = new TextDecoder("utf-8");
  const lines = new LineSplitter();
  let finished = false;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) {
        finished = true;
        return;
      }
      for (const line of lines.push(decoder.decode(value, { stream: true }))) {
        const piece = lineContent(line);
        if (piece !== "") yield piece;
      }
    }
  } catch (error) {
    finished = true;
    throw error;
  } finally {
    // A caller that stops early no longer wants the rest of the reply.
    if (!finished) void reader.cancel().catch(() => {});
    reader.releaseLock();
  }
}
