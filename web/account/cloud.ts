// Calls to the maker's cloud service under CLOUD_BASE: chats, backend keys and
// phone dispatch. Each is a JSON POST carrying the identity token as `credential`;
// without a token nothing is sent. Every failure (no token, a status outside
// 2xx, a body that is not JSON, the network) yields null; nothing is retried.
import { CLOUD_BASE } from "../settings";
import { env } from "./env";
import { accountEmail, getIdToken } from "./identity";

export type CloudReply = Record<string, unknown>;

/** A chat as the cloud keeps it: the page's record, whole. */
export interface SyncedChat {
  id: string;
  ts?: number | string;
  messages: unknown[];
}

export interface DispatchTask {
  id: string;
  task: string;
}

export interface DispatchProgress {
  status: string;
  output: string;
}

export const PUSH_DELAY_MS = 2500;
export const KEY_NAME = "App Tessary (automatica)";

async function cloudCall(path: string, action: string, fields: Record<string, unknown>): Promise<CloudReply | null> {
  const credential = await getIdToken();
  if (credential === null) return null;
  try {
    const response = await env.fetch(`${CLOUD_BASE}${path}`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ credential, action, ...fields }),
    });
    if (!response.ok) return null;
    const reply: unknown = await response.json();
    return reply !== null && typeof reply === "object" ? (reply as CloudReply) : null;
  } catch {
    return null;
  }
}

export const chatsCall = (action: string, fields: Record<string, unknown> = {}) => cloudCall("/api/chats", action, fields);
export const dispatchCall = (action: string, fields: Record<string, unknown> = {}) =>
  cloudCall("/api/dispatch", action, fields);

/** The account's chats, or null (signed out, no token, refused, unreachable, no list). */
export async function pullChats(): Promise<SyncedChat[] | null> {
  const reply = await chatsCall("pull");
  const chats = reply?.chats;
  return Array.isArray(chats) ? (chats as SyncedChat[]) : null;
}

let pushTimer: ReturnType<typeof setTimeout> | null = null;

/**
 * Signed in: replaces any pending push with one 2500 ms from now, which sends the
 * chats with messages that `getChats` returns then. Signed out: does nothing (a
 * push already pending still fires and finds no token).
 */
export function pushChatsDebounced(getChats: () => readonly SyncedChat[]): void {
  if (accountEmail() === null) return;
  if (pushTimer !== null) clearTimeout(pushTimer);
  pushTimer = setTimeout(() => {
    pushTimer = null;
    const chats = getChats().filter((c) => Array.isArray(c.messages) && c.messages.length > 0);
    void chatsCall("push", { chats });
  }, PUSH_DELAY_MS);
}

/** Deletes chats in the cloud, not waited for; nothing when signed out or `ids` is empty. */
export function deleteChatsRemote(ids: readonly string[]): void {
  if (accountEmail() === null || ids.length === 0) return;
  void chatsCall("delete", { ids });
}

/** A new backend key on the account, or null. */
export async function createApiKey(): Promise<string | null> {
  if (accountEmail() === null) return null;
  const reply = await cloudCall("/api/keys", "create", { name: KEY_NAME });
  const key = reply?.key;
  return typeof key === "string" && key !== "" ? key : null;
}

/** Queues a task for the Mac; its id, or null. */
export async function dispatchSend(task: string): Promise<string | null> {
  const id = (await dispatchCall("send", { task }))?.id;
  return typeof id === "string" && id !== "" ? id : null;
}

/** The account's next task, or null when none waits or the call failed. */
export async function dispatchNext(): Promise<DispatchTask | null> {
  const reply = await dispatchCall("next");
  if (reply === null || reply.none) return null;
  if (typeof reply.id !== "string" || reply.id === "") return null;
  return { id: reply.id, task: typeof reply.task === "string" ? reply.task : "" };
}

/** Reports a task's end; a failure goes unnoticed. */
export async function dispatchUpdate(id: string, output: string, status: "done" | "error"): Promise<void> {
  await dispatchCall("update", { id, output, status });
}

/** A task's state as the phone sees it, or null. */
export async function dispatchStatus(id: string): Promise<DispatchProgress | null> {
  const reply = await dispatchCall("status", { id });
  if (reply === null) return null;
  return { status: String(reply.status ?? ""), output: typeof reply.output === "string" ? reply.output : "" };
}
