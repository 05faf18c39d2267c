import { afterEach, describe, expect, it, vi } from "vitest";
import { DISTILLED_DATASET, WORK_MEMORY } from "./archive";
import type { CompletionEngine, LocalModel } from "./context";
import {
  distillCorrections,
  distilledNotice,
  distillPrompt,
  FIRST_TICK_MS,
  loadDistilledDataset,
  scheduleDistillation,
  TICK_EVERY_MS,
} from "./distill";
import { MemoryStore } from "./store-fixture";
import { WorkMemory } from "./work-memory";

afterEach(() => {
  vi.useRealTimers();
});

/** A local model whose replies come from a list, one per request; an Error entry rejects. */
function scriptedModel(replies: (string | Error)[]): { model: LocalModel; prompts: string[] } {
  const prompts: string[] = [];
  const engine: CompletionEngine = {
    chat: {
      completions: {
        create: async (request) => {
          expect(request).toMatchObject({ temperature: 0.3, max_tokens: 400 });
          prompts.push(request.messages[0]!.content);
          const reply = replies.shift() ?? "";
          if (reply instanceof Error) throw reply;
          return { choices: [{ message: { content: reply } }] };
        },
      },
    },
  };
  return { model: { hasWebGpu: () => true, getLocalEngine: async () => engine }, prompts };
}

async function memoryWith(store: MemoryStore, count: number): Promise<WorkMemory> {
  const memory = new WorkMemory(store);
  for (let i = 1; i <= count; i++) {
    await memory.record({ prompt: `domanda ${i}`, wrong: `sbagliato ${i}`, correction: `no, giusto ${i}`, model: "m" }, i);
  }
  store.saves.length = 0;
  return memory;
}

const pair = (n: number) => JSON.stringify({ instruction: `Istruzione ${n}`, output: `Risposta ${n}` });

describe("distillCorrections", () => {
  it("keeps accepted pairs, marks their entries and leaves the rejected ones pending", async () => {
    const store = new MemoryStore();
    store.files.set(DISTILLED_DATASET, JSON.stringify([{ instruction: "vecchia", output: "coppia", ts: 0 }]));
    const memory = await memoryWith(store, 9);
    const { model, prompts } = scriptedModel([
      pair(1),
      `Ecco la coppia:\n${pair(2)}\nSpero vada bene.`,
      `${pair(3)}\n${pair(3)}`,
      "nessun oggetto qui",
      JSON.stringify({ instruction: "Scrivi a mario@example.it", output: "ok" }),
      JSON.stringify({ instruction: "Chiama il +39 02 1234 5678", output: "ok" }),
      JSON.stringify({ instruction: "Scrivi a [EMAIL_1] con [PHONE_2]", output: "" }),
      JSON.stringify({ instruction: "Scrivi a [EMAIL_1]", output: "Usa [PHONE_2]" }),
    ]);
    expect(await distillCorrections({ memory, store, model })).toBe(3);
    expect(prompts.length).toBe(8);

    const dataset = JSON.parse(store.files.get(DISTILLED_DATASET)!);
    expect(dataset).toEqual([
      { instruction: "vecchia", output: "coppia", ts: 0 },
      { instruction: "Istruzione 1", output: "Risposta 1", ts: 1 },
      { instruction: "Istruzione 2", output: "Risposta 2", ts: 2 },
      { instruction: "Scrivi a [EMAIL_1]", output: "Usa [PHONE_2]", ts: 8 },
    ]);
    expect(Object.keys(dataset[1])).toEqual(["instruction", "output", "ts"]);
    expect((await memory.pending()).map((e) => e.ts)).toEqual([3, 4, 5, 6, 7, 9]);
    expect(JSON.parse(store.files.get(WORK_MEMORY)!).filter((e: { distilled?: boolean }) => e.distilled).length).toBe(3);
  });

  it("masks the entry's texts with one masker for the whole run and cuts them in the request", async () => {
    const store = new MemoryStore();
    const memory = new WorkMemory(store);
    await memory.record({ prompt: "scrivi a anna@example.it", wrong: "w", correction: "no", model: "m" }, 1);
    await memory.record({ prompt: "e a bruno@example.it", wrong: "w".repeat(700), correction: "anna@example.it", model: "m" }, 2);
    const { model, prompts } = scriptedModel([pair(1), pair(2)]);
    await distillCorrections({ memory, store, model });
    expect(prompts[0]).toBe(distillPrompt("scrivi a [EMAIL_1]", "w", "no"));
    expect(prompts[1]).toBe(distillPrompt("e a [EMAIL_2]", "w".repeat(700), "[EMAIL_1]"));
    expect(prompts[1]).toContain(`RISPOSTA SBAGLIATA DEL MODELLO: ${"w".repeat(600)}\nCORREZIONE`);
    expect(prompts[0]!.split("\n")).toEqual([
      "Trasforma questa interazione in UNA coppia di addestramento sintetica e ANONIMA.",
      "Regole ferree: nessun nome di persona/azienda/luogo/prodotto privato, nessun numero identificativo; generalizza il dominio; la risposta deve incorporare la correzione dell'utente. Rispondi SOLO con JSON {\"instruction\": \"...\", \"output\": \"...\"}.",
      "",
      "DOMANDA UTENTE: scrivi a [EMAIL_1]",
      "RISPOSTA SBAGLIATA DEL MODELLO: w",
      "CORREZIONE DELL'UTENTE: no",
    ]);
  });

  it("takes the 8 oldest pending entries per run", async () => {
    const store = new MemoryStore();
    const memory = await memoryWith(store, 10);
    await memory.markDistilled([2]);
    const { model, prompts } = scriptedModel([]);
    await distillCorrections({ memory, store, model });
    expect(prompts.map((p) => /DOMANDA UTENTE: domanda (\d+)/.exec(p)![1])).toEqual(["1", "3", "4", "5", "6", "7", "8", "9"]);
  });

  it.each([
    ["the dataset save fails", (s: MemoryStore) => s.failSave.add(DISTILLED_DATASET)],
    ["the stored dataset cannot be read", (s: MemoryStore) => s.failLoad.add(DISTILLED_DATASET)],
  ])("keeps every entry pending and reports nothing when %s", async (_, breakStore) => {
    const store = new MemoryStore();
    store.files.set(DISTILLED_DATASET, JSON.stringify([{ instruction: "vecchia", output: "coppia", ts: 0 }]));
    const memory = await memoryWith(store, 2);
    breakStore(store);
    const { model } = scriptedModel([pair(1), pair(2)]);
    expect(await distillCorrections({ memory, store, model })).toBe(0);
    expect((await memory.pending()).length).toBe(2);
    expect(store.savesOf(WORK_MEMORY)).toEqual([]);
    expect(JSON.parse(store.files.get(DISTILLED_DATASET)!)).toEqual([{ instruction: "vecchia", output: "coppia", ts: 0 }]);
  });

  it("replaces a damaged dataset with the run's pairs", async () => {
    const store = new MemoryStore();
    store.files.set(DISTILLED_DATASET, "[{rotto");
    const memory = await memoryWith(store, 1);
    expect(await loadDistilledDataset(store)).toEqual([]);
    expect(await distillCorrections({ memory, store, model: scriptedModel([pair(1)]).model })).toBe(1);
    expect(JSON.parse(store.files.get(DISTILLED_DATASET)!)).toEqual([{ instruction: "Istruzione 1", output: "Risposta 1", ts: 1 }]);
  });

  it.each([
    ["without WebGPU", { hasWebGpu: () => false, getLocalEngine: () => Promise.reject(new Error("x")) }, 0],
    ["when no pair is accepted", scriptedModel(["{}", new Error("GPU persa")]).model, 0],
  ])("writes nothing %s", async (_, model, made) => {
    const store = new MemoryStore();
    const memory = await memoryWith(store, 2);
    expect(await distillCorrections({ memory, store, model })).toBe(made);
    expect(store.saves).toEqual([]);
  });

  it("ends the run when the engine cannot start", async () => {
    const store = new MemoryStore();
    const memory = await memoryWith(store, 1);
    const model = { hasWebGpu: () => true, getLocalEngine: () => Promise.reject(new Error("download fallito")) };
    await expect(distillCorrections({ memory, store, model })).rejects.toThrow("download fallito");
    expect((await memory.pending()).length).toBe(1);
  });
});

describe("scheduleDistillation", () => {
  it("ticks after 90 s and every 15 minutes, only while the switch is on, never twice at once", async () => {
    vi.useFakeTimers();
    let on = false;
    let finish: (n: number) => void = () => undefined;
    const run = vi.fn(() => new Promise<number>((resolve) => (finish = resolve)));
    const notices: string[] = [];
    scheduleDistillation({ localModelOn: () => on, run, notify: (t) => notices.push(t) });

    await vi.advanceTimersByTimeAsync(FIRST_TICK_MS);
    expect(run).not.toHaveBeenCalled();
    on = true;
    await vi.advanceTimersByTimeAsync(TICK_EVERY_MS - 1);
    expect(run).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(run).toHaveBeenCalledTimes(1);
    // Still running at the next tick: no second run.
    await vi.advanceTimersByTimeAsync(TICK_EVERY_MS);
    expect(run).toHaveBeenCalledTimes(1);
    finish(3);
    await vi.advanceTimersByTimeAsync(0);
    expect(notices).toEqual([distilledNotice(3)]);
    expect(notices[0]).toBe("Memoria di lavoro: 3 correzioni distillate in dati sintetici anonimi (tutto sul dispositivo).");

    await vi.advanceTimersByTimeAsync(TICK_EVERY_MS);
    expect(run).toHaveBeenCalledTimes(2);
    finish(0);
    await vi.advanceTimersByTimeAsync(0);
    expect(notices.length).toBe(1);
  });

  it("shows nothing when a run fails", async () => {
    vi.useFakeTimers();
    const notices: string[] = [];
    scheduleDistillation({ localModelOn: () => true, run: () => Promise.reject(new Error("x")), notify: (t) => notices.push(t) });
    await vi.advanceTimersByTimeAsync(FIRST_TICK_MS);
    expect(notices).toEqual([]);
  });
});
