// Native dialogs: message boxes, yes/no questions, file choosers.
import { invoke } from "./invoke";

export type MessageKind = "info" | "warning" | "error";
export interface MessageOptions {
  title?: string;
  kind?: MessageKind;
}
export interface OpenOptions {
  multiple?: boolean;
  title?: string;
  directory?: boolean;
}
export interface SaveOptions {
  title?: string;
  defaultPath?: string;
}

/** A native box with Yes and No; true when the user answers Yes. */
export async function ask(message: string, options: MessageOptions = {}): Promise<boolean> {
  return invoke<boolean>("plugin:dialog|message", { message, ...options, buttons: "yes-no" });
}

/** A native box with OK and Cancel; true when the user answers OK. */
export async function confirm(message: string, options: MessageOptions = {}): Promise<boolean> {
  return invoke<boolean>("plugin:dialog|message", { message, ...options, buttons: "ok-cancel" });
}

/** A native box with one OK button. */
export async function message(text: string, options: MessageOptions = {}): Promise<void> {
  await invoke<boolean>("plugin:dialog|message", { message: text, ...options, buttons: "ok" });
}

/** The file chooser: the chosen path, the paths when `multiple`, or null when cancelled. */
export async function open(options: OpenOptions = {}): Promise<string | string[] | null> {
  return invoke<string | string[] | null>("plugin:dialog|open", { ...options });
}

/** The save chooser: the chosen path, or null when cancelled. */
export async function save(options: SaveOptions = {}): Promise<string | null> {
  return invoke<string | null>("plugin:dialog|save", { ...options });
}
