// The composer's attach button: picks files through attachment intake, keeps them as
// pending attachments for the next send, shows one chip per file and a notice. A pick
// that fails or is cancelled adds nothing and shows nothing.
import type { Masker } from "./intake";
import type { AttachmentDoc } from "./types";

/** A chip's text: the name and the size in KB, halves upward. */
export function chipText(doc: AttachmentDoc): string {
  return `${doc.name} (${Math.round(doc.size / 1024)} KB)`;
}

/** The notice after a pick of `count` files. */
export function attachNotice(count: number, masked: boolean): string {
  return `${count} file nel Bridge${masked ? ", anonimizzati dal Privacy Gate" : ""}.`;
}

export interface AttachButtonPorts {
  button: HTMLElement;
  chips: HTMLElement;
  pending: AttachmentDoc[];
  /** Whether the Privacy Gate is ticked; picked files are then masked with `masker`. */
  privacyOn(): boolean;
  masker: Masker;
  attachFiles(masker: Masker | null): Promise<AttachmentDoc[]>;
  showNotice(text: string): void;
}

export function installAttachButton(ports: AttachButtonPorts): void {
  ports.button.addEventListener("click", () => void pick(ports));
}

async function pick(ports: AttachButtonPorts): Promise<void> {
  const masked = ports.privacyOn();
  let docs: AttachmentDoc[];
  try {
    docs = await ports.attachFiles(masked ? ports.masker : null);
  } catch (error) {
    console.warn("attachment pick failed:", error);
    return;
  }
  for (const doc of docs) {
    ports.pending.push(doc);
    const chip = document.createElement("span");
    chip.className = "chip";
    chip.textContent = chipText(doc);
    ports.chips.append(chip);
  }
  if (docs.length > 0) ports.showNotice(attachNotice(docs.length, masked));
}

/**
 * Takes the sent documents out of the pending list and their chips out of the
 * composer; files picked while the send was being prepared stay pending.
 */
export function dropSent(sent: readonly AttachmentDoc[], pending: AttachmentDoc[], chips: HTMLElement): void {
  for (const doc of sent) {
    const at = pending.indexOf(doc);
    if (at < 0) continue;
    pending.splice(at, 1);
    chips.children[at]?.remove();
  }
}
