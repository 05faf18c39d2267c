// The Doravel chat service client: backend settings, warm-up and streamed replies.
import { deleteSecret, getSecret, setSecret } from "../platform/keychain";
import { DEFAULT_BACKEND_URL } from "../settings";
import { readChatStream } from "./chat-stream";

export interface BackendConfig {
  /** Base URL of the chat service: scheme and host with an optional path. */
  url: string;
  /** The user's API key, sent as a bearer token; "" means none. */
  key: string;
}

export interface ChatMessage {
  role: "user" | "assistant" | "system";
  content: string;
}

/** Local-storage key of the record; the key itself is kept in the system keychain. */
export const CONFIG_KEY = "workloft-config";
/** Name of the keychain entry that holds the backend key. */
export const BACKEND_KEY_SECRET = "workloft-config.key";

const COMPLETIONS_PATH = "/api/chat/completions";

function defaults(): BackendConfig {
  return { url: DEFAULT_BACKEND_URL, key: "" };
}

function storedRecord(): Record<string, unknown> | null {
  const text = localStorage.getItem(CONFIG_KEY);
  if (text === null) return null;
  try {
    const value: unknown = JSON.parse(text);
    return value !== null && typeof value === "object" && !Array.isArray(value)
      ? (value as Record<string, unknown>)
      : null;
  } catch {
    return null;
  }
}

/**
 * The current settings, read anew on every call: the defaults overlaid field by
 * field with the stored record, whose key comes from the keychain. A key left in the
 * stored record itself (a record written by other means) is used only when the
 * keychain holds none. A keychain that cannot be reached rejects with its own text.
 */
export async function loadBackendConfig(): Promise<BackendConfig> {
  const config = defaults();
  const record = storedRecord();
  if (record) {
    if (typeof record.url === "string") config.url = record.url;
    if (typeof record.key === "string") config.key = record.key;
  }
  const secret = await getSecret(BACKEND_KEY_SECRET);
  if (secret !== null) config.key = secret;
  return config;
}

/**
 * Replaces the stored settings: the key goes to the keychain (an empty key removes
 * the entry) and the rest of the record, without the key, to local storage.
 */
export async function saveBackendConfig(config: BackendConfig): Promise<void> {
  if (config.key === "") await deleteSecret(BACKEND_KEY_SECRET);
  else await setSecret(BACKEND_KEY_SECRET, config.key);
  localStorage.setItem(CONFIG_KEY, JSON.stringify({ url: config.url }));
}

/** The completions endpoint of a base URL: one trailing "/" (only one) is dropped. */
export function completionsEndpoint(url: string): string {
  return (url.endsWith("/") ? url.slice(0, -1) : url) + COMPLETIONS_PATH;
}

function requestInit(key: string, body: unknown): RequestInit {
  return {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${key}` },
    body: JSON.stringify(body),
  };
}

/**
 * Wakes a model up with a one-token request, without waiting for it. Nothing is sent
 * without a key, and no failure is ever reported.
 */
export function warmUpModel(model: string): void {
  void (async () => {
    const { url, key } = await loadBackendConfig();
    if (key === "") return;
    await fetch(
      completionsEndpoint(url),
      requestInit(key, { model, messages: [{ role: "user", content: "ping" }], max_tokens: 1, stream: false }),
    );
  })().catch(() => {});
}

/**
 * Streams the reply: `onPiece` gets its content pieces in the order received, and
 * the promise resolves when the reply has ended. A refusal (a status outside
 * 2xx, or no body) fails with "Doravel {status}: {body text}"; network and read
 * errors of the web view pass through unchanged.
 */
export async function streamChat(
  model: string,
  messages: readonly { role: string; content: string }[],
  onPiece: (piece: string) => void,
): Promise<void> {
  const { url, key } = await loadBackendConfig();
  const response = await fetch(completionsEndpoint(url), requestInit(key, { model, messages, stream: true }));
  if (response.status < 200 || response.status > 299 || !response.body) {
    const text = await response.text().catch(() => "");
    throw new Error(`Doravel ${response.status}: ${text}`);
  }
  await readChatStream(response.body, onPiece);
}
