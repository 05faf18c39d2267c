import { beforeEach, describe, expect, it, vi } from "vitest";
import { loadPage } from "./page-fixture";

let store: typeof import("./store");
let layout: typeof import("./layout");
let surfaces: typeof import("./surfaces");

type HappyWindow = Window & { happyDOM: { setViewport(v: { width: number; height?: number }): void } };
const setWidth = (width: number) => (window as unknown as HappyWindow).happyDOM.setViewport({ width, height: 700 });

beforeEach(async () => {
  vi.resetModules();
  setWidth(1160);
  await loadPage();
  store = await import("./store");
  layout = await import("./layout");
  surfaces = await import("./surfaces");
  surfaces.installSurfaceHandlers();
  layout.installLayout();
  surfaces.switchSurface("doravel");
});

const $ = <T extends HTMLElement = HTMLElement>(sel: string) => document.querySelector(sel) as T;
const input = () => $<HTMLTextAreaElement>("#input");

describe("applyLayout", () => {
  it.each([
    [720, "#sidebar", "Scrivi a Tessary…"],
    [721, ".bar", "Componiamo qualcosa di bello. Dimmi tutto."],
    [1160, ".bar", "Componiamo qualcosa di bello. Dimmi tutto."],
  ])("at %i px the surfaces sit in %s", (width, parent, placeholder) => {
    input().value = "testo scritto";
    setWidth(width);
    layout.applyLayout();
    expect($("#surfaces").parentElement).toBe($(parent));
    expect(input().placeholder).toBe(placeholder);
    expect(input().value).toBe("testo scritto");
    if (parent === "#sidebar") expect($("#sidebar").firstElementChild).toBe($("#surfaces"));
    else expect($("#surfaces").nextElementSibling).toBe($(".toggles"));
  });

  it("does nothing when one of its elements is missing", () => {
    $("#sidebar").remove();
    setWidth(700);
    expect(() => layout.applyLayout()).not.toThrow();
    expect(input().placeholder).toBe(layout.WIDE_PLACEHOLDER);
  });
});

describe("drawer", () => {
  it("opens with the drawer button, closes from the message list and, when narrow, from the surfaces", () => {
    const sidebar = $("#sidebar");
    $("#side-toggle").click();
    expect(sidebar.classList.contains("open")).toBe(true);
    $("#chat").click();
    expect(sidebar.classList.contains("open")).toBe(false);

    $("#side-toggle").click();
    $<HTMLElement>("[data-surface=quillan]").click();
    expect(sidebar.classList.contains("open")).toBe(true);

    setWidth(720);
    layout.applyLayout();
    $<HTMLElement>("[data-surface=workloft]").click();
    expect(sidebar.classList.contains("open")).toBe(false);
    expect(store.currentSurface).toBe("workloft");
  });
});

describe("keyboard", () => {
  const press = (key: string, mods: KeyboardEventInit = { ctrlKey: true }) => {
    const e = new KeyboardEvent("keydown", { key, cancelable: true, bubbles: true, ...mods });
    input().dispatchEvent(e);
    return e.defaultPrevented;
  };

  it.each([
    ["1", "doravel"],
    ["2", "quillan"],
    ["3", "workloft"],
  ])("Control+%s shows %s", (key, surface) => {
    surfaces.switchSurface("workloft");
    expect(press(key)).toBe(true);
    expect(store.currentSurface).toBe(surface);
  });

  it("Control+N or Command+N adds a chat even when the current one is empty; Shift+N does not", () => {
    const before = store.allChats.length;
    expect(press("n")).toBe(true);
    expect(press("n", { metaKey: true })).toBe(true);
    expect(store.allChats.length).toBe(before + 2);
    expect(document.activeElement).toBe(input());
    expect(press("N", { ctrlKey: true, shiftKey: true })).toBe(false);
    expect(press("n", {})).toBe(false);
    expect(store.allChats.length).toBe(before + 2);
  });

  it("Control+K focuses the search even from the composer", () => {
    input().focus();
    expect(press("k")).toBe(true);
    expect(document.activeElement).toBe($("#chat-search"));
  });
});

describe("brand and search", () => {
  it("the logo reuses an empty doravel chat and replaces one with messages", () => {
    surfaces.switchSurface("quillan");
    const empty = store.currentChatIds.get("doravel");
    $(".brand").click();
    expect(store.currentSurface).toBe("doravel");
    expect(store.currentChatIds.get("doravel")).toBe(empty);

    store.currentChat().messages.push({ role: "user", content: "ciao" });
    $(".brand").click();
    expect(store.currentChatIds.get("doravel")).not.toBe(empty);
    expect(store.currentChat().messages).toEqual([]);
  });

  it("search input filters the list, trimmed and without regard to case", () => {
    const chat = store.currentChat();
    chat.title = "Relazione trimestrale";
    chat.messages.push({ role: "user", content: "x" });
    const search = $<HTMLInputElement>("#chat-search");
    search.value = "  TRIMESTRALE ";
    search.dispatchEvent(new Event("input"));
    expect(store.chatFilter).toBe("trimestrale");
    expect(document.querySelectorAll("#chat-list .chat-row")).toHaveLength(1);
    search.value = "altro";
    search.dispatchEvent(new Event("input"));
    expect(document.querySelectorAll("#chat-list .chat-row")).toHaveLength(0);
  });
});
