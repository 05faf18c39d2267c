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
    for (const tag of PII_TAGS) {
      out = out.replace(PII_PATTERNS[tag], (match) => {
        if (tag === "CARD" && !luhnValid(match)) return match;
        const known = this.byValue.get(match);
        if (known !== undefined) return known;
        const n = (this.seq.get(tag) ?? 0) + 1;
        this.seq.set(tag, n);
        const placeholder = `[${tag}_${n}]`;
        this.map.set(placeholder, match);
        this.byValue.set(match, placeholder);
        return placeholder;
      });
    }
    return out;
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
