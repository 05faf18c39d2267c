// State of the send pipeline shared with the message view.
import { PiiMasker } from "../gateway/masker";
import type { AttachmentDoc } from "../platform/commands";

export type { AttachmentDoc };

/** Ids of the chats with a send in progress. */
export const busyChats = new Set<string>();
/** Files picked and not yet sent (the attachment intake's records); memory only. */
export const pendingAttachments: AttachmentDoc[] = [];
/** The one masker of this run of the app; its map lives in memory only. */
export const appMasker = new PiiMasker();

let answered = false;
/** False until the first reply of this run has completed; never goes back. */
export function answeredOnce(): boolean {
  return answered;
}
export function markAnswered(): void {
  answered = true;
}
