// The account's parts bound to this page: the chat store the sync merges into,
// the redraw after a merge, the key notice, and the dispatch runner's use of the
// composer and the send pipeline.
import { startDispatchRunner, type DispatchPage } from "../account/dispatch";
import { ensureApiKey, syncChats, type SyncPage } from "../account/sync";
import { els } from "./dom";
import { sendMessage } from "./send";
import { busyChats } from "./state";
import { allChats, newChat, writeChats, type Chat } from "./store";
import { renderChatList, switchSurface } from "./surfaces";
import { renderChat, showNotice } from "./view";

export const syncPage: SyncPage<Chat> = {
  chats: () => allChats,
  busy: (id) => busyChats.has(id),
  write: writeChats,
  redraw: () => {
    renderChatList();
    renderChat();
  },
};

/** Pull and merge the account's chats, not waited for. */
export function startSync(): void {
  void syncChats(syncPage).catch((error: unknown) => console.error("chat sync:", error));
}

/** After a sign-in: the sync and the backend key, neither waited for. */
export function afterSignIn(): void {
  startSync();
  void ensureApiKey(showNotice).catch((error: unknown) => console.error("backend key:", error));
}

export const dispatchPage: DispatchPage = {
  openTaskChat() {
    const chat = newChat("workloft");
    switchSurface("workloft");
    return chat;
  },
  async sendTask(text) {
    els.inputBox.value = text;
    await sendMessage(true);
  },
};

/** The dispatch runner, every 8000 ms for the life of the page. */
export function startDispatch(): void {
  startDispatchRunner(dispatchPage);
}
