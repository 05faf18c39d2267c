// Chat sync with the account's cloud copy, and the backend key made on the account.
// The pull merges by id and ts onto the page's own chat objects; it never removes a
// local chat and never overwrites a chat whose reply is still being produced: such
// a chat keeps its send's messages, and a newer remote copy is weighed again when
// that send ends (`settleChat`).
import { DEFAULT_BACKEND_URL, CLOUD_BASE } from "../settings";
import { loadBackendConfig, saveBackendConfig } from "../gateway/backend";
import { createApiKey, pullChats, pushChatsDebounced, type SyncedChat } from "./cloud";
import { accountEmail } from "./identity";

/** What the sync needs of the page's chat store. */
export interface SyncPage<C extends SyncedChat = SyncedChat> {
  /** The store's list at this moment; the merge appends to and sorts this very list. */
  chats(): C[];
  /** Whether a send is producing a reply in this chat. */
  busy(id: string): boolean;
  /** Stores the list as the store does, without pushing it. */
  write(list: C[]): void;
  /** Redraws the chat list and the current chat. */
  redraw(): void;
}

/** A missing, empty or unreadable ts counts as 0. */
export function tsOf(chat: { ts?: unknown }): number {
  const n = Number(chat.ts);
  return Number.isFinite(n) ? n : 0;
}

function isChat(value: unknown): value is SyncedChat {
  if (value === null || typeof value !== "object") return false;
  const record = value as { id?: unknown; messages?: unknown };
  return typeof record.id === "string" && Array.isArray(record.messages);
}

/** Newer remote copies of busy chats, kept until their send ends. */
const heldBack = new Map<string, SyncedChat>();

/**
 * Merges `remote` into `local` in place: a newer copy of a known chat is copied
 * onto the local object (fields it lacks stay), a new chat is appended; a busy
 * chat is held back. When anything changed the list is sorted by ts, newest
 * first (stable). Returns whether it changed.
 */
export function mergeRemoteChats(local: SyncedChat[], remote: readonly unknown[], busy: (id: string) => boolean): boolean {
  const byId = new Map(local.map((c) => [c.id, c]));
  let changed = false;
  for (const candidate of remote) {
    if (!isChat(candidate)) continue;
    const mine = byId.get(candidate.id);
    if (mine === undefined) {
      local.push(candidate);
      byId.set(candidate.id, candidate);
      changed = true;
    } else if (tsOf(candidate) > tsOf(mine)) {
      if (busy(mine.id)) heldBack.set(mine.id, candidate);
      else {
        Object.assign(mine, candidate);
        changed = true;
      }
    }
  }
  if (changed) local.sort((a, b) => tsOf(b) - tsOf(a));
  return changed;
}

/**
 * Called when a send in `chat` has ended: a newer remote copy held back during
 * the send is copied onto it now if it is still newer. Returns whether it was.
 */
export function settleChat(chat: SyncedChat): boolean {
  const held = heldBack.get(chat.id);
  if (held === undefined) return false;
  heldBack.delete(chat.id);
  if (tsOf(held) <= tsOf(chat)) return false;
  Object.assign(chat, held);
  return true;
}

/** Pull, merge, store, redraw and push; a failed pull changes and pushes nothing. */
export async function syncChats<C extends SyncedChat>(page: SyncPage<C>): Promise<void> {
  const remote = await pullChats();
  if (remote === null) return;
  const list = page.chats();
  if (mergeRemoteChats(list, remote, (id) => page.busy(id))) {
    page.write(list);
    page.redraw();
  }
  pushChatsDebounced(() => page.chats());
}

/** The key notice names the site the key was made on. */
export function keyNotice(): string {
  return `Chiave API creata automaticamente sul tuo account ${new URL(CLOUD_BASE).host}.`;
}

/**
 * True when a backend key is stored at the end: one already there, or one made
 * on the signed-in account now (stored with the default backend URL and
 * announced with `notice`).
 */
export async function ensureApiKey(notice: (text: string) => void): Promise<boolean> {
  if ((await loadBackendConfig()).key !== "") return true;
  if (accountEmail() === null) return false;
  const key = await createApiKey();
  if (key === null) return false;
  await saveBackendConfig({ url: DEFAULT_BACKEND_URL, key });
  notice(keyNotice());
  return true;
}
