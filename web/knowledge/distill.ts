// Distillation: while the local model is on, a background run turns up to 8 recorded
// corrections into anonymous synthetic training pairs, kept in the "distilled-dataset"
// archive on the device. Nothing reads the pairs back or sends them anywhere.
import { PiiMasker } from "../gateway/masker";
import { DISTILLED_DATASET, type ArchiveStore } from "./archive";
import { replyText, type LocalModel } from "./context";
import type { WorkMemory } from "./work-memory";

export const DISTILL_BATCH = 8;
export const FIRST_TICK_MS = 90_000;
export const TICK_EVERY_MS = 900_000;

export interface DistilledPair {
  instruction: string;
  output: string;
  ts: number;
}

export function distilledNotice(n: number): string {
  return `Memoria di lavoro: ${n} correzioni distillate in dati sintetici anonimi (tutto sul dispositivo).`;
}

/** The request that asks the local model for one pair, from an entry's masked texts. */
export function distillPrompt(prompt: string, wrong: string, correction: string): string {
  return [
    "Trasforma questa interazione in UNA coppia di addestramento sintetica e ANONIMA.",
    "Regole ferree: nessun nome di persona/azienda/luogo/prodotto privato, nessun numero identificativo; " +
      "generalizza il dominio; la risposta deve incorporare la correzione dell'utente. " +
      'Rispondi SOLO con JSON {"instruction": "...", "output": "..."}.',
    "",
    "DOMANDA UTENTE: " + prompt.slice(0, 800),
    "RISPOSTA SBAGLIATA DEL MODELLO: " + wrong.slice(0, 600),
    "CORREZIONE DELL'UTENTE: " + correction.slice(0, 600),
  ].join("\n");
}

interface Dataset {
  pairs: DistilledPair[];
  /** False when the archive could not be read, so it must not be written over. */
  writable: boolean;
}

async function readDataset(store: ArchiveStore): Promise<Dataset> {
  let text: string;
  try {
    text = await store.load(DISTILLED_DATASET);
  } catch {
    return { pairs: [], writable: false };
  }
  try {
    const parsed: unknown = text === "" ? [] : JSON.parse(text);
    return { pairs: Array.isArray(parsed) ? (parsed as DistilledPair[]) : [], writable: true };
  } catch {
    // A damaged dataset counts as empty and is replaced by the next save.
    return { pairs: [], writable: true };
  }
}

/** The stored pairs; an empty list on any failure. */
export async function loadDistilledDataset(store: ArchiveStore): Promise<DistilledPair[]> {
  return (await readDataset(store)).pairs;
}

/** The pair in a reply: the stretch from its first "{" to its last "}", or null. */
export function pairFromReply(text: string): { instruction: string; output: string } | null {
  const open = text.indexOf("{");
  const close = text.lastIndexOf("}");
  if (open < 0 || close < open) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text.slice(open, close + 1));
  } catch {
    return null;
  }
  const { instruction, output } = (parsed ?? {}) as { instruction?: unknown; output?: unknown };
  if (typeof instruction !== "string" || typeof output !== "string" || instruction === "" || output === "") return null;
  return { instruction, output };
}

export interface DistillDeps {
  memory: WorkMemory;
  store: ArchiveStore;
  model: LocalModel;
}

/**
 * One run over the 8 oldest undistilled entries; returns the number of pairs kept. An
 * entry is marked distilled only once the dataset holding its pair has been saved; when
 * the save fails (or the stored dataset could not be read) nothing is marked, the run
 * counts 0 and the entries wait for the next run.
 */
export async function distillCorrections({ memory, store, model }: DistillDeps): Promise<number> {
  if (!model.hasWebGpu()) return 0;
  const batch = (await memory.pending()).slice(0, DISTILL_BATCH);
  if (batch.length === 0) return 0;
  const masker = new PiiMasker();
  const engine = await model.getLocalEngine();
  const dataset = await readDataset(store);
  const made: DistilledPair[] = [];
  for (const entry of batch) {
    const prompt = masker.mask(entry.prompt);
    const wrong = masker.mask(entry.wrong);
    const correction = masker.mask(entry.correction);
    let text: string;
    try {
      const reply = await engine.chat.completions.create({
        messages: [{ role: "user", content: distillPrompt(prompt, wrong, correction) }],
        temperature: 0.3,
        max_tokens: 400,
        stream: false,
      });
      text = replyText(reply);
    } catch {
      continue;
    }
    const pair = pairFromReply(text);
    if (!pair) continue;
    const check = new PiiMasker();
    check.mask(`${pair.instruction}\n${pair.output}`);
    if (check.count > 0) continue;
    made.push({ instruction: pair.instruction, output: pair.output, ts: entry.ts });
  }
  if (made.length === 0 || !dataset.writable) return 0;
  try {
    await store.save(DISTILLED_DATASET, JSON.stringify([...dataset.pairs, ...made]));
  } catch {
    return 0;
  }
  await memory.markDistilled(made.map((p) => p.ts));
  return made.length;
}

export interface DistillSchedule {
  /** Whether the local-model switch is ticked right now. */
  localModelOn(): boolean;
  run(): Promise<number>;
  notify(text: string): void;
}

/**
 * Ticks 90 s after the call, then every 15 minutes. A tick runs only while the local
 * model is switched on, and never while the previous run is still going.
 */
export function scheduleDistillation({ localModelOn, run, notify }: DistillSchedule): void {
  let running = false;
  const tick = async () => {
    if (running || !localModelOn()) return;
    running = true;
    let n = 0;
    try {
      n = await run();
    } catch {
      n = 0;
    } finally {
      running = false;
    }
    if (n > 0) notify(distilledNotice(n));
  };
  setTimeout(() => {
    void tick();
    setInterval(() => void tick(), TICK_EVERY_MS);
  }, FIRST_TICK_MS);
}
