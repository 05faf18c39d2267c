// The send pipeline: from the composer to a stored reply, and the composer's controls.
import { accountEmail } from "../account/identity";
import { IS_MOBILE, sendToMac } from "../account/dispatch";
import { ensureApiKey, settleChat } from "../account/sync";
import { runAgentLoop } from "../agent/loop";
import type { LoopPorts } from "../agent/types";
import { loadBackendConfig } from "../gateway/backend";
import { hasWebGpu, LOCAL_IDENTITY_PROMPT, streamLocalChat } from "../gateway/local-model";
import { failureText } from "../platform/failure";
import { MAKER_DOMAIN } from "../settings";
import { els, isLocalModel, localModelOn, openModal, privacyOn, qs } from "./dom";
import { installAttachButton, dropSent } from "../knowledge/attach-button";
import type { AttachmentContext } from "../knowledge/context";
import {
  attachFiles,
  buildAttachmentContext,
  correctionEntry,
  edgeNotice,
  recordCorrection,
} from "../knowledge/knowledge";
import { appMasker, busyChats, markAnswered, pendingAttachments } from "./state";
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

/**
 * Whether the send may go on: the local model and the phone's sender need no key;
 * otherwise a stored key, or one made on the signed-in account now.
 */
async function keyAvailable(chat: Chat, model: string): Promise<boolean> {
  if (localModelOn() && isLocalModel(model)) return true;
  if (chat.surface === "workloft" && IS_MOBILE) return true;
  const { key } = await loadBackendConfig();
  return key !== "" || (await ensureApiKey(showNotice));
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

/** Whether the agent loop is being handed the text of a piece just streamed. */
let handingOnPiece = false;

/**
 * What an agent run draws with: the view of this page and the stream with retries. The
 * text the loop shows while a piece is handed on is the streamed text, which grows by
 * appending: it is drawn the way a chat reply is, without being read for every piece
 * (reading a text built by appending copies it whole). Any other text is shown as
 * `updateLive` shows it.
 */
const agentPorts: LoopPorts = {
  stream: (chatId, model, messages, onText) =>
    streamWithRetry(chatId, model, messages, (text) => {
      handingOnPiece = true;
      try {
        onText(text);
      } finally {
        handingOnPiece = false;
      }
    }),
  show: (chatId, text) => (handingOnPiece ? updateLiveReply(chatId, text) : updateLive(chatId, text)),
  redraw: renderChat,
  isShown: (chat) => currentChatIds.get(currentSurface) === chat.id,
};

/**
 * The context of the pending attachments for `text`, or null without attachments.
 * The documents sent leave the pending list and their chips go; when building the
 * context fails, the typed text goes back into the composer and the error is passed on.
 */
async function attachmentStep(text: string): Promise<AttachmentContext | null> {
  if (pendingAttachments.length === 0) return null;
  const sending = pendingAttachments.slice();
  try {
    const result = await buildAttachmentContext(text, sending, localModelOn());
    dropSent(sending, pendingAttachments, els.attachmentChips);
    return result;
  } catch (err) {
    const typed = els.inputBox.value;
    els.inputBox.value = typed === "" ? text : `${text}\n${typed}`;
    throw err;
  }
}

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
  // A correction of the previous answer is taken from the chat now and recorded once the
  // attachment step has passed, so a send that fails there and is sent again records it once.
  const correction = correctionEntry(chat.messages, text, activeModel());
  const attached = await attachmentStep(text);
  if (correction) void recordCorrection(correction);
  const messageText = attached ? `${text}\n\n${attached.context}` : text;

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
    if (attached && attached.stats.localChars > 0) showNotice(edgeNotice(attached.stats));
    if (gate && added > 0) showNotice(privacyNotice(added));
    try {
      if (!(await keyAvailable(chat, model))) {
        // Nothing is lost: the user message stays and is stored with this text.
        placeholder.content = accountEmail() === null ? NO_KEY_SIGNED_OUT : NO_KEY_SIGNED_IN;
        updateLive(chat.id, placeholder.content);
        const settings = qs<HTMLDialogElement>("#settings");
        if (settings) openModal(settings);
        return;
      }
      if (chat.surface === "workloft" && IS_MOBILE) {
        // The phone hands the task to the Mac; its texts are the reply.
        await sendToMac(placeholder, stored, (content) => updateLive(chat.id, content));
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
    // A newer cloud copy that arrived during the send is weighed now, against the reply.
    settleChat(chat);
    const saved = saveChats(allChats);
    renderChatList();
    if (currentChatIds.get(currentSurface) === chat.id) renderChat();
    // After the redraw, which would wipe it.
    if (!saved) showNotice(STORAGE_FULL_NOTICE);
  }
}

/** A send from the composer: a failed attachment step has put the text back, nothing to show. */
function sendFromComposer(): void {
  sendMessage(false).catch((err: unknown) => console.warn("send stopped at the attachments:", err));
}

/** The send button, Enter (Shift+Enter keeps its line break) and the attach button. */
export function installComposer(): void {
  qs("#send-btn")?.addEventListener("click", sendFromComposer);
  els.inputBox.addEventListener("keydown", (e) => {
    if (e.key !== "Enter" || e.shiftKey || e.isComposing) return;
    e.preventDefault();
    sendFromComposer();
  });
  const attachButton = qs("#attach-btn");
  if (attachButton) {
    installAttachButton({
      button: attachButton,
      chips: els.attachmentChips,
      pending: pendingAttachments,
      privacyOn,
      masker: appMasker,
      attachFiles,
      showNotice,
    });
  }
}
