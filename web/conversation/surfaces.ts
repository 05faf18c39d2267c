// The sidebar's chat list, the surface switch, the status line and the model of a send.
import { deleteChatsRemote } from "../account/cloud";
import { els, isLocalModel, localModelOn, qs } from "./dom";
import {
  AGENT_MODEL,
  allChats,
  chatFilter,
  currentChatIds,
  currentSurface,
  matchesFilter,
  newChat,
  removeChat,
  saveChats,
  setCurrentSurface,
  STORAGE_FULL_NOTICE,
  type Chat,
  type Surface,
} from "./store";
import { renderChat, showNotice } from "./view";

const SIDE_LABEL: Record<Surface, string> = {
  doravel: "Chat",
  quillan: "Sessioni Quillan",
  workloft: "Sessioni Workloft",
};

/** The model a send uses: the picker's value on "doravel", the agent model elsewhere. */
export function activeModel(): string {
  return currentSurface === "doravel" ? els.modelPicker.value : AGENT_MODEL;
}

export function updateEngineStatus(): void {
  let text: string;
  if (currentSurface === "quillan") text = "Quillan · SILVANT vL-7 · infrastruttura sovrana";
  else if (currentSurface === "workloft") text = "Workloft · SILVANT vL-7 · strumenti locali con conferma";
  else if (localModelOn() && isLocalModel(els.modelPicker.value)) text = "MOTE v-k · locale (i dati non escono)";
  else text = "KORREL-GRID · infrastruttura sovrana";
  els.engineStatus.textContent = text;
}

function deleteChat(chat: Chat): void {
  removeChat(chat.id);
  deleteChatsRemote([chat.id]);
  const saved = saveChats(allChats);
  renderChat();
  renderChatList();
  // After the redraw, which would wipe it.
  if (!saved) showNotice(STORAGE_FULL_NOTICE);
}

/** Redraws the sidebar list: chats of the surface that hold messages and match the search. */
export function renderChatList(): void {
  els.chatListView.replaceChildren();
  const currentId = currentChatIds.get(currentSurface);
  for (const chat of allChats) {
    if (chat.surface !== currentSurface || chat.messages.length === 0 || !matchesFilter(chat, chatFilter)) continue;
    const row = document.createElement("div");
    row.className = chat.id === currentId ? "chat-row on" : "chat-row";
    const title = document.createElement("span");
    title.className = "chat-title";
    title.textContent = chat.title || "Nuova chat";
    title.addEventListener("click", () => {
      currentChatIds.set(currentSurface, chat.id);
      renderChat();
      renderChatList();
    });
    const del = document.createElement("button");
    del.className = "chat-del";
    del.type = "button";
    del.title = "Elimina chat";
    del.textContent = "×";
    del.addEventListener("click", (e) => {
      e.stopPropagation();
      deleteChat(chat);
    });
    row.append(title, del);
    els.chatListView.append(row);
  }
}

export function switchSurface(surface: Surface): void {
  setCurrentSurface(surface);
  for (const b of document.querySelectorAll<HTMLElement>("#surfaces [data-surface]")) {
    b.classList.toggle("on", b.dataset.surface === surface);
  }
  els.modelChip.style.display = surface === "doravel" ? "" : "none";
  const label = qs("#side-label");
  if (label) label.textContent = SIDE_LABEL[surface];
  updateEngineStatus();
  renderChat();
  renderChatList();
}

/** A new empty chat on the current surface, drawn, with the composer focused. */
export function startNewChat(): void {
  newChat(currentSurface);
  renderChat();
  renderChatList();
  els.inputBox.focus();
}

/** Surface buttons and "+ Nuova chat". */
export function installSurfaceHandlers(): void {
  for (const b of document.querySelectorAll<HTMLElement>("#surfaces [data-surface]")) {
    b.addEventListener("click", () => switchSurface(b.dataset.surface as Surface));
  }
  qs("#new-chat")?.addEventListener("click", startNewChat);
}
