import { describe, expect, it } from "vitest";
import { WORK_MEMORY } from "./archive";
import { MemoryStore } from "./store-fixture";
import { correctionEntry, isCorrection, WorkMemory } from "./work-memory";

describe("isCorrection", () => {
  it.each([
    ["No, è il contrario", true],
    ["no. riprova", true],
    ["no\tnon così", true],
    ["   non è così", true],
    ["IN REALTÀ volevo dire marzo", true],
    ["In realtà no", true],
    ["NON È vero", true],
    ["Sbagliato: il totale è 40", true],
    ["errato", true],
    ["Falso!", true],
    ["correggi il terzo punto", true],
    ["veramente no", true],
    ["Ti sei sbagliata", true],
    ["non intendevo questo", true],
    ["no", false],
    ["nope", false],
    ["nonostante tutto, grazie", false],
    ["ok, ma in realtà va bene", false],
    ["", false],
  ])("%j -> %s", (text, expected) => {
    expect(isCorrection(text)).toBe(expected);
  });
});

describe("correctionEntry", () => {
  const chat = [
    { role: "user", content: "Quanto fa 2+2?" },
    { role: "assistant", content: "5" },
    { role: "user", content: "⚙ risultato dello strumento" },
    { role: "assistant", content: "   " },
  ];

  it("pairs the last question that is not a tool result with the last answer with content", () => {
    expect(correctionEntry(chat, "No, fa 4", "tessary-silvant-vl7")).toEqual({
      prompt: "Quanto fa 2+2?",
      wrong: "5",
      correction: "No, fa 4",
      model: "tessary-silvant-vl7",
    });
  });

  it.each([
    ["a first message", [], "No, intendevo altro"],
    ["a chat without an answer", [{ role: "user", content: "ciao" }], "no, scusa"],
    ["a message that corrects nothing", chat, "Grazie!"],
  ])("records nothing for %s", (_, messages, text) => {
    expect(correctionEntry(messages, text, "m")).toBeNull();
  });

  it("cuts each text to 2000 characters", () => {
    const long = [
      { role: "user", content: "q".repeat(2500) },
      { role: "assistant", content: "a".repeat(2001) },
    ];
    const entry = correctionEntry(long, `no, ${"c".repeat(3000)}`, "m")!;
    expect([entry.prompt.length, entry.wrong.length, entry.correction.length]).toEqual([2000, 2000, 2000]);
  });
});

describe("WorkMemory", () => {
  const entry = (n: number) => ({ prompt: `p${n}`, wrong: `w${n}`, correction: `c${n}`, model: "m" });

  it("keeps every entry of the run in memory and the last 400 in the archive", async () => {
    const store = new MemoryStore();
    const memory = new WorkMemory(store);
    for (let i = 0; i < 410; i++) await memory.record(entry(i), 1000 + i);
    expect(memory.entries.length).toBe(410);
    const archived = JSON.parse(store.files.get(WORK_MEMORY)!);
    expect(archived.length).toBe(400);
    expect(archived[0]).toEqual({ ...entry(10), ts: 1010 });
    expect(Object.keys(archived[0])).toEqual(["prompt", "wrong", "correction", "model", "ts"]);
    expect(store.loads).toEqual([WORK_MEMORY]);
  });

  it("shares one read among early callers and goes on from the stored entries", async () => {
    const store = new MemoryStore();
    store.files.set(WORK_MEMORY, JSON.stringify([{ ...entry(1), ts: 1 }, { ...entry(2), ts: 2, distilled: true }]));
    const memory = new WorkMemory(store);
    await Promise.all([memory.load(), memory.pending(), memory.record(entry(3), 3)]);
    expect(store.loads.length).toBe(1);
    expect((await memory.pending()).map((e) => e.ts)).toEqual([1, 3]);
    await memory.markDistilled([1]);
    expect(JSON.parse(store.files.get(WORK_MEMORY)!).map((e: { distilled?: boolean }) => e.distilled)).toEqual([
      true,
      true,
      undefined,
    ]);
  });

  it.each([
    ["damaged", "[{rotto"],
    ["not a list", '{"prompt":"x"}'],
  ])("starts empty from a %s archive and writes over it", async (_, text) => {
    const store = new MemoryStore();
    store.files.set(WORK_MEMORY, text);
    const memory = new WorkMemory(store);
    await memory.record(entry(1), 5);
    expect(JSON.parse(store.files.get(WORK_MEMORY)!)).toEqual([{ ...entry(1), ts: 5 }]);
  });

  it("never writes over an archive it could not read, and keeps the run's entries in memory", async () => {
    const store = new MemoryStore();
    store.files.set(WORK_MEMORY, JSON.stringify([{ ...entry(1), ts: 1 }]));
    store.failLoad.add(WORK_MEMORY);
    const memory = new WorkMemory(store);
    await memory.record(entry(2), 2);
    expect(store.savesOf(WORK_MEMORY)).toEqual([]);
    expect((await memory.pending()).map((e) => e.ts)).toEqual([2]);
  });

  it("ignores a failed save; the next save writes the whole list", async () => {
    const store = new MemoryStore();
    const memory = new WorkMemory(store);
    store.failSave.add(WORK_MEMORY);
    await memory.record(entry(1), 1);
    store.failSave.clear();
    await memory.record(entry(2), 2);
    expect(JSON.parse(store.files.get(WORK_MEMORY)!).map((e: { ts: number }) => e.ts)).toEqual([1, 2]);
  });
});
