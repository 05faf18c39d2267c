import { describe, expect, it } from "vitest";
import { EMBED_DIM, embed, fnv1a32, similarity, tokenize } from "./embedding";

describe("tokenize", () => {
  it.each([
    ["accents are folded", "Perché Città è", ["perche", "citta"]],
    ["an address stays one token", "scrivi a Mario.Rossi@Example.it!", ["scrivi", "mario.rossi@example.it"]],
    ["a file name stays one token", "apri report_finale-v2.PDF ora", ["apri", "report_finale-v2.pdf", "ora"]],
    ["a decimal with a point stays one token", "vale 3.14 euro", ["vale", "3.14", "euro"]],
    ["a hyphenated word stays one token", "un caso end-to-end", ["un", "caso", "end-to-end"]],
    ["a comma splits a number", "1,50 euro", ["50", "euro"]],
    ["one-letter words and punctuation go", "a b c ... ? !", ["..."]],
    ["Greek, Cyrillic and CJK alone give nothing", "αβγ δεζ привет мир 你好世界", []],
    ["the trade-mark sign's capitals stay capital", "Marca™ x", ["marcaTM"]],
    ["ligatures decompose", "ﬁne", ["fine"]],
  ])("%s", (_, text, tokens) => {
    expect(tokenize(text)).toEqual(tokens);
  });
});

describe("fnv1a32", () => {
  // Published FNV-1a 32-bit test vectors (ASCII texts, so UTF-16 units equal the bytes).
  it.each([
    ["", 0x811c9dc5],
    ["a", 0xe40c292c],
    ["ab", 0x4d2505ca],
    ["abc", 0x1a47e90b],
    ["foo", 0xa9f37ed7],
    ["foobar", 0xbf9cf968],
  ])("%j -> %i", (text, hash) => {
    expect(fnv1a32(text)).toBe(hash);
  });

  it("takes one step per UTF-16 code unit", () => {
    // U+0100 is one unit: ((basis ^ 0x100) * prime) mod 2^32, not the two UTF-8 bytes.
    expect(fnv1a32("\u0100")).toBe(Number((BigInt((0x811c9dc5 ^ 0x100) >>> 0) * 16777619n) % 2n ** 32n));
  });
});

/** The embedding built literally: every feature as text through fnv1a32, in double precision. */
function referenceEmbed(text: string): Float32Array {
  const vec = new Float32Array(EMBED_DIM);
  const add = (feature: string, w: number) => {
    const h = fnv1a32(feature);
    vec[h % EMBED_DIM] = vec[h % EMBED_DIM]! + (h % 2 === 0 ? w : -w);
  };
  const tokens = tokenize(text);
  tokens.forEach((t, i) => {
    add(`w:${t}`, 1);
    if (i + 1 < tokens.length) add(`b:${t}_${tokens[i + 1]}`, 1.4);
    for (let p = 0; p + 3 <= t.length; p++) add(`c:${t.slice(p, p + 3)}`, 0.35);
  });
  for (let i = 0; i < EMBED_DIM; i++) vec[i] = Math.sign(vec[i]!) * Math.log(1 + Math.abs(vec[i]!));
  const norm = Math.sqrt(vec.reduce((s, x) => s + x * x, 0)) || 1;
  return vec.map((x) => x / norm);
}

describe("embed", () => {
  const texts = [
    "La fattura n. 2024-117 del fornitore scade il 31.12 e va pagata con bonifico.",
    "ab",
    "Perché il modulo F24 è stato rifiutato? Controlla codice tributo e importi: 1.250,00 euro.",
  ];

  it.each(texts)("matches the feature definition: %s", (text) => {
    const vec = embed(text);
    const ref = referenceEmbed(text);
    for (let i = 0; i < EMBED_DIM; i++) expect(vec[i]).toBeCloseTo(ref[i]!, 6);
  });

  it.each(texts)("has unit length and signs from the component's parity: %s", (text) => {
    const vec = embed(text);
    expect(vec).toBeInstanceOf(Float32Array);
    expect(vec.length).toBe(EMBED_DIM);
    expect(Math.sqrt(similarity(vec, vec))).toBeCloseTo(1, 6);
    vec.forEach((x, i) => expect(i % 2 === 0 ? x >= 0 : x <= 0).toBe(true));
  });

  it.each(["", ", ; ! ?", "a e i o u", "Ελληνικά и русский 中文"])("is the zero vector without tokens: %j", (text) => {
    const vec = embed(text);
    expect(vec.every((x) => x === 0)).toBe(true);
    expect(similarity(vec, embed(texts[0]!))).toBe(0);
  });

  it("scores related texts above unrelated ones, never below zero", () => {
    const q = embed("quando scade la fattura del fornitore");
    const near = similarity(q, embed(texts[0]!));
    const far = similarity(q, embed("ricetta della torta di mele con cannella"));
    expect(near).toBeGreaterThan(far);
    expect(far).toBeGreaterThanOrEqual(0);
  });
});
