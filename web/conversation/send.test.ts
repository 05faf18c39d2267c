// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { loadPage, polyfillDialogs } from "./page-fixture";

vi.mock("../gateway/backend", async () => (await import("./page-fixture")).backendStandIn());
vi.mock("../gateway/local-model", async () => (await import("./page-fixture")).localModelStandIn());
vi.mock("../agent/loop", () => ({ runAgentLoop: vi.fn() }));
vi.mock("../account/cloud", () => ({
  createApiKey: vi.fn(),
  pullChats: vi.fn(),
  pushChatsDebounced: vi.fn(),
  deleteChatsRemote: vi.fn(),
}));

polyfillDialogs();

type Msg = import("./store").ChatMessage;
/** One scripted attempt of the chat client: pieces, then an optional failure; `gate` holds it open. */
interface Attempt {
  pieces?: string[];
  fail?: string;
  gate?: Promise<void>;
}

let backend: typeof import("../gateway/backend");
let cloud: typeof import("../account/cloud");
let local: typeof import("../gateway/local-model");
let agent: typeof import("../agent/loop");
let store: typeof import("./store");
let send: typeof import("./send");
let state: typeof import("./state");
let script: Attempt[];
let requests: { model: string; messages: Msg[] }[];

beforeEach(async () => {
  vi.resetModules();
  vi.resetAllMocks();
  await loadPage();
  backend = await import("../gateway/backend");
  cloud = await import("../account/cloud");
  local = await import("../gateway/local-model");
  agent = await import("../agent/loop");
  store = await import("./store");
  send = await import("./send");
  state = await import("./state");
  const picker = document.querySelector("#model-picker") as HTMLSelectElement;
  picker.innerHTML =
    '<option value="tessary-silvant-vl7" selected>SILVANT vL-7 · vL-7</option><option value="tessary-mote-vk:latest">MOTE v-k · v-k</option>';
  script = [];
  requests = [];
  vi.mocked(backend.loadBackendConfig).mockResolvedValue({ url: "http://127.0.0.1:8790", key: "k-1" });
  vi.mocked(backend.streamChat).mockImplementation(async (model: string, messages: readonly { role: string; content: string }[], onPiece: (piece: string) => void) => {
    requests.push({ model, messages: structuredClone(messages) as Msg[] });
    const attempt = script.shift() ?? { pieces: [] };
    await attempt.gate;
    for (const p of attempt.pieces ?? []) onPiece(p);
    if (attempt.fail) throw new Error(attempt.fail);
  });
});

afterEach(() => {
  vi.useRealTimers();
});

const input = () => document.querySelector("#input") as HTMLTextAreaElement;
const liveText = () =>
  ([...document.querySelectorAll("#chat > .msg.assistant .md-body")].at(-1)?.textContent ?? "").trim();
const notices = () => [...document.querySelectorAll("#chat > .notice")].map((n) => n.textContent);

async function type(text: string, autoApprove = false) {
  input().value = text;
  await send.sendMessage(autoApprove);
}

function deferred() {
  let open!: () => void;
  const promise = new Promise<void>((r) => (open = r));
  return { promise, open };
}

describe("sendMessage on the chat surface", () => {
  it("streams the reply into the placeholder, stores the chat and marks the run answered", async () => {
    script.push({ pieces: ["Ciao", " **mondo**"] });
    await type("  saluta  ");
    const chat = store.currentChat();
    expect(chat.title).toBe("saluta");
    expect(chat.messages).toEqual([
      { role: "user", content: "saluta" },
      { role: "assistant", content: "Ciao **mondo**" },
    ]);
    expect(requests).toEqual([{ model: "tessary-silvant-vl7", messages: [{ role: "user", content: "saluta" }] }]);
    expect(input().value).toBe("");
    expect(state.busyChats.size).toBe(0);
    expect(state.answeredOnce()).toBe(true);
    expect(JSON.parse(localStorage.getItem("ts-chats")!)[0].messages).toHaveLength(2);
    expect(document.querySelector("#chat strong")?.textContent).toBe("mondo");
    expect(document.querySelector("#chat-list .chat-title")?.textContent).toBe("saluta");
  });

  it("does nothing for white space and keeps the composer as it was", async () => {
    await type(" \n\t ");
    expect(input().value).toBe(" \n\t ");
    expect(requests).toEqual([]);
    expect(store.allChats).toEqual([]);
  });

  it("sends every stored message as history, earlier errors and empty replies included", async () => {
    const chat = store.currentChat();
    const earlier: Msg[] = [
      { role: "user", content: "uno" },
      { role: "assistant", content: "⚠ Doravel 503: giù" },
      { role: "user", content: "due" },
      { role: "assistant", content: "" },
      { role: "user", content: "tre" },
      { role: "assistant", content: send.NO_KEY_SIGNED_OUT },
    ];
    chat.messages.push(...earlier);
    chat.title = "uno";
    script.push({ pieces: ["ok"] });
    await type("quattro");
    expect(requests[0]!.messages).toEqual([...earlier, { role: "user", content: "quattro" }]);
    expect(chat.title).toBe("uno");
  });

  it("masks with the run's masker, tells only new values, titles with the typed text", async () => {
    script.push({ pieces: ["scrivo a [EMAIL_1]"] }, { pieces: ["ok"] });
    const typed = "Per favore scrivi a mario.rossi@example.com e conferma entro oggi";
    await type(typed);
    const chat = store.currentChat();
    expect(chat.title).toBe(typed.slice(0, 42));
    expect(chat.messages[0]!.content).toBe("Per favore scrivi a [EMAIL_1] e conferma entro oggi");
    expect(requests[0]!.messages[0]!.content).not.toContain("example.com");
    // The reply is shown unmasked while it streams; the stored text keeps the placeholder.
    expect(chat.messages[1]!.content).toBe("scrivo a [EMAIL_1]");
    expect(liveText()).toBe("scrivo a mario.rossi@example.com");

    const seen: string[][] = [];
    vi.mocked(backend.streamChat).mockImplementationOnce(async (_model, _messages, onPiece) => {
      seen.push(notices() as string[]);
      onPiece("ok");
    });
    await type("ancora mario.rossi@example.com");
    expect(seen).toEqual([[]]);
  });

  it("shows the Privacy Gate notice below the placeholder for a first-time value", async () => {
    let seen: (string | null)[] = [];
    let order: string[] = [];
    vi.mocked(backend.streamChat).mockImplementationOnce(async (_model, _messages, onPiece) => {
      seen = notices();
      order = [...document.querySelectorAll("#chat > .msg")].map((m) => m.className);
      onPiece("ok");
    });
    await type("mail a a@b.it e c@d.it");
    expect(seen).toEqual(["Privacy Gate: 2 dati sensibili anonimizzati localmente da MOTE v-k."]);
    expect(order).toEqual(["msg user", "msg assistant", "msg notice"]);
  });

  it("sends the typed text unmasked with the Privacy Gate off", async () => {
    (document.querySelector("#privacy-gate") as HTMLInputElement).checked = false;
    await type("a@b.it");
    expect(requests[0]!.messages[0]!.content).toBe("a@b.it");
  });
});

describe("streamWithRetry through the send", () => {
  it("counts down 45 to 1 after a failure before any text, wakes the model, then shows the second reply", async () => {
    vi.useFakeTimers();
    script.push({ fail: "Doravel 502: " }, { pieces: ["sveglio"] });
    const done = type("ciao");
    const shown: string[] = [];
    await vi.advanceTimersByTimeAsync(0);
    for (let i = 0; i < 45; i++) {
      shown.push(liveText());
      await vi.advanceTimersByTimeAsync(1000);
    }
    await done;
    expect(shown).toEqual(Array.from({ length: 45 }, (_, i) => `⋯ il modello si sta svegliando (riprovo tra ${45 - i}s)`));
    expect(backend.warmUpModel).toHaveBeenCalledWith("tessary-silvant-vl7");
    expect(backend.warmUpModel).toHaveBeenCalledTimes(1);
    expect(requests).toHaveLength(2);
    expect(store.currentChat().messages.at(-1)!.content).toBe("sveglio");
  });

  it("does not retry once text has arrived", async () => {
    script.push({ pieces: ["metà"], fail: "network error" });
    await type("ciao");
    expect(requests).toHaveLength(1);
    expect(backend.warmUpModel).not.toHaveBeenCalled();
    expect(store.currentChat().messages.at(-1)!.content).toBe("⚠ network error");
    expect(liveText()).toBe("⚠ network error");
    expect(state.answeredOnce()).toBe(false);
  });

  it("gives up after three attempts with the last error, keeping the user message", async () => {
    vi.useFakeTimers();
    script.push({ fail: "uno" }, { fail: "due" }, { fail: "Doravel 503: nessun modello" });
    const done = type("ciao");
    await vi.advanceTimersByTimeAsync(95_000);
    await done;
    expect(requests).toHaveLength(3);
    const chat = store.currentChat();
    expect(chat.messages).toEqual([
      { role: "user", content: "ciao" },
      { role: "assistant", content: "⚠ Doravel 503: nessun modello" },
    ]);
    expect(JSON.parse(localStorage.getItem("ts-chats")!)[0].messages[1].content).toBe("⚠ Doravel 503: nessun modello");
  });
});

describe("busy chats", () => {
  it("refuses a second send in an answering chat and keeps the typed text; other chats go on", async () => {
    const gate = deferred();
    script.push({ pieces: ["prima"], gate: gate.promise }, { pieces: ["altra"] });
    const first = type("uno");
    await Promise.resolve();
    const chat = store.currentChat();
    await type("due");
    expect(input().value).toBe("due");
    expect(notices()).toContain(send.BUSY_NOTICE);
    expect(chat.messages).toHaveLength(2);

    // Another chat answers meanwhile, and the first send does not pull the view back.
    input().value = "";
    store.newChat("doravel");
    await type("in un'altra chat");
    const other = store.currentChat();
    gate.open();
    await first;
    expect(chat.messages.at(-1)!.content).toBe("prima");
    expect(other.messages.at(-1)!.content).toBe("altra");
    expect(liveText()).toBe("altra");
    expect(state.busyChats.size).toBe(0);
  });

  it("a refused store write never breaks the end of a send", async () => {
    const spy = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("quota", "QuotaExceededError");
    });
    try {
      script.push({ pieces: ["ok"] });
      await type("ciao");
    } finally {
      spy.mockRestore();
    }
    await Promise.resolve();
    expect(state.busyChats.size).toBe(0);
    expect(liveText()).toBe("ok");
    expect(notices()).toEqual([store.STORAGE_FULL_NOTICE]);
  });
});

describe("key and stages", () => {
  it("without a key writes the signed-out text, opens the settings and stores the chat", async () => {
    vi.mocked(backend.loadBackendConfig).mockResolvedValue({ url: "http://127.0.0.1:8790", key: "" });
    const settings = document.querySelector("#settings") as HTMLDialogElement;
    const key = document.querySelector("#cfg-key") as HTMLInputElement;
    key.value = "ultimo";
    await type("ciao");
    const chat = store.currentChat();
    expect(send.NO_KEY_SIGNED_OUT).toBe(
      "Per iniziare serve un attimo: accedi al tuo account da ⚙ Impostazioni → Account (alla chiave API penso io), oppure incolla una chiave dalla console tessary.app.",
    );
    expect(chat.messages.at(-1)!.content).toBe(send.NO_KEY_SIGNED_OUT);
    expect(settings.open).toBe(true);
    expect(key.value).toBe("ultimo");
    expect(requests).toEqual([]);
    expect(state.answeredOnce()).toBe(false);
    expect(JSON.parse(localStorage.getItem("ts-chats")!)[0].messages).toHaveLength(2);
  });

  it("answers with the local model, identity prompt first, with no key", async () => {
    vi.mocked(backend.loadBackendConfig).mockResolvedValue({ url: "", key: "" });
    vi.mocked(local.hasWebGpu).mockReturnValue(true);
    const calls: Msg[][] = [];
    vi.mocked(local.streamLocalChat).mockImplementation(async function* (messages) {
      calls.push([...messages] as Msg[]);
      yield "loc";
      yield "ale";
    });
    (document.querySelector("#mote-local") as HTMLInputElement).checked = true;
    (document.querySelector("#model-picker") as HTMLSelectElement).value = "tessary-mote-vk:latest";
    await type("ciao");
    expect(calls).toEqual([
      [
        { role: "system", content: "Sei MOTE v-k" },
        { role: "user", content: "ciao" },
      ],
    ]);
    expect(store.currentChat().messages.at(-1)!.content).toBe("locale");
    expect(requests).toEqual([]);
  });

  it.each(["quillan", "workloft"] as const)("hands a %s chat to the agent loop", async (surface) => {
    store.setCurrentSurface(surface);
    vi.mocked(agent.runAgentLoop).mockImplementation(async (chat, placeholder) => {
      placeholder.content = "letto";
      chat.messages.push({ role: "user", content: "⚙ read_file: x" }, { role: "assistant", content: "" });
      throw new Error("Doravel 500: rotto");
    });
    await type("leggi", true);
    const chat = store.currentChat();
    expect(agent.runAgentLoop).toHaveBeenCalledWith(chat, chat.messages[1], "tessary-silvant-vl7", expect.anything(), true);
    expect(chat.messages.map((m) => m.content)).toEqual(["leggi", "letto", "⚙ read_file: x", "⚠ Doravel 500: rotto"]);
  });

  it("gives the agent loop this page: the chat client with retries, the live reply, the redraw, the chat on screen", async () => {
    store.setCurrentSurface("workloft");
    const seen: unknown[] = [];
    vi.mocked(agent.runAgentLoop).mockImplementation(async (chat, placeholder, _model, ports) => {
      script.push({ fail: "Doravel 503" }, { pieces: ["Fat", "to."] });
      vi.useFakeTimers();
      const streamed: string[] = [];
      const reply = ports.stream(chat.id, "m", [{ role: "user", content: "x" }], (text) => streamed.push(text));
      await vi.runAllTimersAsync();
      seen.push(await reply, streamed, requests.map((r) => r.model));
      vi.useRealTimers();
      ports.show(chat.id, "⋯ dal vivo");
      seen.push(liveText());
      chat.messages.push({ role: "user", content: "⚙ list_dir: a b" });
      ports.redraw();
      seen.push(notices().at(-1), ports.isShown(chat));
      store.currentChatIds.set("workloft", "un'altra");
      seen.push(ports.isShown(chat));
      store.currentChatIds.set("workloft", chat.id);
      placeholder.content = "fine";
    });
    await type("elenca");
    expect(seen).toEqual([
      "Fatto.",
      ["Fat", "Fatto."],
      ["m", "m"],
      "⋯ dal vivo",
      "⚙ list_dir: a b",
      true,
      false,
    ]);
  });

  it("shows the phone dispatch notice for an auto-approved send", async () => {
    let seen: (string | null)[] = [];
    vi.mocked(backend.streamChat).mockImplementationOnce(async (_model, _messages, onPiece) => {
      seen = notices();
      onPiece("ok");
    });
    await type("task", true);
    expect(seen).toEqual([send.DISPATCH_NOTICE]);
  });
});

describe("signed in to an account", () => {
  beforeEach(() => {
    localStorage.setItem("ts-account", JSON.stringify({ email: "ada@example.org", exp: Date.now() + 3_480_000 }));
    vi.mocked(backend.loadBackendConfig).mockResolvedValue({ url: "http://127.0.0.1:8790", key: "" });
  });

  it("the first send without a key makes one, announces it and goes on; the next makes none", async () => {
    vi.mocked(cloud.createApiKey).mockResolvedValue("sk-made");
    vi.mocked(backend.saveBackendConfig).mockImplementation(async (config) => {
      vi.mocked(backend.loadBackendConfig).mockResolvedValue(config);
    });
    let seen: (string | null)[] = [];
    vi.mocked(backend.streamChat).mockImplementationOnce(async (model, messages, onPiece) => {
      requests.push({ model, messages: structuredClone(messages) as Msg[] });
      seen = notices();
      onPiece("ciao!");
    });
    await type("ciao");
    expect(backend.saveBackendConfig).toHaveBeenCalledWith({ url: "http://127.0.0.1:8790", key: "sk-made" });
    expect(seen).toEqual(["Chiave API creata automaticamente sul tuo account 127.0.0.1:8793."]);
    expect(store.currentChat().messages.at(-1)!.content).toBe("ciao!");
    await type("ancora");
    expect(cloud.createApiKey).toHaveBeenCalledTimes(1);
    expect(requests).toHaveLength(2);
  });

  it("says to retry when the account cannot make a key, and loses nothing", async () => {
    vi.mocked(cloud.createApiKey).mockResolvedValue(null);
    await type("ciao");
    const chat = store.currentChat();
    expect(chat.messages.map((m) => m.content)).toEqual(["ciao", send.NO_KEY_SIGNED_IN]);
    expect((document.querySelector("#settings") as HTMLDialogElement).open).toBe(true);
    expect(JSON.parse(localStorage.getItem("ts-chats")!)[0].messages).toHaveLength(2);
    expect(requests).toEqual([]);
  });

  it("a pull during a streamed reply keeps the reply, and the chat is stored with it", async () => {
    vi.mocked(backend.loadBackendConfig).mockResolvedValue({ url: "http://127.0.0.1:8790", key: "k-1" });
    const { syncPage } = await import("./account-page");
    const { syncChats } = await import("../account/sync");
    const gate = deferred();
    script = [{ pieces: ["una ", "risposta"], gate: gate.promise }];
    const sending = type("domanda");
    await vi.waitFor(() => expect(state.busyChats.size).toBe(1));
    const chat = store.currentChat();
    vi.mocked(cloud.pullChats).mockResolvedValue([
      { id: chat.id, ts: chat.ts + 1, title: "altro dispositivo", messages: [{ role: "user", content: "vecchio" }] } as never,
    ]);
    await syncChats(syncPage);
    gate.open();
    await sending;
    expect(chat.messages.map((m) => m.content)).toEqual(["domanda", "una risposta"]);
    const stored = JSON.parse(localStorage.getItem("ts-chats")!) as { id: string; messages: Msg[] }[];
    expect(stored.find((c) => c.id === chat.id)!.messages.at(-1)!.content).toBe("una risposta");
  });
});
