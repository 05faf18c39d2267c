// The retrieval index: documents cut into chunks with hashed vectors, searched by
// similarity to a question, kept across runs as the "rag-index" archive. The archive is
// read once per run, at the first indexing or search; every indexing asks for a save
// 1200 ms later, so a burst of indexings is written once. Vectors live in memory as
// Float32Array and are written with four decimals.
import { RAG_INDEX, type ArchiveStore } from "./archive";
import { chunkText } from "./chunk";
import { EMBED_DIM, embed } from "./embedding";

export interface RagDoc {
  id: string;
  name: string;
  ts: number;
  nChunks: number;
}

export interface RagChunk {
  docId: string;
  name: string;
  seq: number;
  text: string;
  vec: Float32Array;
}

export interface SearchHit {
  name: string;
  seq: number;
  text: string;
  score: number;
}

export const CHUNK_SIZE = 1400;
export const CHUNK_OVERLAP = 180;
export const MAX_DOCS = 64;
export const MAX_CHUNKS = 6000;
export const SAVE_DELAY_MS = 1200;
/** Hits scoring this or less are not relevant enough to send. */
export const SCORE_FLOOR = 0.04;

/** A component rounded to the nearest multiple of 0.0001, halves toward +∞. */
export function roundComponent(x: number): number {
  // A float32 times 10000 is exact in double precision, so the halves are true halves.
  return Math.round(x * 10000) / 10000;
}

function vectorFrom(value: unknown): Float32Array {
  if (!Array.isArray(value)) throw new Error("vec is not an array");
  const vec = new Float32Array(EMBED_DIM);
  vec.set(value as number[]);
  return vec;
}

function listMember(parsed: Record<string, unknown>, key: string): unknown[] {
  const value = parsed[key];
  if (value === undefined) return [];
  if (!Array.isArray(value)) throw new Error(`${key} is not an array`);
  return value;
}

export class RagIndex {
  docs: RagDoc[] = [];
  chunks: RagChunk[] = [];
  private loading: Promise<void> | undefined;
  private saveTimer: ReturnType<typeof setTimeout> | undefined;
  /**
   * Set when the archive could not be read: it may hold documents this run never saw,
   * so it is not written over. Damaged contents are written over as usual.
   */
  private archiveUnread = false;

  constructor(private readonly store: ArchiveStore) {}

  /** Completes when the archive has been read into memory; reads it once per run. */
  load(): Promise<void> {
    this.loading ??= this.readArchive();
    return this.loading;
  }

  private async readArchive(): Promise<void> {
    let text: string;
    try {
      text = await this.store.load(RAG_INDEX);
    } catch {
      this.archiveUnread = true;
      return;
    }
    if (text === "") return;
    try {
      const parsed: unknown = JSON.parse(text);
      if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) throw new Error("not an object");
      const record = parsed as Record<string, unknown>;
      const docs = listMember(record, "docs") as RagDoc[];
      const chunks = listMember(record, "chunks").map((c) => {
        const chunk = c as Omit<RagChunk, "vec"> & { vec: unknown };
        return { ...chunk, vec: vectorFrom(chunk.vec) } as RagChunk;
      });
      // Lists change only after the whole archive was read, so a bad member leaves all empty.
      this.docs = docs;
      this.chunks = chunks;
    } catch {
      // A damaged archive counts as empty; the next save replaces it.
    }
  }

  /** Whether a document of this name (in any case) is in memory; never loads. */
  isIndexed(name: string): boolean {
    const id = name.toLowerCase();
    return this.docs.some((d) => d.id === id);
  }

  /** Drops the document `id` and its chunks from memory. */
  removeDoc(id: string): void {
    if (!this.docs.some((d) => d.id === id)) return;
    this.docs = this.docs.filter((d) => d.id !== id);
    this.chunks = this.chunks.filter((c) => c.docId !== id);
  }

  /**
   * Indexes `text` under `name`, replacing a document of the same name in any case, and
   * evicts the oldest documents beyond 64 documents or 6000 chunks, never the one just
   * indexed. Returns the number of chunks made.
   */
  async indexDocument(name: string, text: string, now: number = Date.now()): Promise<number> {
    await this.load();
    const id = name.toLowerCase();
    this.removeDoc(id);
    const texts = chunkText(text, CHUNK_SIZE, CHUNK_OVERLAP);
    const doc: RagDoc = { id, name, ts: now, nChunks: texts.length };
    this.docs.push(doc);
    texts.forEach((chunk, seq) => this.chunks.push({ docId: id, name, seq, text: chunk, vec: embed(chunk) }));
    this.docs.sort((a, b) => a.ts - b.ts);
    while (this.docs.length > MAX_DOCS || this.chunks.length > MAX_CHUNKS) {
      const oldest = this.docs[0]!;
      if (oldest === doc) break;
      this.removeDoc(oldest.id);
    }
    this.scheduleSave();
    return texts.length;
  }

  /**
   * The best `k` chunks for `query` scoring above 0.04, highest first (equal scores in
   * index order); only those of `docName` (in any case) when it is given.
   */
  async searchChunks(query: string, k: number, docName?: string): Promise<SearchHit[]> {
    await this.load();
    if (this.chunks.length === 0 || k <= 0) return [];
    // A question has few non-zero components: scoring only those gives exactly the sum
    // similarity() makes (the same products, added in the same order; the rest add zero).
    const q = embed(query);
    const dims: number[] = [];
    for (let i = 0; i < q.length; i++) if (q[i] !== 0) dims.push(i);
    const at = Int32Array.from(dims);
    const weights = Float32Array.from(dims, (i) => q[i]!);
    const docId = docName?.toLowerCase();
    // The best k so far, kept sorted; a later chunk enters only with a strictly higher
    // score, so equal scores keep the index order, as a stable sort would.
    const top: { chunk: RagChunk; score: number }[] = [];
    for (const chunk of this.chunks) {
      if (docId !== undefined && chunk.docId !== docId) continue;
      const vec = chunk.vec;
      let score = 0;
      for (let j = 0; j < at.length; j++) score += weights[j]! * vec[at[j]!]!;
      if (top.length === k && score <= top[k - 1]!.score) continue;
      let place = top.length;
      while (place > 0 && top[place - 1]!.score < score) place--;
      top.splice(place, 0, { chunk, score });
      if (top.length > k) top.pop();
    }
    return top
      .filter((t) => t.score > SCORE_FLOOR)
      .map(({ chunk, score }) => ({ name: chunk.name, seq: chunk.seq, text: chunk.text, score }));
  }

  /** Asks for the index to be written 1200 ms after the last request of a burst. */
  scheduleSave(): void {
    if (this.saveTimer !== undefined) clearTimeout(this.saveTimer);
    this.saveTimer = setTimeout(() => {
      this.saveTimer = undefined;
      void this.saveNow();
    }, SAVE_DELAY_MS);
  }

  /** Writes the index as it is now; a failed save is silent, memory stays complete. */
  async saveNow(): Promise<void> {
    if (this.archiveUnread) return;
    try {
      await this.store.save(RAG_INDEX, this.serialize());
    } catch {
      // The next indexing saves the whole index again.
    }
  }

  /** The archive text: {docs, chunks}, members in their stored order, vectors with four decimals. */
  serialize(): string {
    const parts: string[] = [];
    for (const c of this.chunks) {
      const vec = Array.from(c.vec, roundComponent);
      parts.push(
        `{"docId":${JSON.stringify(c.docId)},"name":${JSON.stringify(c.name)},"seq":${c.seq},` +
          `"text":${JSON.stringify(c.text)},"vec":${JSON.stringify(vec)}}`,
      );
    }
    const docs = this.docs.map(({ id, name, ts, nChunks }) => ({ id, name, ts, nChunks }));
    return `{"docs":${JSON.stringify(docs)},"chunks":[${parts.join(",")}]}`;
  }
}
