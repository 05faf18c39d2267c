// Privacy Gate: replaces personal data by numbered placeholders before a text leaves
// the device, and puts the values back into what comes home. Pattern matching only.

export type PiiTag = "EMAIL" | "IBAN" | "AVS" | "CF" | "CARD" | "PHONE";

/**
 * The six patterns in the order `mask` applies them. Built once: every call reuses
 * them (String.prototype.replace resets a global expression's position itself).
 */
export const PII_PATTERNS: Readonly<Record<PiiTag, RegExp>> = {
  EMAIL: new RegExp(String.raw`[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}`, "g"),
  IBAN: new RegExp(String.raw`\b[A-Z]{2}\d{2}[ ]?(?:[A-Z0-9][ ]?){10,30}\b`, "g"),
  AVS: new RegExp(String.raw`\b756\.\d{4}\.\d{4}\.\d{2}\b`, "g"),
  CF: new RegExp(String.raw`\b[A-Z]{6}\d{2}[A-EHLMPRST]\d{2}[A-Z]\d{3}[A-Z]\b`, "g"),
  CARD: new RegExp(String.raw`\b(?:\d[ -]?){13,19}\b`, "g"),
  PHONE: new RegExp(String.raw`(?:\+|00)[1-9]\d{0,2}[ .\-/]?(?:\(?\d{1,4}\)?[ .\-/]?){2,5}\d{2,4}\b`, "g"),
};

const PII_TAGS = Object.keys(PII_PATTERNS) as PiiTag[];

// Scanning a long text with a pattern as it stands is slow in the web view's engine (it
// tries the whole expression at every position). Each pattern can only begin where a
// cheap expression finds its first characters ("starts"), or for EMAIL just before an
// "@"; the scan tries the pattern, anchored, at those positions only, in order. That
// gives exactly the matches a left-to-right global scan gives: a match can begin
// nowhere else, and the first position where the anchored pattern matches is where the
// global scan would have stopped, with the same match.
const ANCHORED: Readonly<Record<PiiTag, RegExp>> = Object.fromEntries(
  PII_TAGS.map((tag) => [tag, new RegExp(PII_PATTERNS[tag].source, "y")]),
) as Record<PiiTag, RegExp>;

/** A superset of the positions where each pattern (but EMAIL) can begin. */
const STARTS: Readonly<Record<Exclude<PiiTag, "EMAIL">, RegExp>> = {
  IBAN: /[A-Z]{2}\d{2}/g,
  AVS: /756\./g,
  CF: /[A-Z]{6}\d{2}/g,
  CARD: /\d[ -]?\d[ -]?\d[ -]?\d/g,
  PHONE: /\+|00/g,
};

const AT = 64; // "@"

/** Characters of an e-mail address before its "@" ([A-Za-z0-9._%+-]). */
function isLocalChar(code: number): boolean {
  return (
    (code >= 97 && code <= 122) ||
    (code >= 65 && code <= 90) ||
    (code >= 48 && code <= 57) ||
    code === 46 ||
    code === 95 ||
    code === 37 ||
    code === 43 ||
    code === 45
  );
}

/**
 * The next position at or after `from` where the pattern of `tag` can begin, or -1.
 * `floor` is where the current scan stands: an e-mail address cannot begin before it.
 */
function nextStart(tag: PiiTag, text: string, from: number, floor: number): number {
  if (tag === "EMAIL") {
    // The local part runs up to the "@" (which it cannot contain), so the pattern can
    // match only from the first character of the run of local characters before an
    // "@", and from there exactly when it matches from any later one of that run.
    for (let at = text.indexOf("@", from); at !== -1; at = text.indexOf("@", at + 1)) {
      let start = at;
      while (start > floor && isLocalChar(text.charCodeAt(start - 1))) start--;
      // start < from: this run was tried already (and failed).
      if (start < at && start >= from) return start;
    }
    return -1;
  }
  const starts = STARTS[tag];
  starts.lastIndex = from;
  const hit = starts.exec(text);
  return hit === null ? -1 : hit.index;
}

/** The Luhn checksum over the digits of `text`; fewer than 13 digits never pass. */
export function luhnValid(text: string): boolean {
  let sum = 0;
  let digits = 0;
  for (let i = text.length - 1; i >= 0; i--) {
    const code = text.charCodeAt(i) - 48;
    if (code < 0 || code > 9) continue;
    let value = code;
    if (digits % 2 === 1) {
      value *= 2;
      if (value > 9) value -= 9;
    }
    sum += value;
    digits++;
  }
  return digits >= 13 && sum % 10 === 0;
}

/**
 * One masking context. The map lives only in memory: placeholders can be restored
 * only by the object that made them, and a value keeps one placeholder for the
 * object's whole life.
 */
export class PiiMasker {
  /** placeholder -> value, in order of creation. */
  private readonly map = new Map<string, string>();
  /** value -> placeholder; a value occurs at most once in `map`. */
  private readonly byValue = new Map<string, string>();
  /** last number given out per tag. */
  private readonly seq = new Map<PiiTag, number>();

  /** Number of distinct values masked so far. */
  get count(): number {
    return this.map.size;
  }

  /**
   * Replaces every accepted match of the six patterns, pattern by pattern; each later
   * pattern scans the text as the earlier ones left it. A card number that fails the
   * checksum stays as it is (and may still be taken by the phone pattern).
   */
  mask(text: string): string {
    let out = text;
    for (const tag of PII_TAGS) out = this.maskTag(tag, out);
    return out;
  }

  /** One pattern's pass over `text`: every non-overlapping match, left to right. */
  private maskTag(tag: PiiTag, text: string): string {
    const anchored = ANCHORED[tag];
    let out = "";
    let copied = 0; // text before this position is in `out` already
    let scan = 0; // the next match begins here or later
    let from = 0; // the next candidate position to try
    for (;;) {
      const start = nextStart(tag, text, from, scan);
      if (start === -1) break;
      anchored.lastIndex = start;
      const found = anchored.exec(text);
      if (found === null) {
        from = start + 1;
        continue;
      }
      const match = found[0];
      scan = from = start + match.length;
      if (tag === "CARD" && !luhnValid(match)) continue;
      out += text.slice(copied, start) + this.placeholderFor(tag, match);
      copied = scan;
    }
    return copied === 0 ? text : out + text.slice(copied);
  }

  /** The placeholder of a value: the one it already has, or a new one of `tag`. */
  private placeholderFor(tag: PiiTag, match: string): string {
    const known = this.byValue.get(match);
    if (known !== undefined) return known;
    const n = (this.seq.get(tag) ?? 0) + 1;
    this.seq.set(tag, n);
    const placeholder = `[${tag}_${n}]`;
    this.map.set(placeholder, match);
    this.byValue.set(match, placeholder);
    return placeholder;
  }

  /** Puts every known value back, entry by entry in creation order, as plain text. */
  unmask(text: string): string {
    let out = text;
    for (const [placeholder, value] of this.map) {
      if (out.includes(placeholder)) out = out.split(placeholder).join(value);
    }
    return out;
  }
}
