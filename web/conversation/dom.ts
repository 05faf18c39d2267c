// Element references of the main window's page, taken once at start.

/** The first element that matches `selector`, or null. */
export function qs<T extends Element = HTMLElement>(selector: string): T | null {
  return document.querySelector<T>(selector);
}

export interface PageElements {
  chatView: HTMLElement;
  inputBox: HTMLTextAreaElement;
  modelPicker: HTMLSelectElement;
  privacyToggle: HTMLInputElement;
  localModelToggle: HTMLInputElement;
  engineStatus: HTMLElement;
  attachmentChips: HTMLElement;
  chatListView: HTMLElement;
  modelChip: HTMLButtonElement;
  modelSheet: HTMLDialogElement;
  modelList: HTMLElement;
}

/** Filled by `takeElementRefs`; every controller reads the page through it. */
export const els = {} as PageElements;

function required<T extends Element>(selector: string): T {
  const el = qs<T>(selector);
  if (!el) throw new Error(`elemento mancante nella pagina: ${selector}`);
  return el;
}

/** REQUIRES: the page's markup is in the document. */
export function takeElementRefs(): void {
  els.chatView = required("#chat");
  els.inputBox = required("#input");
  els.modelPicker = required("#model-picker");
  els.privacyToggle = required("#privacy-gate");
  els.localModelToggle = required("#mote-local");
  els.engineStatus = required("#engine-status");
  els.attachmentChips = required("#attachments");
  els.chatListView = required("#chat-list");
  els.modelChip = required("#model-chip");
  els.modelSheet = required("#model-sheet");
  els.modelList = required("#model-list");
}

/** Whether the Privacy Gate switch is ticked right now. */
export function privacyOn(): boolean {
  return els.privacyToggle.checked;
}

/** Whether the local-model switch is ticked right now. */
export function localModelOn(): boolean {
  return els.localModelToggle.checked;
}

/** Whether a model value names the small local model. */
export function isLocalModel(model: string): boolean {
  return model.toLowerCase().includes("mote");
}

/** Opens a dialog as a modal one; a dialog that is already open stays as it is. */
export function openModal(dialog: HTMLDialogElement): void {
  if (!dialog.open) dialog.showModal();
}
