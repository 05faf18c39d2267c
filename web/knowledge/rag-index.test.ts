import { afterEach, describe, expect, it, vi } from "vitest";
import { RAG_INDEX } from "./archive";
import { EMBED_DIM, embed, similarity } from "./embedding";
import { RagIndex, roundComponent } from "./rag-index";
import { MemoryStore } from "./store-fixture";

/** A document of `n` sections of about 1300 characters, section i about "temaI". */
function sections(n: number, prefix = "tema"): string {
  return Array.from({ length: n }, (_, i) => `Sezione ${i}: ${`${prefix}${i} dettaglio${i} `.repeat(60)}`).join("\n\n");
}

afterEach(() => {
  vi.useRealTimers();
});

describe("RagIndex search", () => {
  it.each(["dettaglio5 tema5", "Sezione 3", "fattura 12,50 € il 3/4", "x"])(
    "scores %j exactly as similarity() does",
    async (question) => {
      const index = new RagIndex(new MemoryStore());
      await index.indexDocument("Manuale.txt", sections(8));
      const hits = await index.searchChunks(question, 8);
      const q = embed(question);
      for (const hit of hits) expect(hit.score).toBe(similarity(q, embed(hit.text)));
    },
  );

  it("finds the chunk about the question first, at most k, only in the named document", async () => {
    const index = new RagIndex(new MemoryStore());
    expect(await index.indexDocument("Manuale.txt", sections(8))).toBe(8);
    await index.indexDocument("altro.txt", sections(3, "altro"));

    const hits = await index.searchChunks("dettaglio5 tema5", 5, "MANUALE.TXT");
    expect(hits.length).toBeGreaterThan(0);
    expect(hits.length).toBeLessThanOrEqual(5);
    expect(hits[0]).toMatchObject({ name: "Manuale.txt", seq: 5 });
    expect(hits.every((h) => h.name === "Manuale.txt")).toBe(true);
    expect(hits.map((h) => h.score)).toEqual([...hits.map((h) => h.score)].sort((a, b) => b - a));

    expect((await index.searchChunks("Sezione dettaglio tema", 2)).length).toBe(2);
    expect(await index.searchChunks("tema5", 5, "sconosciuto.txt")).toEqual([]);
    expect(await new RagIndex(new MemoryStore()).searchChunks("tema5", 5)).toEqual([]);
  });

  it("drops hits at the 0.04 floor and keeps those just above it, equal scores in index order", async () => {
    const index = new RagIndex(new MemoryStore());
    await index.load();
    // "ab" has one feature, so its embedding is ±1 in one component and a score is that component.
    const q = embed("ab");
    const at = q.findIndex((x) => x !== 0);
    const chunk = (seq: number, score: number) => {
      const vec = new Float32Array(EMBED_DIM);
      vec[at] = q[at]! * score;
      return { docId: "d", name: "D", seq, text: `testo ${seq}`, vec };
    };
    index.docs = [{ id: "d", name: "D", ts: 1, nChunks: 4 }];
    index.chunks = [chunk(0, 0.04), chunk(1, 0.0401), chunk(2, 0.5), chunk(3, 0.0401)];
    const hits = await index.searchChunks("ab", 5);
    expect(hits.map((h) => h.seq)).toEqual([2, 1, 3]);
    expect((await index.searchChunks("ab", 2)).map((h) => h.seq)).toEqual([2, 1]);
  });

  it("records a document whose chunks are all too short, and finds nothing in it", async () => {
    const index = new RagIndex(new MemoryStore());
    expect(await index.indexDocument("Breve.txt", "troppo corto")).toBe(0);
    expect(index.isIndexed("breve.TXT")).toBe(true);
    expect(await index.searchChunks("troppo corto", 5, "Breve.txt")).toEqual([]);
  });
});

describe("RagIndex documents", () => {
  it("replaces a document of the same name in any case and keeps the new name", async () => {
    const index = new RagIndex(new MemoryStore());
    await index.indexDocument("Report.txt", sections(3));
    await index.indexDocument("REPORT.TXT", sections(2, "nuovo"));
    expect(index.docs).toEqual([expect.objectContaining({ id: "report.txt", name: "REPORT.TXT", nChunks: 2 })]);
    expect(index.chunks.map((c) => [c.docId, c.name, c.seq])).toEqual([
      ["report.txt", "REPORT.TXT", 0],
      ["report.txt", "REPORT.TXT", 1],
    ]);
  });

  it("evicts the oldest document beyond 64", async () => {
    const index = new RagIndex(new MemoryStore());
    for (let i = 1; i <= 65; i++) await index.indexDocument(`doc${i}.txt`, "x".repeat(50), 1000 + i);
    expect(index.docs.length).toBe(64);
    expect(index.isIndexed("doc1.txt")).toBe(false);
    expect(index.isIndexed("doc2.txt")).toBe(true);
    expect(index.chunks.some((c) => c.docId === "doc1.txt")).toBe(false);
  });

  it("evicts older documents beyond 6000 chunks but keeps a larger document whole", async () => {
    const index = new RagIndex(new MemoryStore());
    await index.indexDocument("vecchio.txt", sections(3), 1);
    await index.indexDocument("recente.txt", sections(3), 2);
    // One paragraph of 7,322,000 characters gives 6001 windows.
    expect(await index.indexDocument("enorme.txt", "abcdefghij".repeat(732_200), 3)).toBe(6001);
    expect(index.docs.map((d) => d.id)).toEqual(["enorme.txt"]);
    expect(index.chunks.length).toBe(6001);
  }, 60_000);
});

describe("RagIndex archive", () => {
  it("writes once for three indexings within 1200 ms, in the stored format", async () => {
    vi.useFakeTimers();
    const store = new MemoryStore();
    const index = new RagIndex(store);
    await index.indexDocument("a.txt", sections(2));
    await vi.advanceTimersByTimeAsync(1000);
    await index.indexDocument("b.txt", sections(2));
    await vi.advanceTimersByTimeAsync(1000);
    await index.indexDocument("c.txt", sections(2));
    await vi.advanceTimersByTimeAsync(1199);
    expect(store.savesOf(RAG_INDEX)).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    const [data] = store.savesOf(RAG_INDEX);
    expect(store.savesOf(RAG_INDEX).length).toBe(1);

    const parsed = JSON.parse(data!);
    expect(Object.keys(parsed)).toEqual(["docs", "chunks"]);
    expect(Object.keys(parsed.docs[0])).toEqual(["id", "name", "ts", "nChunks"]);
    expect(Object.keys(parsed.chunks[0])).toEqual(["docId", "name", "seq", "text", "vec"]);
    expect(parsed.docs.map((d: { id: string }) => d.id)).toEqual(["a.txt", "b.txt", "c.txt"]);
    const vec: number[] = parsed.chunks[0].vec;
    expect(vec.length).toBe(EMBED_DIM);
    expect(vec.every((x) => Math.abs(x * 10000 - Math.round(x * 10000)) < 1e-6)).toBe(true);
    expect(data).not.toMatch(/\d\.\d{5}/);
  });

  it.each([
    [0.03125, 0.0313],
    [-0.03125, -0.0312],
    [0.12344999, 0.1234],
    [Math.fround(-0.7), -0.7],
  ])("rounds %f to %f (halves toward +infinity)", (x, rounded) => {
    expect(roundComponent(x)).toBe(rounded);
  });

  it("reads the archive once per run, shared by waiters; isIndexed answers false until then", async () => {
    const store = new MemoryStore();
    const first = new RagIndex(store);
    await first.indexDocument("Guida.txt", sections(6));
    await first.saveNow();

    const second = new RagIndex(store);
    expect(second.isIndexed("guida.txt")).toBe(false);
    const before = store.loads.length;
    const [hits] = await Promise.all([second.searchChunks("dettaglio4", 5, "guida.txt"), second.load(), second.load()]);
    expect(store.loads.length - before).toBe(1);
    expect(second.isIndexed("guida.txt")).toBe(true);
    expect(hits[0]).toMatchObject({ name: "Guida.txt", seq: 4 });
    expect(second.chunks[0]!.vec).toBeInstanceOf(Float32Array);
    const fresh = await first.searchChunks("dettaglio4", 5, "guida.txt");
    expect(hits.map((h) => h.seq)).toEqual(fresh.map((h) => h.seq));
  });

  it.each([
    ["not JSON", "{rotto"],
    ["chunks not a list", '{"docs":[],"chunks":{}}'],
    ["a vector not a list", '{"docs":[{"id":"a","name":"a","ts":1,"nChunks":1}],"chunks":[{"docId":"a","name":"a","seq":0,"text":"t","vec":7}]}'],
  ])("treats a damaged archive (%s) as empty and writes over it", async (_, text) => {
    const store = new MemoryStore();
    store.files.set(RAG_INDEX, text);
    const index = new RagIndex(store);
    expect(await index.searchChunks("qualcosa", 5)).toEqual([]);
    await index.indexDocument("nuovo.txt", sections(2));
    await index.saveNow();
    expect(JSON.parse(store.files.get(RAG_INDEX)!).docs.map((d: { id: string }) => d.id)).toEqual(["nuovo.txt"]);
  });

  it("never writes over an archive it could not read, but works on in memory", async () => {
    const store = new MemoryStore();
    store.files.set(RAG_INDEX, '{"docs":[],"chunks":[]}');
    store.failLoad.add(RAG_INDEX);
    const index = new RagIndex(store);
    await index.indexDocument("nuovo.txt", sections(3));
    await index.saveNow();
    expect(store.savesOf(RAG_INDEX)).toEqual([]);
    expect((await index.searchChunks("dettaglio1", 5))[0]).toMatchObject({ seq: 1 });
  });
});
