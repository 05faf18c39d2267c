// Records that on-device knowledge shares with the send pipeline.

/** A picked file: the native text read's reply, or a record built from a PDF's text. */
export type { AttachmentDoc } from "../platform/commands";

/** One recorded correction of an answer. */
export interface WorkMemoryEntry {
  prompt: string;
  wrong: string;
  correction: string;
  model: string;
  ts: number;
  distilled?: boolean;
}
