// The chat store: every conversation of the three surfaces, in memory and under "ts-chats".
import { pushChatsDebounced } from "../account/cloud";
import type { ChatMessage } from "../gateway/backend";

export type Surface = "doravel" | "quillan" | "workloft";
export const SURFACES: readonly Surface[] = ["doravel", "quillan", "workloft"];

export type { ChatMessage };

export interface Chat {
  id: string;
  surface: Surface;
  title: string;
  messages: ChatMessage[];
  ts: number;
}

export const CHATS_KEY = "ts-chats";
/** How many chats (with messages) local storage keeps. */
export const STORED_CHATS = 200;
/** The fixed model of both agent surfaces (the catalog's default entry). */
export const AGENT_MODEL = "tessary-silvant-vl7";

export const STORAGE_FULL_NOTICE =
  "⚠ Memoria locale piena: le chat non sono state salvate su questo dispositivo. Elimina qualche chat vecchia per liberare spazio.";

/** Every chat of every surface; new chats go first. */
export let allChats: Chat[] = [];
/** The surface on screen. */
export let currentSurface: Surface = "doravel";
/** The current chat of each surface; memory only, empty at start. */
export const currentChatIds = new Map<Surface, string>();
/** The sidebar's search text, trimmed and lower-cased; "" = no filter. */
export let chatFilter = "";

export function setAllChats(list: Chat[]): void {
  allChats = list;
}

export function setCurrentSurface(surface: Surface): void {
  currentSurface = surface;
}

export function setChatFilter(text: string): void {
  chatFilter = text.trim().toLowerCase();
}

/** The stored chats; an absent key, unreadable text or a non-list gives an empty list. */
export function loadChats(): Chat[] {
  let raw: string | null;
  try {
    raw = localStorage.getItem(CHATS_KEY);
  } catch {
    return [];
  }
  try {
    const value: unknown = JSON.parse(raw ?? "[]");
    return Array.isArray(value) ? (value as Chat[]) : [];
  } catch {
    return [];
  }
}

/**
 * Writes the first 200 chats that hold messages, and nothing else. Empty chats are
 * never listed or pushed, so storing them would only push real chats out of the
 * 200. A write the web view refuses (its quota) leaves the previous store and
 * answers false, so that the caller can tell the user (STORAGE_FULL_NOTICE); it
 * never throws.
 */
export function writeChats(list: Chat[]): boolean {
  const kept = list.filter((c) => c.messages.length > 0).slice(0, STORED_CHATS);
  try {
    localStorage.setItem(CHATS_KEY, JSON.stringify(kept));
  } catch {
    return false;
  }
  return true;
}

/**
 * Stores the chats as `writeChats` does, and the account's cloud copy follows
 * 2500 ms later (signed in). Answers whether the local write succeeded.
 */
export function saveChats(list: Chat[]): boolean {
  const saved = writeChats(list);
  pushChatsDebounced(() => allChats);
  return saved;
}

/** Creates an empty chat at the front of the list and makes it current on its surface. */
export function newChat(surface: Surface): Chat {
  const chat: Chat = { id: crypto.randomUUID(), surface, title: "", messages: [], ts: Date.now() };
  allChats.unshift(chat);
  currentChatIds.set(surface, chat.id);
  return chat;
}

/** The current chat of the current surface, created when there is none. */
export function currentChat(): Chat {
  const id = currentChatIds.get(currentSurface);
  const found = id === undefined ? undefined : allChats.find((c) => c.id === id);
  return found ?? newChat(currentSurface);
}

/** Removes a chat from the list; its surface loses it as current chat. */
export function removeChat(id: string): void {
  allChats = allChats.filter((c) => c.id !== id);
  for (const [surface, current] of currentChatIds) {
    if (current === id) currentChatIds.delete(surface);
  }
}

/** Whether a chat matches the sidebar filter (title or any message content). */
export function matchesFilter(chat: Chat, filter: string): boolean {
  if (filter === "") return true;
  if (chat.title.toLowerCase().includes(filter)) return true;
  return chat.messages.some((m) => m.content.toLowerCase().includes(filter));
}
