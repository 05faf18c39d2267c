import { beforeEach, describe, expect, it, vi } from "vitest";
import { loadPage } from "./page-fixture";

type Store = typeof import("./store");
type Surfaces = typeof import("./surfaces");
let store: Store;
let surfaces: Surfaces;

beforeEach(async () => {
  vi.resetModules();
  await loadPage();
  store = await import("./store");
  surfaces = await import("./surfaces");
});

function chat(over: Partial<import("./store").Chat> = {}): import("./store").Chat {
  return {
    id: crypto.randomUUID(),
    surface: "doravel",
    title: "t",
    messages: [{ role: "user", content: "ciao" }],
    ts: 1,
    ...over,
  };
}

function listedTitles(): string[] {
  return [...document.querySelectorAll("#chat-list .chat-title")].map((e) => e.textContent ?? "");
}

function noticeTexts(): string[] {
  return [...document.querySelectorAll("#chat .notice")].map((e) => e.textContent ?? "");
}

describe("loadChats", () => {
  it.each([
    ["absent key", null],
    ["text that is not JSON", "{nope"],
    ["JSON that is not a list", '{"id":"x"}'],
  ])("gives an empty list for %s", (_, raw) => {
    if (raw !== null) localStorage.setItem("ts-chats", raw);
    expect(store.loadChats()).toEqual([]);
  });

  it("gives the stored chats in stored order, with any extra fields a cloud copy carried", () => {
    const stored = [chat({ title: "b" }), { ...chat({ title: "a" }), extra: 1 }];
    localStorage.setItem("ts-chats", JSON.stringify(stored));
    expect(store.loadChats()).toEqual(stored);
  });
});

describe("saveChats", () => {
  it("stores the first 200 chats that hold messages, skipping empty ones", () => {
    const list = [chat({ messages: [] }), ...Array.from({ length: 201 }, (_, i) => chat({ title: `c${i}` }))];
    list.splice(50, 0, chat({ messages: [] }));
    store.saveChats(list);
    const saved = JSON.parse(localStorage.getItem("ts-chats")!) as { title: string; messages: unknown[] }[];
    expect(saved).toHaveLength(200);
    expect(saved.every((c) => c.messages.length > 0)).toBe(true);
    expect(saved[0]!.title).toBe("c0");
    expect(saved[199]!.title).toBe("c199");
    expect(Object.keys(saved[0]!)).toEqual(["id", "surface", "title", "messages", "ts"]);
  });

  it("keeps the previous store and shows a notice when the web view refuses the write", async () => {
    localStorage.setItem("ts-chats", "[]");
    const kept = chat({ title: "resta" });
    store.setAllChats([chat({ title: "via" }), kept]);
    store.currentChatIds.set("doravel", kept.id);
    surfaces.renderChatList();
    const spy = vi.spyOn(localStorage, "setItem").mockImplementation(() => {
      throw new DOMException("quota", "QuotaExceededError");
    });
    try {
      // The store answers the refusal; its caller (here a deletion) tells the user.
      expect(store.saveChats([chat()])).toBe(false);
      (document.querySelector(".chat-del") as HTMLElement).click();
    } finally {
      spy.mockRestore();
    }
    expect(localStorage.getItem("ts-chats")).toBe("[]");
    await Promise.resolve();
    expect(noticeTexts()).toEqual([store.STORAGE_FULL_NOTICE]);
    expect(store.allChats).toEqual([kept]);
  });
});

describe("current chat", () => {
  it("creates one empty chat per surface and reuses it until it is replaced or deleted", () => {
    const first = store.currentChat();
    expect(first).toMatchObject({ surface: "doravel", title: "", messages: [] });
    expect(first.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(store.currentChat()).toBe(first);
    store.setCurrentSurface("quillan");
    const agent = store.currentChat();
    expect(agent.surface).toBe("quillan");
    expect(store.allChats.slice(0, 2)).toEqual([agent, first]);
    store.setCurrentSurface("doravel");
    store.removeChat(first.id);
    expect(store.currentChat()).not.toBe(first);
  });
});

describe("chat list", () => {
  beforeEach(() => {
    store.setAllChats([
      chat({ title: "Piano vacanze", messages: [{ role: "user", content: "scrivi a [EMAIL_1]" }] }),
      chat({ title: "Budget", messages: [{ role: "assistant", content: "⚙ read_file: Fattura APRILE" }] }),
      chat({ title: "Vuota", messages: [] }),
      chat({ title: "", messages: [{ role: "user", content: "x" }] }),
      chat({ surface: "quillan", title: "Codice" }),
    ]);
  });

  it.each([
    ["", ["Piano vacanze", "Budget", "Nuova chat"]],
    ["  VACANZE ", ["Piano vacanze"]],
    ["aprile", ["Budget"]],
    ["[email_1]", ["Piano vacanze"]],
    ["mario@example.com", []],
  ])("filter %j lists %j", (filter, titles) => {
    store.setChatFilter(filter);
    surfaces.renderChatList();
    expect(listedTitles()).toEqual(titles);
  });

  it("keeps the filter across surfaces", () => {
    store.setChatFilter("codice");
    surfaces.switchSurface("quillan");
    expect(listedTitles()).toEqual(["Codice"]);
  });

  it("deleting the current chat leaves a new empty chat with the welcome notice", () => {
    const target = store.allChats[0]!;
    store.currentChatIds.set("doravel", target.id);
    surfaces.switchSurface("doravel");
    expect(document.querySelector(".chat-row.on .chat-title")?.textContent).toBe("Piano vacanze");
    (document.querySelector(".chat-row.on .chat-del") as HTMLElement).click();
    expect(store.allChats.find((c) => c.id === target.id)).toBeUndefined();
    expect(listedTitles()).toEqual(["Budget", "Nuova chat"]);
    expect(noticeTexts()).toEqual([
      "Benvenuto in Tessary. Cmd/Ctrl+Shift+Space richiama l'app sopra qualsiasi altra.",
    ]);
    const saved = JSON.parse(localStorage.getItem("ts-chats")!) as { title: string }[];
    expect(saved.map((c) => c.title)).toEqual(["Budget", "", "Codice"]);
  });

  it("a click on a row makes that chat current and draws it", () => {
    surfaces.switchSurface("doravel");
    (document.querySelectorAll("#chat-list .chat-title")[1] as HTMLElement).click();
    expect(store.currentChat().title).toBe("Budget");
    expect(document.querySelector(".chat-row.on .chat-title")?.textContent).toBe("Budget");
  });
});

describe("switchSurface and the status line", () => {
  it.each([
    ["doravel", false, "Chat", ""],
    ["quillan", false, "Sessioni Quillan", "none"],
    ["workloft", false, "Sessioni Workloft", "none"],
  ] as const)("%s: side label, chip and surface button", (surface, _, label, chipDisplay) => {
    surfaces.switchSurface(surface);
    expect(document.querySelector("#side-label")?.textContent).toBe(label);
    expect((document.querySelector("#model-chip") as HTMLElement).style.display).toBe(chipDisplay);
    const on = [...document.querySelectorAll("#surfaces .on")].map((b) => (b as HTMLElement).dataset.surface);
    expect(on).toEqual([surface]);
  });

  it.each([
    ["quillan", true, "tessary-mote-vk:latest", "Quillan · SILVANT vL-7 · infrastruttura sovrana"],
    ["workloft", true, "tessary-mote-vk:latest", "Workloft · SILVANT vL-7 · strumenti locali con conferma"],
    ["doravel", true, "tessary-mote-vk:latest", "MOTE v-k · locale (i dati non escono)"],
    ["doravel", false, "tessary-mote-vk:latest", "KORREL-GRID · infrastruttura sovrana"],
    ["doravel", true, "tessary-silvant-vl7", "KORREL-GRID · infrastruttura sovrana"],
  ] as const)("%s, local %s, picker %s: %s", (surface, local, model, text) => {
    const picker = document.querySelector("#model-picker") as HTMLSelectElement;
    picker.innerHTML = `<option value="${model}" selected>m</option>`;
    (document.querySelector("#mote-local") as HTMLInputElement).checked = local;
    surfaces.switchSurface(surface);
    expect(document.querySelector("#engine-status")?.textContent).toBe(text);
    expect(surfaces.activeModel()).toBe(surface === "doravel" ? model : "tessary-silvant-vl7");
  });
});
