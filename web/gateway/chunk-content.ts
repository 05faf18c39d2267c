// The content of one streamed chat-completion chunk, `choices[0].delta.content`, read
// straight from the JSON text. Pure logic, no DOM and no platform calls.
//
// The answer is always the one `JSON.parse` and a property lookup would give (broken
// JSON gives ""). A streamed reply is tens of thousands of such chunks and the parse,
// which builds every object and string of the chunk only to read one of them, was most
// of the reader's time; one pass over the characters that checks the JSON grammar and
// keeps only the content is cheaper. Whatever that pass cannot vouch for (an escaped
// key, `choices` as an object, nesting deeper than MAX_DEPTH, anything not JSON) goes
// to `JSON.parse` after all.

/** The first choice's delta content of a parsed chunk, or "" when it has none. */
export function contentOf(chunk: unknown): string {
  const content = (chunk as { choices?: { delta?: { content?: unknown } }[] } | null)?.choices?.[0]?.delta
    ?.content;
  return typeof content === "string" ? content : "";
}

/**
 * `contentOf(JSON.parse(text.slice(start, end)))`, or "" when that slice is not JSON,
 * without building the chunk's objects when the slice is an ordinary chunk.
 */
export function chunkContent(text: string, start: number, end: number): string {
  const content = scanContent(text, start, end);
  if (content !== null) return content;
  try {
    return contentOf(JSON.parse(text.slice(start, end)));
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

// The scan's state: the text and the end of the slice, and the content found so far.
// A later `choices`, `delta` or `content` key replaces what an earlier one gave, as it
// does in JSON.parse, so each of them clears `found`. The scanning functions take the
// position of what they read and give the position after it, or -1 when what they read
// is not JSON or not something this scan follows.
let src = "";
let stop = 0;
let found = "";
/** Whether the last string scanned held an escape. */
let escaped = false;

/**
 * The content, when `text[start, end)` is one JSON object from its first character to
 * its last and the scan could follow it; null when JSON.parse has to decide (also for
 * anything that is not JSON).
 */
export function scanContent(text: string, start: number, end: number): string | null {
  src = text;
  stop = end;
  found = "";
  const ok = start < end && text.charCodeAt(start) === 0x7b /* { */ && object(start, ROOT, 1) === end;
  src = "";
  return ok ? found : null;
}

function space(p: number): number {
  // Compact JSON, the usual kind, has none: one look and no call.
  if (src.charCodeAt(p) > 0x20) return p;
  for (;;) {
    const c = src.charCodeAt(p);
    if ((c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09) && p < stop) p++;
    else return p;
  }
}

/** The value at `p` (no space before it). */
function value(p: number, role: number, depth: number): number {
  if (p >= stop) return -1;
  const c = src.charCodeAt(p);
  if (c === 0x22 /* " */) {
    const after = string(p);
    if (role === CONTENT && after !== -1) found = escaped ? unescape(p + 1, after - 1) : src.slice(p + 1, after - 1);
    return after;
  }
  if (c === 0x7b /* { */) return role !== CHOICES && depth < MAX_DEPTH ? object(p, role, depth + 1) : -1;
  if (c === 0x5b /* [ */) return depth < MAX_DEPTH ? array(p, role, depth + 1) : -1;
  if (c === 0x74 /* t */) return literal(p, "true");
  if (c === 0x66 /* f */) return literal(p, "false");
  if (c === 0x6e /* n */) return literal(p, "null");
  return number(p);
}

function literal(p: number, word: string): number {
  const end = p + word.length;
  if (end > stop) return -1;
  for (let i = 1; i < word.length; i++) if (src.charCodeAt(p + i) !== word.charCodeAt(i)) return -1;
  return end;
}

/** Whether src[from, to) is `word`. */
function is(word: string, from: number, to: number): boolean {
  if (to - from !== word.length) return false;
  for (let i = 0; i < word.length; i++) if (src.charCodeAt(from + i) !== word.charCodeAt(i)) return false;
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
  if (src.charCodeAt(p) === 0x7d /* } */) return p + 1;
  for (;;) {
    if (src.charCodeAt(p) !== 0x22 /* " */) return -1;
    const keyEnd = string(p);
    if (keyEnd === -1) return -1;
    let child = OTHER;
    if (role !== OTHER) {
      // A key spelled with escapes could still be one of the three: JSON.parse decides.
      if (escaped) return -1;
      child = keyRole(role, p + 1, keyEnd - 1);
      if (child !== OTHER) found = "";
    }
    p = space(keyEnd);
    if (src.charCodeAt(p) !== 0x3a /* : */) return -1;
    p = value(space(p + 1), child, depth);
    if (p === -1) return -1;
    p = space(p);
    const c = src.charCodeAt(p);
    if (c === 0x7d /* } */) return p + 1;
    if (c !== 0x2c /* , */) return -1;
    p = space(p + 1);
  }
}

/** The array whose `[` is at `p`; the first element of `choices` is the choice read. */
function array(p: number, role: number, depth: number): number {
  p = space(p + 1);
  if (src.charCodeAt(p) === 0x5d /* ] */) return p + 1;
  let child = role === CHOICES ? CHOICE : OTHER;
  for (;;) {
    p = value(p, child, depth);
    if (p === -1) return -1;
    child = OTHER;
    p = space(p);
    const c = src.charCodeAt(p);
    if (c === 0x5d /* ] */) return p + 1;
    if (c !== 0x2c /* , */) return -1;
    p = space(p + 1);
  }
}

/** The string whose `"` is at `p`: control characters and unknown escapes are not JSON. */
function string(p: number): number {
  escaped = false;
  for (let i = p + 1; i < stop; ) {
    const c = src.charCodeAt(i);
    if (c === 0x22 /* " */) return i + 1;
    if (c === 0x5c /* \ */) {
      escaped = true;
      const e = src.charCodeAt(i + 1);
      if (e === 0x75 /* u */) {
        if (!(hex(i + 2) && hex(i + 3) && hex(i + 4) && hex(i + 5))) return -1;
        i += 6;
      } else if (e === 0x22 || e === 0x5c || e === 0x2f || e === 0x62 || e === 0x66 || e === 0x6e || e === 0x72 || e === 0x74) {
        // " \ / b f n r t
        i += 2;
      } else {
        return -1;
      }
    } else if (c < 0x20) {
      return -1;
    } else {
      i++;
    }
  }
  return -1;
}

function hex(i: number): boolean {
  const c = src.charCodeAt(i);
  const letter = c | 0x20;
  return i < stop && ((c >= 0x30 && c <= 0x39) || (letter >= 0x61 && letter <= 0x66));
}

/** The position after the digits from `p`, -1 when there is none. */
function digits(p: number): number {
  const first = p;
  for (let c = src.charCodeAt(p); c >= 0x30 && c <= 0x39 && p < stop; c = src.charCodeAt(++p));
  return p > first ? p : -1;
}

/** -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? */
function number(p: number): number {
  if (src.charCodeAt(p) === 0x2d /* - */) p++;
  if (src.charCodeAt(p) === 0x30 /* 0 */ && p < stop) p++;
  else if ((p = digits(p)) === -1) return -1;
  if (src.charCodeAt(p) === 0x2e /* . */ && p < stop && (p = digits(p + 1)) === -1) return -1;
  if ((src.charCodeAt(p) | 0x20) === 0x65 /* e */ && p < stop) {
    p++;
    const sign = src.charCodeAt(p);
    if ((sign === 0x2b || sign === 0x2d) && p < stop) p++;
    return digits(p);
  }
  return p;
}

const ESCAPED: Record<number, string> = { 0x22: '"', 0x5c: "\\", 0x2f: "/", 0x62: "\b", 0x66: "\f", 0x6e: "\n", 0x72: "\r", 0x74: "\t" };

/** The characters src[from, to) of a string already checked by `string`, escapes read. */
function unescape(from: number, to: number): string {
  let out = "";
  let run = from;
  for (let i = src.indexOf("\\", from); i !== -1 && i < to; i = src.indexOf("\\", run)) {
    out += src.slice(run, i);
    const e = src.charCodeAt(i + 1);
    if (e === 0x75 /* u */) {
      out += String.fromCharCode(parseInt(src.slice(i + 2, i + 6), 16));
      run = i + 6;
    } else {
      out += ESCAPED[e]!;
      run = i + 2;
    }
  }
  return out + src.slice(run, to);
}
