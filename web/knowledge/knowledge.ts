// On-device knowledge as the page uses it: the modules of this folder bound to the
// native archive store and file reads, the dialog plugin, pdf.js and the local model.
// One retrieval index and one work memory per run of the page.
import { getLocalEngine, hasWebGpu } from "../gateway/local-model";
import { callCommand } from "../platform/commands";
import { open } from "../platform/dialog";
import type { ArchiveStore } from "./archive";
import * as context from "./context";
import * as distill from "./distill";
import * as intake from "./intake";
import { loadPdfLib } from "./pdf";
import { RagIndex, type SearchHit } from "./rag-index";
import type { AttachmentDoc, WorkMemoryEntry } from "./types";
import { WorkMemory } from "./work-memory";

export { isCorrection, correctionEntry } from "./work-memory";
export { edgeNotice } from "./context";

/** The native edge archives. */
const edgeArchives: ArchiveStore = {
  load: (name) => callCommand("edge_load", { name }),
  save: async (name, data) => {
    await callCommand("edge_save", { name, data });
  },
};

const intakePorts: intake.IntakePorts = {
  openDialog: (options) => open(options),
  readFile: (path) => callCommand("bridge_read_file", { path }),
  readBinary: (path) => callCommand("bridge_read_binary", { path }),
  loadPdfLib,
};

const localModel: context.LocalModel = {
  hasWebGpu,
  getLocalEngine: () => getLocalEngine() as unknown as Promise<context.CompletionEngine>,
};

const ragIndex = new RagIndex(edgeArchives);
const workMemory = new WorkMemory(edgeArchives);

export function attachFiles(masker: intake.Masker | null): Promise<AttachmentDoc[]> {
  return intake.attachFiles(masker, intakePorts);
}

export function extractPdfText(path: string): Promise<string> {
  return intake.extractPdfText(path, intakePorts);
}

export const loadRagIndex = (): Promise<void> => ragIndex.load();
export const scheduleRagSave = (): void => ragIndex.scheduleSave();
export const removeDoc = (id: string): void => ragIndex.removeDoc(id);
export const indexDocument = (name: string, text: string): Promise<number> => ragIndex.indexDocument(name, text);
export const searchChunks = (query: string, k: number, docName?: string): Promise<SearchHit[]> =>
  ragIndex.searchChunks(query, k, docName);
export const isIndexed = (name: string): boolean => ragIndex.isIndexed(name);

export function expandQuery(question: string): Promise<string> {
  return context.expandQuery(question, localModel);
}

export function buildAttachmentContext(
  question: string,
  docs: readonly AttachmentDoc[],
  expand: boolean,
): Promise<context.AttachmentContext> {
  return context.buildAttachmentContext(question, docs, expand, ragIndex, localModel);
}

export const loadWorkMemory = (): Promise<WorkMemoryEntry[]> => workMemory.load();
export const saveWorkMemory = (): Promise<void> => workMemory.save();
export const pendingCorrections = (): Promise<WorkMemoryEntry[]> => workMemory.pending();
export const markDistilled = (stamps: readonly number[]): Promise<void> => workMemory.markDistilled(stamps);

/** Records a correction stamped now; its failures stay here. */
export function recordCorrection(entry: Omit<WorkMemoryEntry, "ts" | "distilled">): Promise<void> {
  return workMemory.record(entry);
}

export function loadDistilledDataset(): Promise<distill.DistilledPair[]> {
  return distill.loadDistilledDataset(edgeArchives);
}

export function distillCorrections(): Promise<number> {
  return distill.distillCorrections({ memory: workMemory, store: edgeArchives, model: localModel });
}

/** The distillation timer of the page: `localModelOn` reads the switch, `notify` shows the notice. */
export function scheduleDistillation(localModelOn: () => boolean, notify: (text: string) => void): void {
  distill.scheduleDistillation({ localModelOn, run: distillCorrections, notify });
}
