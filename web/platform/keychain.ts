// Named secrets in the system keychain (the Secret Service on Linux). A keychain
// that cannot be reached rejects with its error text; nothing falls back to plain
// page storage.
import { invoke } from "./invoke";

/** The secret stored under `name`, or null when there is none. */
export async function getSecret(name: string): Promise<string | null> {
  return invoke<string | null>("plugin:keychain|get", { name });
}

/** Stores `value` under `name`, replacing any earlier value. */
export async function setSecret(name: string, value: string): Promise<void> {
  await invoke("plugin:keychain|set", { name, value });
}

/** Removes the secret stored under `name`; nothing happens when there is none. */
export async function deleteSecret(name: string): Promise<void> {
  await invoke("plugin:keychain|delete", { name });
}
