// The send pipeline: from the composer to a stored reply, and the composer's controls.
import { runAgentLoop } from "../agent/loop";
import type { LoopPorts } from "../agent/types";
import { loadBackendConfig } from "../gateway/backend";
import { hasWebGpu, LOCAL_IDENTITY_PROMPT, streamLocalChat } from "../gateway/local-model";
import { failureText } from "../platform/failure";
import { MAKER_DOMAIN } from "../settings";
import { els, isLocalModel, localModelOn, openModal, privacyOn, qs } from "./dom";
import { appMasker, busyChats, markAnswered } from "./state";
import { streamWithRetry } from "./stream";

export { streamWithRetry };
import {
  allChats,
  currentChat,
  currentChatIds,
  currentSurface,
  saveChats,
  STORAGE_FULL_NOTICE,
  type Chat,
  type ChatMessage,
} from "./store";
import { activeModel, renderChatList } from "./surfaces";
import { liveBubbles, renderChat, showNotice, updateLive, updateLiveReply } from "./view";

export const BUSY_NOTICE = "Sto ancora rispondendo in questa chat: aspetta la fine o apri una nuova chat.";
export const DISPATCH_NOTICE = "🚀 Dispatch dal telefono: eseguo sul Mac.";
export const NO_KEY_SIGNED_IN =
  "⚠ Non riesco a creare la chiave API sul tuo account: riprova tra poco o inseriscila da ⚙ Impostazioni.";
export const NO_KEY_SIGNED_OUT =
  "Per iniziare serve un attimo: accedi al tuo account da ⚙ Impostazioni → Account (alla chiave API penso io), " +
  `oppure incolla una chiave dalla console ${MAKER_DOMAIN}.`;
/** Characters of the first typed text that become a new chat's title. */
export const TITLE_LENGTH = 42;

export function privacyNotice(added: number): string {
  return `Privacy Gate: ${added} dati sensibili anonimizzati localmente da MOTE v-k.`;
}

/** What a reply shows: the Privacy Gate's placeholders put back while the gate is on. */
function shown(text: string): string {
  return privacyOn() ? appMasker.unmask(text) : text;
}

/** Whether the send may reach the model: the local model needs no key. */
async function keyAvailable(model: string): Promise<boolean> {
  if (localModelOn() && isLocalModel(model)) return true;
  // The account's automatic key (and the phone's own sender) join this test once sign-in exists.
  const { key } = await loadBackendConfig();
  return key !== "";
}

/** The chat surface's stage: the local model in the page, or the chat service with retries. */
export async function runChatTurn(chat: Chat, placeholder: ChatMessage, model: string, history: ChatMessage[]) {
  const local = localModelOn() && isLocalModel(model) && hasWebGpu();
  if (local) {
    const request: ChatMessage[] = [{ role: "system", content: LOCAL_IDENTITY_PROMPT }, ...history];
    const progress = (line: string) => updateLive(chat.id, `⋯ ${line}`);
    for await (const piece of streamLocalChat(request, progress)) {
      placeholder.content += piece;
      updateLiveReply(chat.id, placeholder.content, shown);
    }
    return;
  }
  placeholder.content = await streamWithRetry(chat.id, model, history, (text) => {
    placeholder.content = text;
    updateLiveReply(chat.id, text, shown);
  });
}

/** What an agent run draws with: the view of this page and the stream with retries. */
const agentPorts: LoopPorts = {
  stream: streamWithRetry,
  show: updateLive,
  redraw: renderChat,
  isShown: (chat) => currentChatIds.get(currentSurface) === chat.id,
};

/** In an agent run the reply being written is the last assistant message the loop pushed. */
function replyBeingWritten(chat: Chat, placeholder: ChatMessage): ChatMessage {
  const last = chat.messages[chat.messages.length - 1];
  return last && last.role === "assistant" ? last : placeholder;
}

/**
 * Sends the composer's text in the current chat and waits until the reply is stored.
 * Failures of the model end up in the chat as a "⚠ " reply; nothing is thrown except
 * by the attachment step, before anything was appended.
 */
export async function sendMessage(autoApprove = false): Promise<void> {
  const text = els.inputBox.value.trim();
  if (text === "") return;
  const chat = currentChat();
  if (busyChats.has(chat.id)) {
    // The typed text stays in the composer, so a second message is not lost.
    showNotice(BUSY_NOTICE);
    return;
  }
  els.inputBox.value = "";
  // Correction capture (work memory) and the attachment context go here once on-device
  // knowledge exists.
  const messageText = text;

  const gate = privacyOn();
  const before = appMasker.count;
  const stored = gate ? appMasker.mask(messageText) : messageText;
  const added = appMasker.count - before;
  chat.messages.push({ role: "user", content: stored });
  if (chat.title === "") chat.title = text.slice(0, TITLE_LENGTH);

  const model = activeModel();
  const history = chat.messages.slice();
  const placeholder: ChatMessage = { role: "assistant", content: "" };
  chat.messages.push(placeholder);
  busyChats.add(chat.id);
  renderChat();
  renderChatList();

  try {
    if (autoApprove) showNotice(DISPATCH_NOTICE);
    if (gate && added > 0) showNotice(privacyNotice(added));
    try {
      if (!(await keyAvailable(model))) {
        // Signed out there is no account to create a key on (NO_KEY_SIGNED_IN is the
        // signed-in text once sign-in exists), so the text points to both roads.
        placeholder.content = NO_KEY_SIGNED_OUT;
        updateLive(chat.id, placeholder.content);
        const settings = qs<HTMLDialogElement>("#settings");
        if (settings) openModal(settings);
        return;
      }
      if (chat.surface === "doravel") await runChatTurn(chat, placeholder, model, history);
      else await runAgentLoop(chat, placeholder, model, agentPorts, autoApprove);
      markAnswered();
      chat.ts = Date.now();
    } catch (err) {
      const reply = replyBeingWritten(chat, placeholder);
      reply.content = `⚠ ${failureText(err)}`;
      updateLive(chat.id, reply.content);
    }
  } finally {
    busyChats.delete(chat.id);
    liveBubbles.delete(chat.id);
    const saved = saveChats(allChats);
    renderChatList();
    if (currentChatIds.get(currentSurface) === chat.id) renderChat();
    // After the redraw, which would wipe it.
    if (!saved) showNotice(STORAGE_FULL_NOTICE);
  }
}

/** The send button and Enter (Shift+Enter keeps its line break). */
export function installComposer(): void {
  qs("#send-btn")?.addEventListener("click", () => void sendMessage(false));
  els.inputBox.addEventListener("keydown", (e) => {
    if (e.key !== "Enter" || e.shiftKey || e.isComposing) return;
    e.preventDefault();
    void sendMessage(false);
  });
  // The attach button is wired by the attachment intake once it exists.
}
