// Hashed text vectors for on-device retrieval: tokens, word pairs and letter triples
// are hashed into 512 signed buckets, damped and normalised. Plain arithmetic, no
// vocabulary and no model, so a vector depends on its text alone and archives made in
// one run are searched with query vectors made in another.

/** Components of every embedding. */
export const EMBED_DIM = 512;

const FNV_OFFSET = 0x811c9dc5;
const FNV_PRIME = 0x01000193;

const WORD_WEIGHT = 1;
const PAIR_WEIGHT = 1.4;
const TRIPLE_WEIGHT = 0.35;

/**
 * The words of a text: lower-cased, compatibility-decomposed, accents removed, split
 * at every run of characters other than ASCII letters, digits, "@", ".", "_" and "-",
 * keeping pieces of two characters or more. So "Perché" and "perche" are one token, an
 * address, a file name or "3.14" stay whole, and text outside ASCII after folding
 * gives no token at all.
 */
export function tokenize(text: string): string[] {
  const folded = text
    .toLowerCase()
    .normalize("NFKD")
    .replace(/[\u0300-\u036f]/g, "");
  return folded.split(/[^A-Za-z0-9@._-]+/).filter((piece) => piece.length >= 2);
}

/** Continues an FNV-1a hash over the UTF-16 code units of `text`. */
function fnvUpdate(hash: number, text: string): number {
  let h = hash;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, FNV_PRIME);
  }
  return h;
}

/** 32-bit FNV-1a over the UTF-16 code units of `text`, as an unsigned number. */
export function fnv1a32(text: string): number {
  return fnvUpdate(FNV_OFFSET, text) >>> 0;
}

// The feature prefixes' hashes, so features are hashed without building their texts.
const WORD_SEED = fnvUpdate(FNV_OFFSET, "w:");
const PAIR_SEED = fnvUpdate(FNV_OFFSET, "b:");
const TRIPLE_SEED = fnvUpdate(FNV_OFFSET, "c:");
const UNDERSCORE = "_".charCodeAt(0);

/** Adds weight `w` for a feature of hash `h`: bucket h mod 512, sign from h's lowest bit. */
function addFeature(vec: Float32Array, h: number, w: number): void {
  const u = h >>> 0;
  const i = u % EMBED_DIM;
  // Float32Array stores the double-precision sum rounded to 32 bits.
  vec[i] = vec[i]! + (u & 1 ? -w : w);
}

/**
 * The embedding of a text: 512 float32 components of unit length, or all zero when the
 * text has no token. Even components are never negative and odd ones never positive,
 * so the similarity of two embeddings is never below zero.
 */
export function embed(text: string): Float32Array {
  const vec = new Float32Array(EMBED_DIM);
  const tokens = tokenize(text);
  for (let t = 0; t < tokens.length; t++) {
    const token = tokens[t]!;
    addFeature(vec, fnvUpdate(WORD_SEED, token), WORD_WEIGHT);
    const next = tokens[t + 1];
    if (next !== undefined) {
      let h = fnvUpdate(PAIR_SEED, token);
      h = Math.imul(h ^ UNDERSCORE, FNV_PRIME);
      addFeature(vec, fnvUpdate(h, next), PAIR_WEIGHT);
    }
    for (let p = 0; p + 3 <= token.length; p++) {
      let h = TRIPLE_SEED;
      for (let c = p; c < p + 3; c++) h = Math.imul(h ^ token.charCodeAt(c), FNV_PRIME);
      addFeature(vec, h, TRIPLE_WEIGHT);
    }
  }
  let sumSquares = 0;
  for (let i = 0; i < EMBED_DIM; i++) {
    const x = vec[i]!;
    const damped = x === 0 ? 0 : Math.sign(x) * Math.log1p(Math.abs(x));
    vec[i] = damped;
    const stored = vec[i]!;
    sumSquares += stored * stored;
  }
  const norm = Math.sqrt(sumSquares) || 1;
  for (let i = 0; i < EMBED_DIM; i++) vec[i] = vec[i]! / norm;
  return vec;
}

/** The dot product of two embeddings in double precision: their cosine, 0 to 1. */
export function similarity(a: Float32Array, b: Float32Array): number {
  let sum = 0;
  for (let i = 0; i < EMBED_DIM; i++) sum += a[i]! * b[i]!;
  return sum;
}
