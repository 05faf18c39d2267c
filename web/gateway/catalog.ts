// The maker's model catalog: a static document compiled into the page's script.
// Nothing fetches, edits or stores it at run time.
import catalogDocument from "./catalog.json";

export interface ModelCapabilities {
  web_search: boolean;
  code_interpreter: boolean;
  image_generation: boolean;
  citations: boolean;
  vision: boolean;
}

/** Deployment data of a model; the page reads only `db_id` and `webllm_model`. */
export interface ModelEngine {
  backend: string;
  endpoint_file?: string;
  hf_model?: string;
  disk_gb?: number;
  gpus?: string[];
  ollama_base?: string;
  ollama_name?: string;
  db_id?: string;
  webllm_model?: string;
}

export interface ModelEntry {
  id: string;
  name: string;
  version: string;
  version_math: string;
  tier: string;
  target_benchmark: string;
  focus: string;
  engine: ModelEngine;
  params_tag: string;
  group: string | null;
  default: boolean;
  active: boolean;
  capabilities: ModelCapabilities;
}

export interface ModelCatalog {
  models: readonly ModelEntry[];
}

/** The five models in the picker's order; exactly one is the default. */
export const modelCatalog: Readonly<ModelCatalog> = catalogDocument as ModelCatalog;

/** What a request names as its model: the chat service's database id when the entry has one, else its id. */
export function modelValue(entry: ModelEntry): string {
  return entry.engine.db_id ?? entry.id;
}

/** The picker's text for an entry, e.g. "SILVANT vL-7 · vL-7". */
export function modelOptionText(entry: ModelEntry): string {
  return `${entry.name} · ${entry.version}`;
}
