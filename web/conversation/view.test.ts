// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { loadPage, polyfillDialogs } from "./page-fixture";

polyfillDialogs();

let store: typeof import("./store");
let view: typeof import("./view");
let state: typeof import("./state");

beforeEach(async () => {
  vi.resetModules();
  await loadPage();
  store = await import("./store");
  view = await import("./view");
  state = await import("./state");
});

/** The view as [kind, label, text] rows. */
function drawn(): [string, string, string][] {
  return [...document.querySelectorAll("#chat > .msg")].map((el) => {
    if (el.classList.contains("notice")) return ["notice", "", el.textContent ?? ""];
    const kind = el.classList.contains("user") ? "user" : "assistant";
    return [kind, el.querySelector(".who")?.textContent ?? "", (el.querySelector(".md-body")?.textContent ?? "").trimEnd()];
  });
}

function current(messages: import("./store").ChatMessage[], surface: import("./store").Surface = "doravel") {
  store.setCurrentSurface(surface);
  const chat = store.newChat(surface);
  chat.messages.push(...messages);
  return chat;
}

describe("renderChat", () => {
  it.each([
    ["doravel", "Benvenuto in Tessary. Cmd/Ctrl+Shift+Space richiama l'app sopra qualsiasi altra."],
    ["quillan", "Quillan: coding con SILVANT vL-7. Incolla codice o descrivi cosa costruire."],
    [
      "workloft",
      "Workloft: lavoro con te sul tuo Mac — shell, file, browser. Ogni azione che esegue o modifica chiede la tua conferma. Le Note vivono su tessary.app.",
    ],
  ] as const)("an empty %s chat shows only its welcome notice", (surface, text) => {
    current([], surface);
    view.renderChat();
    expect(drawn()).toEqual([["notice", "", text]]);
  });

  it("draws each role with its label, hides system and empty replies, keeps ⚙ notices masked", () => {
    const masked = state.appMasker.mask("scrivi a mario@example.com");
    current(
      [
        { role: "system", content: "nascosto" },
        { role: "user", content: masked },
        { role: "assistant", content: "" },
        { role: "user", content: "⚙ read_file: [EMAIL_1]" },
        { role: "assistant", content: "**fatto** per [EMAIL_1]" },
        { role: "assistant", content: "⋯ *non markdown*" },
      ],
      "workloft",
    );
    view.renderChat();
    expect(drawn()).toEqual([
      ["user", "TU", "scrivi a mario@example.com"],
      ["notice", "", "⚙ read_file: [EMAIL_1]"],
      ["assistant", "Workloft", "fatto per mario@example.com"],
      ["assistant", "Workloft", "⋯ *non markdown*"],
    ]);
    expect(document.querySelector("#chat strong")?.textContent).toBe("fatto");
  });

  it("shows placeholders as stored while the Privacy Gate is off, and user text never as markdown", () => {
    state.appMasker.mask("mario@example.com");
    (document.querySelector("#privacy-gate") as HTMLInputElement).checked = false;
    current([{ role: "user", content: "**[EMAIL_1]**" }]);
    view.renderChat();
    expect(drawn()).toEqual([["user", "TU", "**[EMAIL_1]**"]]);
  });

  it("binds the live reply of a busy chat and draws its placeholder text", () => {
    const chat = current([
      { role: "user", content: "ciao" },
      { role: "assistant", content: "" },
    ]);
    state.busyChats.add(chat.id);
    view.renderChat();
    expect(drawn()).toEqual([
      ["user", "TU", "ciao"],
      ["assistant", "Tessary", "⋯ mi sto svegliando"],
    ]);
    view.updateLive(chat.id, "# Titolo");
    expect(document.querySelector("#chat h1")?.textContent).toBe("Titolo");
    view.updateLive(chat.id, "");
    state.markAnswered();
    view.updateLive(chat.id, "");
    expect(drawn().at(-1)).toEqual(["assistant", "Tessary", "⋯ sto pensando"]);
  });

  it("draws a fast stream at most once per interval, ending on the newest text", () => {
    vi.useFakeTimers();
    try {
      const chat = current([
        { role: "user", content: "ciao" },
        { role: "assistant", content: "" },
      ]);
      state.busyChats.add(chat.id);
      view.renderChat();
      const body = document.querySelector("#chat > .msg:last-child .md-body")!;
      let text = "";
      for (let i = 0; i < 200; i++) {
        text += `parola${i} `;
        view.updateLive(chat.id, text);
      }
      // The first piece drew at once; the rest wait for one trailing draw.
      expect(body.textContent?.trim()).toBe("parola0");
      vi.advanceTimersByTime(1000);
      expect(body.textContent?.trim()).toBe(text.trim());
      // A plain text (the retry countdown) replaces a waiting draw at once.
      view.updateLive(chat.id, text + "fine");
      view.updateLive(chat.id, "⋯ il modello si sta svegliando (riprovo tra 45s)");
      vi.advanceTimersByTime(1000);
      expect(body.textContent).toBe("⋯ il modello si sta svegliando (riprovo tra 45s)");
      // A redraw of the chat drops a draw still waiting for the old bubble.
      view.updateLive(chat.id, "**vecchio**");
      view.updateLive(chat.id, "**nuovo**");
      view.renderChat();
      vi.advanceTimersByTime(1000);
      expect(document.querySelector("#chat")!.textContent).not.toContain("nuovo");
    } finally {
      vi.useRealTimers();
    }
  });

  it("updateLive for a chat not on screen draws nothing", () => {
    const hidden = current([{ role: "user", content: "a" }, { role: "assistant", content: "" }]);
    state.busyChats.add(hidden.id);
    current([{ role: "user", content: "b" }]);
    view.renderChat();
    const before = document.querySelector("#chat")!.innerHTML;
    view.updateLive(hidden.id, "risposta");
    expect(document.querySelector("#chat")!.innerHTML).toBe(before);
  });
});

describe("the live reply of a streamed send", () => {
  function busyChat() {
    const chat = current([
      { role: "user", content: "ciao" },
      { role: "assistant", content: "" },
    ]);
    state.busyChats.add(chat.id);
    view.renderChat();
    return chat;
  }

  it("prepares and draws the growing text once per interval, ending on the newest text", () => {
    vi.useFakeTimers();
    try {
      const chat = busyChat();
      const prepared: string[] = [];
      const prepare = (text: string) => {
        prepared.push(text);
        return text.toUpperCase();
      };
      let text = "";
      for (let i = 0; i < 300; i++) {
        text += `p${i} `;
        view.updateLiveReply(chat.id, text, prepare);
      }
      // Only the first piece was read so far; the rest wait for one trailing draw.
      expect(prepared).toEqual(["p0 "]);
      vi.advanceTimersByTime(1000);
      expect(prepared).toHaveLength(2);
      expect(drawn().at(-1)![2]).toBe(text.toUpperCase().trimEnd());
      // A plain text still replaces a waiting draw at once.
      view.updateLiveReply(chat.id, text + "a", prepare);
      view.updateLiveReply(chat.id, text + "altro", prepare);
      view.updateLive(chat.id, "⋯ il modello si sta svegliando (riprovo tra 45s)");
      expect(drawn().at(-1)![2]).toBe("⋯ il modello si sta svegliando (riprovo tra 45s)");
      vi.advanceTimersByTime(1000);
      expect(drawn().at(-1)![2]).toBe("⋯ il modello si sta svegliando (riprovo tra 45s)");
      expect(prepared.at(-1)).toBe(text + "a");
    } finally {
      vi.useRealTimers();
    }
  });

  it("is not rendered again by the redraw that ends the send when it already shows the final text", () => {
    const chat = busyChat();
    view.updateLiveReply(chat.id, "**fatto**");
    const live = view.liveBubbles.get(chat.id)!;
    chat.messages[1]!.content = "**fatto**";
    state.busyChats.delete(chat.id);
    view.liveBubbles.delete(chat.id);
    view.renderChat();
    const body = document.querySelector("#chat > .msg:last-child .md-body");
    expect(body).toBe(live);
    expect(body?.querySelector("strong")?.textContent).toBe("fatto");
    expect(drawn()).toEqual([
      ["user", "TU", "ciao"],
      ["assistant", "Tessary", "fatto"],
    ]);
    // A stored text that differs from the last drawn one is rendered anew.
    chat.messages[1]!.content = "**altro**";
    view.renderChat();
    expect(document.querySelector("#chat > .msg:last-child .md-body")).not.toBe(live);
    expect(drawn().at(-1)).toEqual(["assistant", "Tessary", "altro"]);
  });
});

