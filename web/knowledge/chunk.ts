// Cutting a document into overlapping chunks for the retrieval index. Paragraphs are
// gathered up to `size` characters; a paragraph too long for one chunk is cut into
// windows of `size` that overlap by `overlap`. All lengths count UTF-16 code units.

/** Chunks of this many characters or fewer carry too little to be worth a vector. */
export const MIN_CHUNK_CHARS = 40;

/**
 * The paragraphs of `text`: it is split at every run of two or more line feeds (a
 * carriage return just before the run belongs to the separator) and at every run of two
 * or more carriage-return line-feed pairs; the same pieces as splitting at
 * /\r?\n{2,}|(?:\r\n){2,}/, found with plain searches so a long text without breaks
 * costs one scan.
 */
export function splitParagraphs(text: string): string[] {
  const pieces: string[] = [];
  let from = 0;
  let lf = text.indexOf("\n\n");
  let crlf = text.indexOf("\r\n\r\n");
  for (;;) {
    if (lf >= 0 && lf < from) lf = text.indexOf("\n\n", from);
    if (crlf >= 0 && crlf < from) crlf = text.indexOf("\r\n\r\n", from);
    if (lf < 0 && crlf < 0) break;
    const lfStart = lf < 0 ? -1 : lf > from && text.charCodeAt(lf - 1) === 13 ? lf - 1 : lf;
    let start: number;
    let end: number;
    if (lfStart >= 0 && (crlf < 0 || lfStart < crlf)) {
      start = lfStart;
      end = lf + 2;
      while (text.charCodeAt(end) === 10) end++;
    } else {
      start = crlf;
      end = crlf + 4;
      while (text.startsWith("\r\n", end)) end += 2;
    }
    pieces.push(text.slice(from, start));
    from = end;
  }
  pieces.push(text.slice(from));
  return pieces;
}

/**
 * The chunks of `text`: paragraphs joined by a blank line while they fit in `size`; a
 * buffer longer than 1.8 × `size` is cut into windows of `size` that start `size` −
 * `overlap` apart; a new chunk starts with the last `overlap` characters of the previous
 * buffer. Chunks are trimmed, and those of 40 characters or fewer are dropped.
 */
export function chunkText(text: string, size: number, overlap: number): string[] {
  const chunks: string[] = [];
  const longest = 1.8 * size;
  const step = size - overlap;
  let buffer = "";
  for (const paragraph of splitParagraphs(text)) {
    if (buffer !== "" && buffer.length + paragraph.length > size) {
      chunks.push(buffer.trim());
      buffer = buffer.length > overlap ? buffer.slice(buffer.length - overlap) : buffer;
    }
    buffer = buffer === "" ? paragraph : `${buffer}\n\n${paragraph}`;
    if (buffer.length > longest) {
      // Windows are taken by offset, so a long paragraph costs time linear in its length.
      let start = 0;
      while (buffer.length - start > longest) {
        chunks.push(buffer.slice(start, start + size).trim());
        start += step;
      }
      buffer = buffer.slice(start);
    }
  }
  const rest = buffer.trim();
  if (rest !== "") chunks.push(rest);
  return chunks.filter((chunk) => chunk.length > MIN_CHUNK_CHARS);
}
