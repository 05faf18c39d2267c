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
  for (const body of liveBubbles.values()) cancelLiveDraw(body);
  liveBubbles.clear();
  // The reply a live bubble showed last is not rendered again when this redraw shows
  // the same text (as the redraw at the end of a send does): its body is moved over.
  const drawn = lastLiveDraw;
  lastLiveDraw = null;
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
    let body: HTMLElement;
    if (drawn && drawn.chatId === chat.id && i === last && m.role === "assistant" && drawn.text === text) {
      body = appendMessage(m.role, label, "");
      body.replaceWith(drawn.body);
      body = drawn.body;
    } else {
      body = appendMessage(m.role, label, text);
    }
    if (live) liveBubbles.set(chat.id, body);
  });
}

// A streamed reply grows piece by piece, and drawing it renders the whole text so far,
// so a live bubble draws markdown at most once per interval (at least
// LIVE_MIN_INTERVAL_MS, and four times the last draw's cost, so drawing takes at most a
// fifth of the page's time). The first update after a quiet interval draws at once;
// the others wait for one trailing draw of the newest text. Plain texts (placeholder,
// countdown, progress) draw at once and replace a draw still waiting. A redraw of the
// chat drops a draw still waiting.
const LIVE_MIN_INTERVAL_MS = 50;

interface LiveDraw {
  at: number;
  cost: number;
  text: string;
  prepare: ((text: string) => string) | undefined;
  timer: ReturnType<typeof setTimeout> | null;
}
const liveDraws = new WeakMap<HTMLElement, LiveDraw>();
/** The text the on-screen live bubble drew last, and the bubble. */
let lastLiveDraw: { chatId: string; body: HTMLElement; text: string } | null = null;

function cancelLiveDraw(body: HTMLElement): void {
  const draw = liveDraws.get(body);
  if (draw && draw.timer !== null) {
    clearTimeout(draw.timer);
    draw.timer = null;
  }
}

function liveDrawOf(body: HTMLElement): LiveDraw {
  let draw = liveDraws.get(body);
  if (!draw) {
    draw = { at: -Infinity, cost: 0, text: "", prepare: undefined, timer: null };
    liveDraws.set(body, draw);
  }
  return draw;
}

function drawLive(chatId: string, body: HTMLElement, draw: LiveDraw): void {
  cancelLiveDraw(body);
  const start = performance.now();
  const text = draw.prepare ? draw.prepare(draw.text) : draw.text;
  if (text === "") body.textContent = placeholderText();
  else fillBody(body, "assistant", text);
  lastLiveDraw = { chatId, body, text };
  scrollToEnd();
  draw.at = performance.now();
  draw.cost = draw.at - start;
}

/** Draws now when the last draw is an interval old, else once when the interval is over. */
function drawSoon(chatId: string, body: HTMLElement, draw: LiveDraw): void {
  if (draw.timer !== null) return;
  const interval = Math.max(LIVE_MIN_INTERVAL_MS, 4 * draw.cost);
  const since = performance.now() - draw.at;
  if (since >= interval) {
    drawLive(chatId, body, draw);
    return;
  }
  draw.timer = setTimeout(() => {
    draw.timer = null;
    // A redraw of the chat since then has replaced this bubble: nothing to do.
    if (liveBubbles.get(chatId) === body) drawLive(chatId, body, draw);
  }, interval - since);
}

/** Shows `text` in the live reply of a chat, when that chat is on screen. */
export function updateLive(chatId: string, text: string): void {
  const body = liveBubbles.get(chatId);
  if (!body) return;
  const draw = liveDrawOf(body);
  draw.text = text;
  draw.prepare = undefined;
  if (text === "" || text.startsWith("⋯")) drawLive(chatId, body, draw);
  else drawSoon(chatId, body, draw);
}

/**
 * `updateLive` for the text of a reply being streamed, which grows by appending: the
 * text is not read until it is drawn (reading a text built by appending copies it
 * whole, which for every piece would cost the square of the reply's length), and
 * `prepare`, when given, turns it into the text to show at that time.
 */
export function updateLiveReply(chatId: string, text: string, prepare?: (text: string) => string): void {
  const body = liveBubbles.get(chatId);
  if (!body) return;
  const draw = liveDrawOf(body);
  draw.text = text;
  draw.prepare = prepare;
  if (text.length === 0) drawLive(chatId, body, draw);
  else drawSoon(chatId, body, draw);
}
