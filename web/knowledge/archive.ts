// The edge archive store as the knowledge modules see it: named JSON texts kept by the
// native side. The modules take it as a value so they can be tested without the page.

export interface ArchiveStore {
  /** The archive's text, empty when there is none; rejects when the read failed. */
  load(name: string): Promise<string>;
  /** Replaces the archive's text; rejects when the write was refused or failed. */
  save(name: string, data: string): Promise<void>;
}

/** The archive of the retrieval index. */
export const RAG_INDEX = "rag-index";
/** The archive of the recorded corrections. */
export const WORK_MEMORY = "work-memory";
/** The archive of the distilled training pairs. */
export const DISTILLED_DATASET = "distilled-dataset";
