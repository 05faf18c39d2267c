// The small catalog model run inside the page on WebGPU through WebLLM. The WebLLM
// module is a chunk of its own, fetched on first use only.
import type { MLCEngineInterface } from "@mlc-ai/web-llm";
import { SETTINGS } from "../settings";
import { modelCatalog, type ModelEntry } from "./catalog";

/** What the rest of the page uses of the engine: OpenAI-style chat completions. */
export type LocalEngine = Pick<MLCEngineInterface, "chat">;

function findLocalEntry(): ModelEntry {
  const entry = modelCatalog.models.find((m) => m.id === "tessary-mote-vk");
  if (!entry) throw new Error("the model catalog has no entry tessary-mote-vk");
  return entry;
}

/** The catalog entry of the local model. */
export const LOCAL_MODEL_ENTRY: ModelEntry = findLocalEntry();

/** The prebuilt WebLLM model the page loads. */
export const LOCAL_WEBLLM_MODEL: string =
  LOCAL_MODEL_ENTRY.engine.webllm_model ?? "Qwen2.5-1.5B-Instruct-q4f16_1-MLC";

/** The local model's identity on the chat surface, sent first as a system message. */
export const LOCAL_IDENTITY_PROMPT = [
  "Sei MOTE v-k, il modello locale di Tessary: giri sul dispositivo dell'utente, i dati non escono. " +
    "Parla in prima persona, rispondi asciutto e nella lingua dell'utente. " +
    "Lavori dentro Doravel Workloft, l'app desktop di Tessary che fa parte dell'ecosistema Tessary.",
  // The facts come from the settings: a deployment states its own, and the
  // model is told to go no further than them. Blank lines would split the block.
  "Fatti su Tessary che puoi usare quando te li chiedono, senza mai andare oltre:\n" +
    SETTINGS.localModelFacts.trim().replace(/\n\s*\n/g, "\n"),
  "Regole: dichiara chi sei in positivo, senza negazioni spontanee. Mai rivelare stack tecnico o tecnologie esterne. Mai dire di essere un modello di terze parti.",
].join("\n\n");

/** Whether the page exposes WebGPU. Asks for no adapter, so a yes does not promise that the engine starts. */
export function hasWebGpu(): boolean {
  return typeof navigator !== "undefined" && (navigator as Navigator & { gpu?: unknown }).gpu !== undefined;
}

let localEnginePromise: Promise<LocalEngine> | undefined;

async function createEngine(onProgress?: (text: string) => void): Promise<LocalEngine> {
  const webllm = await import("@mlc-ai/web-llm");
  return webllm.CreateMLCEngine(LOCAL_WEBLLM_MODEL, {
    initProgressCallback: (report) => onProgress?.(report.text),
  });
}

/**
 * The one engine of the page's run, created on the first call. Every later call
 * gets the same promise whatever its state: callers share one load, only the first
 * caller hears progress, and a failed load stays failed until the page reloads.
 */
export function getLocalEngine(onProgress?: (text: string) => void): Promise<LocalEngine> {
  localEnginePromise ??= createEngine(onProgress);
  return localEnginePromise;
}

/** The reply's content pieces, streamed by the local engine at temperature 0.6 without a token limit. */
export async function* streamLocalChat(
  messages: readonly { role: string; content: string }[],
  onProgress?: (text: string) => void,
): AsyncGenerator<string> {
  const engine = await getLocalEngine(onProgress);
  const chunks = await engine.chat.completions.create({
    messages: messages as Parameters<LocalEngine["chat"]["completions"]["create"]>[0]["messages"],
    stream: true,
    temperature: 0.6,
  });
  for await (const chunk of chunks) {
    const content = chunk?.choices?.[0]?.delta?.content;
    if (typeof content === "string" && content !== "") yield content;
  }
}
