// The content of one streamed chat-completion chunk, `choices[0].delta.content`, read
// straight from the chunk's UTF-8 bytes. Pure logic, no DOM and no platform calls.
//
// The answer is always the one that decoding the bytes, `JSON.parse` and a property
// lookup would give (broken JSON gives ""). A streamed reply is tens of thousands of
// such chunks, and decoding every byte and parsing every chunk builds strings and
// objects only to read one short string of each; in the web view's engine that was
// most of the reader's time, and the memory it churned slowed what came after it. One
// pass over the bytes checks the JSON grammar and decodes only the content. Whatever
// that pass cannot vouch for (an escaped key, `choices` as an object, nesting deeper
// than MAX_DEPTH, bytes that are not UTF-8, anything not JSON) is decoded and parsed
// after all.
//
// UTF-8 keeps every byte below 0x80 for its ASCII character, also next to bytes that
// are not UTF-8, so the JSON structure (quotes, brackets, escapes) reads the same in
// bytes as in the decoded text, and inside a string any byte from 0x80 up decodes to
// characters the grammar allows there.

/** The first choice's delta content of a parsed chunk, or "" when it has none. */
export function contentOf(chunk: unknown): string {
  const content = (chunk as { choices?: { delta?: { content?: unknown } }[] } | null)?.choices?.[0]?.delta
    ?.content;
  return typeof content === "string" ? content : "";
}

/**
 * UTF-8 as the reader decodes it: not fatal (bytes that are not UTF-8 become U+FFFD),
 * and a byte order mark within the stream is a character like any other.
 */
export const utf8 = new TextDecoder("utf-8", { ignoreBOM: true });

/**
 * `contentOf(JSON.parse(utf8.decode(bytes.subarray(start, end))))`, or "" when that is
 * not JSON, without decoding or building the chunk when it is an ordinary chunk.
 */
export function chunkContent(bytes: Uint8Array, start: number, end: number): string {
  const content = scanContent(bytes, start, end);
  if (content !== null) return content;
  try {
    return contentOf(JSON.parse(utf8.decode(bytes.subarray(start, end))));
  } catch {
    return "";
  }
}

// What a value is to the lookup `choices[0].delta.content`.
const OTHER = 0;
const ROOT = 1;
const CHOICES = 2;
const CHOICE = 3;
const DELTA = 4;
const CONTENT = 5;

/** Deeper nesting is left to JSON.parse, so that nothing here recurses without bound. */
const MAX_DEPTH = 64;

// The scan's state: the bytes and the end of the slice, and where the content found so
// far lies (the bytes between its quotes; -1 for none). A later `choices`, `delta` or
// `content` key replaces what an earlier one gave, as it does in JSON.parse, so each of
// them clears it. The scanning functions take the position of what they read and give
// the position after it, or -1 when what they read is not JSON or not something this
// scan follows.
const EMPTY = new Uint8Array(0);
let src: Uint8Array = EMPTY;
let stop = 0;
let foundStart = -1;
let foundEnd = -1;
let foundEscaped = false;
/** Whether the last string scanned held an escape. */
let escaped = false;

/**
 * The content, when `bytes[start, end)` is one JSON object from its first byte to its
 * last and the scan could follow it; null when it has to be decoded and parsed (also
 * for anything that is not JSON).
 */
export function scanContent(bytes: Uint8Array, start: number, end: number): string | null {
  src = bytes;
  stop = Math.min(end, bytes.length);
  foundStart = -1;
  const ok = at(start) === 0x7b /* { */ && object(start, ROOT, 1) === end;
  const content = !ok ? null : foundStart === -1 ? "" : text(foundStart, foundEnd, foundEscaped);
  src = EMPTY;
  return content;
}

/** The byte at `p`, or -1 at and after the end of the slice. */
function at(p: number): number {
  return p < stop ? src[p]! : -1;
}

function space(p: number): number {
  for (;;) {
    const c = at(p);
    if (c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09) p++;
    else return p;
  }
}

/** The value at `p` (no space before it). */
function value(p: number, role: number, depth: number): number {
  const c = at(p);
  if (c === 0x22 /* " */) {
    const after = string(p);
    if (role === CONTENT && after !== -1) {
      foundStart = p + 1;
      foundEnd = after - 1;
      foundEscaped = escaped;
    }
    return after;
  }
  if (c === 0x7b /* { */) return role !== CHOICES && depth < MAX_DEPTH ? object(p, role, depth + 1) : -1;
  if (c === 0x5b /* [ */) return depth < MAX_DEPTH ? array(p, role, depth + 1) : -1;
  if (c === 0x74 /* t */) return is("true", p, p + 4) ? p + 4 : -1;
  if (c === 0x66 /* f */) return is("false", p, p + 5) ? p + 5 : -1;
  if (c === 0x6e /* n */) return is("null", p, p + 4) ? p + 4 : -1;
  return number(p);
}

/** Whether src[from, to) holds the ASCII `word` (and lies within the slice). */
function is(word: string, from: number, to: number): boolean {
  if (to - from !== word.length || to > stop) return false;
  for (let i = 0; i < word.length; i++) if (src[from + i] !== word.charCodeAt(i)) return false;
  return true;
}

/** The role of the value under a key, for an object of role `role`; the key is src[from, to). */
function keyRole(role: number, from: number, to: number): number {
  if (role === ROOT) return is("choices", from, to) ? CHOICES : OTHER;
  if (role === CHOICE) return is("delta", from, to) ? DELTA : OTHER;
  return is("content", from, to) ? CONTENT : OTHER;
}

/** The object whose `{` is at `p`. */
function object(p: number, role: number, depth: number): number {
  p = space(p + 1);
  if (at(p) === 0x7d /* } */) return p + 1;
  for (;;) {
    if (at(p) !== 0x22 /* " */) return -1;
    const keyEnd = string(p);
    if (keyEnd === -1) return -1;
    let child = OTHER;
    if (role !== OTHER) {
      // A key spelled with escapes could still be one of the three: JSON.parse decides.
      if (escaped) return -1;
      child = keyRole(role, p + 1, keyEnd - 1);
      if (child !== OTHER) foundStart = -1;
    }
    p = space(keyEnd);
    if (at(p) !== 0x3a /* : */) return -1;
    p = value(space(p + 1), child, depth);
    if (p === -1) return -1;
    p = space(p);
    const c = at(p);
    if (c === 0x7d /* } */) return p + 1;
    if (c !== 0x2c /* , */) return -1;
    p = space(p + 1);
  }
}

/** The array whose `[` is at `p`; the first element of `choices` is the choice read. */
function array(p: number, role: number, depth: number): number {
  p = space(p + 1);
  if (at(p) === 0x5d /* ] */) return p + 1;
  let child = role === CHOICES ? CHOICE : OTHER;
  for (;;) {
    p = value(p, child, depth);
    if (p === -1) return -1;
    child = OTHER;
    p = space(p);
    const c = at(p);
    if (c === 0x5d /* ] */) return p + 1;
    if (c !== 0x2c /* , */) return -1;
    p = space(p + 1);
  }
}

/** The string whose `"` is at `p`: control characters and unknown escapes are not JSON. */
function string(p: number): number {
  escaped = false;
  for (let i = p + 1; ; ) {
    const c = at(i);
    if (c === 0x22 /* " */) return i + 1;
    if (c === 0x5c /* \ */) {
      escaped = true;
      const e = at(i + 1);
      if (e === 0x75 /* u */) {
        if (hexAt(i + 2) < 0 || hexAt(i + 3) < 0 || hexAt(i + 4) < 0 || hexAt(i + 5) < 0) return -1;
        i += 6;
      } else if (e === 0x22 || e === 0x5c || e === 0x2f || e === 0x62 || e === 0x66 || e === 0x6e || e === 0x72 || e === 0x74) {
        // " \ / b f n r t
        i += 2;
      } else {
        return -1;
      }
    } else if (c < 0x20) {
      // a control character, or the end of the slice (-1)
      return -1;
    } else {
      i++;
    }
  }
}

/** The value of the hexadecimal digit at `p`, -1 when there is none. */
function hexAt(p: number): number {
  const c = at(p);
  if (c >= 0x30 && c <= 0x39) return c - 0x30;
  const letter = c | 0x20;
  return c !== -1 && letter >= 0x61 && letter <= 0x66 ? letter - 0x57 : -1;
}

/** The position after the digits from `p`, -1 when there is none. */
function digits(p: number): number {
  const first = p;
  for (let c = at(p); c >= 0x30 && c <= 0x39; c = at(++p));
  return p > first ? p : -1;
}

/** -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? */
function number(p: number): number {
  if (at(p) === 0x2d /* - */) p++;
  if (at(p) === 0x30 /* 0 */) p++;
  else if ((p = digits(p)) === -1) return -1;
  if (at(p) === 0x2e /* . */ && (p = digits(p + 1)) === -1) return -1;
  const e = at(p);
  if (e === 0x65 /* e */ || e === 0x45 /* E */) {
    p++;
    const sign = at(p);
    if (sign === 0x2b || sign === 0x2d) p++;
    return digits(p);
  }
  return p;
}

/** The UTF-16 code units of the string being read; reused, a piece is short. */
const units: number[] = [];

const UNESCAPED: Record<number, number> = { 0x22: 0x22, 0x5c: 0x5c, 0x2f: 0x2f, 0x62: 0x08, 0x66: 0x0c, 0x6e: 0x0a, 0x72: 0x0d, 0x74: 0x09 };

/**
 * The characters of the string src[from, to), already checked by `string`: escapes
 * read and UTF-8 decoded; null when the bytes are not UTF-8 (the decoder's way with
 * them is left to the decoder). A piece in ASCII without escapes is the usual case.
 */
function text(from: number, to: number, withEscapes: boolean): string | null {
  units.length = 0;
  for (let i = from; i < to; ) {
    const c = src[i]!;
    if (c < 0x80) {
      if (c === 0x5c /* \ */ && withEscapes) {
        const e = src[i + 1]!;
        if (e === 0x75 /* u */) {
          units.push((hexAt(i + 2) << 12) | (hexAt(i + 3) << 8) | (hexAt(i + 4) << 4) | hexAt(i + 5));
          i += 6;
        } else {
          units.push(UNESCAPED[e]!);
          i += 2;
        }
      } else {
        units.push(c);
        i++;
      }
      continue;
    }
    // One well-formed sequence of 2, 3 or 4 bytes, as the decoder accepts it.
    const c1 = i + 1 < to ? src[i + 1]! : 0;
    if (c >= 0xc2 && c <= 0xdf) {
      if ((c1 & 0xc0) !== 0x80) return null;
      units.push(((c & 0x1f) << 6) | (c1 & 0x3f));
      i += 2;
      continue;
    }
    const c2 = i + 2 < to ? src[i + 2]! : 0;
    if (c >= 0xe0 && c <= 0xef) {
      const low = c === 0xe0 ? 0xa0 : 0x80;
      const high = c === 0xed ? 0x9f : 0xbf;
      if (c1 < low || c1 > high || (c2 & 0xc0) !== 0x80) return null;
      units.push(((c & 0x0f) << 12) | ((c1 & 0x3f) << 6) | (c2 & 0x3f));
      i += 3;
      continue;
    }
    const c3 = i + 3 < to ? src[i + 3]! : 0;
    if (c >= 0xf0 && c <= 0xf4) {
      const low = c === 0xf0 ? 0x90 : 0x80;
      const high = c === 0xf4 ? 0x8f : 0xbf;
      if (c1 < low || c1 > high || (c2 & 0xc0) !== 0x80 || (c3 & 0xc0) !== 0x80) return null;
      const point = ((c & 0x07) << 18) | ((c1 & 0x3f) << 12) | ((c2 & 0x3f) << 6) | (c3 & 0x3f);
      units.push(0xd7c0 + (point >> 10), 0xdc00 | (point & 0x3ff));
      i += 4;
      continue;
    }
    return null;
  }
  // In slices, so that no call has more arguments than the engine takes.
  if (units.length <= 4096) return String.fromCharCode.apply(null, units);
  let out = "";
  for (let i = 0; i < units.length; i += 4096) out += String.fromCharCode.apply(null, units.slice(i, i + 4096));
  return out;
}
