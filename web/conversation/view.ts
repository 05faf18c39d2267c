// The message view: the current chat drawn from the store, notices, and live replies.
import { MAKER_DOMAIN } from "../settings";
import { els, privacyOn } from "./dom";
import { renderMarkdownInto } from "./markdown";
import { appMasker, answeredOnce, busyChats } from "./state";
import { currentChat, currentSurface, type ChatMessage, type Surface } from "./store";

/** Body element of the reply being produced, per chat id; only the chat on screen has one. */
export const liveBubbles = new Map<string, HTMLElement>();

export const WELCOME: Record<Surface, string> = {
  quillan: "Quillan: coding con SILVANT vL-7. Incolla codice o descrivi cosa costruire.",
  workloft:
    "Workloft: lavoro con te sul tuo Mac — shell, file, browser. Ogni azione che esegue o modifica chiede la tua conferma." +
    ` Le Note vivono su ${MAKER_DOMAIN}.`,
  doravel: "Benvenuto in Tessary. Cmd/Ctrl+Shift+Space richiama l'app sopra qualsiasi altra.",
};

const ASSISTANT_LABEL: Record<Surface, string> = { quillan: "Quillan", workloft: "Workloft", doravel: "Tessary" };

export function placeholderText(): string {
  return answeredOnce() ? "⋯ sto pensando" : "⋯ mi sto svegliando";
}

// While renderChat rebuilds the view it scrolls once at the end: reading the height
// after every appended message would lay the whole view out again each time.
let drawingWholeChat = false;

function scrollToEnd(): void {
  if (drawingWholeChat) return;
  els.chatView.scrollTop = els.chatView.scrollHeight;
}

function fillBody(body: HTMLElement, role: string, text: string): void {
  if (role === "assistant" && text !== "" && !text.startsWith("⋯")) renderMarkdownInto(body, text);
  else body.textContent = text;
}

/** Appends a message block and returns its body element. */
export function appendMessage(role: ChatMessage["role"], label: string, text?: string): HTMLElement {
  const block = document.createElement("div");
  block.className = `msg ${role}`;
  const who = document.createElement("span");
  who.className = "who";
  who.textContent = label;
  const body = document.createElement("div");
  body.className = "md-body";
  fillBody(body, role, text ?? "");
  block.append(who, body);
  els.chatView.append(block);
  scrollToEnd();
  return body;
}

/** A line set apart in the view; never stored, gone at the next redraw. */
export function showNotice(text: string): void {
  const notice = document.createElement("div");
  notice.className = "msg notice";
  notice.textContent = text;
  els.chatView.append(notice);
  scrollToEnd();
}

/** Redraws the whole view from the current chat. */
export function renderChat(): void {
  drawingWholeChat = true;
  try {
    drawWholeChat();
  } finally {
    drawingWholeChat = false;
  }
  scrollToEnd();
}

function drawWholeChat(): void {
  els.chatView.replaceChildren();
  liveBubbles.clear();
  const chat = currentChat();
  if (chat.messages.length === 0) {
    showNotice(WELCOME[currentSurface]);
    return;
  }
  const unmask = privacyOn();
  const last = chat.messages.length - 1;
  chat.messages.forEach((m, i) => {
    if (m.role === "system") return;
    if (m.content.startsWith("⚙ ")) {
      showNotice(m.content);
      return;
    }
    const live = i === last && m.role === "assistant" && busyChats.has(chat.id);
    if (m.role === "assistant" && m.content === "" && !live) return;
    let text: string;
    if (live && m.content === "") text = placeholderText();
    else text = unmask ? appMasker.unmask(m.content) : m.content;
    const label = m.role === "user" ? "TU" : ASSISTANT_LABEL[chat.surface] ?? "Tessary";
    const body = appendMessage(m.role, label, text);
    if (live) liveBubbles.set(chat.id, body);
  });
}

// A streamed reply re-renders its whole text so far, so drawing every piece would cost
// the square of the reply's length. A live bubble therefore draws markdown at most once
// per interval (at least LIVE_MIN_INTERVAL_MS, and four times the last draw's cost, so
// drawing takes at most a fifth of the page's time); updates in between wait for one
// trailing draw with the newest text. Plain texts (placeholder, countdown, progress)
// draw at once and replace any draw still waiting.
const LIVE_MIN_INTERVAL_MS = 50;

interface LiveDraw {
  at: number;
  cost: number;
  text: string;
  timer: ReturnType<typeof setTimeout> | null;
}
const liveDraws = new WeakMap<HTMLElement, LiveDraw>();

function drawLive(body: HTMLElement, draw: LiveDraw, text: string): void {
  if (draw.timer !== null) {
    clearTimeout(draw.timer);
    draw.timer = null;
  }
  const start = performance.now();
  if (text === "") body.textContent = placeholderText();
  else fillBody(body, "assistant", text);
  scrollToEnd();
  draw.at = performance.now();
  draw.cost = draw.at - start;
}

/** Shows `text` in the live reply of a chat, when that chat is on screen. */
export function updateLive(chatId: string, text: string): void {
  const body = liveBubbles.get(chatId);
  if (!body) return;
  let draw = liveDraws.get(body);
  if (!draw) {
    draw = { at: -Infinity, cost: 0, text: "", timer: null };
    liveDraws.set(body, draw);
  }
  const markdown = text !== "" && !text.startsWith("⋯");
  const interval = Math.max(LIVE_MIN_INTERVAL_MS, 4 * draw.cost);
  const since = performance.now() - draw.at;
  if (!markdown || since >= interval) {
    drawLive(body, draw, text);
    return;
  }
  draw.text = text;
  if (draw.timer !== null) return;
  const pending = draw;
  pending.timer = setTimeout(() => {
    pending.timer = null;
    // A redraw of the chat since then has replaced this bubble: nothing to do.
    if (liveBubbles.get(chatId) === body) drawLive(body, pending, pending.text);
  }, interval - since);
}
