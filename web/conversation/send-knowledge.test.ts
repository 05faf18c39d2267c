// @vitest-environment jsdom
// The send pipeline's on-device knowledge steps: the attach button and its chips, the
// attachment context with the "Edge" notice, and the correction capture.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { mockInvoke, type NativeHandler } from "../platform/test-support";
import { loadPage, polyfillDialogs } from "./page-fixture";

vi.mock("../gateway/backend", async () => (await import("./page-fixture")).backendStandIn());
vi.mock("../gateway/local-model", async () => (await import("./page-fixture")).localModelStandIn());
vi.mock("../agent/loop", () => ({ runAgentLoop: vi.fn() }));
vi.mock("../knowledge/knowledge", async (importOriginal) => {
  const real = await importOriginal<typeof import("../knowledge/knowledge")>();
  return { ...real, buildAttachmentContext: vi.fn(real.buildAttachmentContext) };
});

polyfillDialogs();

type Msg = import("./store").ChatMessage;

let backend: typeof import("../gateway/backend");
let knowledge: typeof import("../knowledge/knowledge");
let store: typeof import("./store");
let send: typeof import("./send");
let state: typeof import("./state");
let requests: Msg[][];
/** The notices on screen while each request streamed (the end of a send redraws them away). */
let noticesSeen: string[][];
let archives: Map<string, string>;
let files: Record<string, string>;
/** The file chooser's next answers. */
let chosen: (string[] | null)[];

/** The native side: the archives, the files to attach and the file chooser. */
const native = vi.fn<NativeHandler>(async (cmd, args) => {
  switch (cmd) {
    case "edge_load":
      return archives.get(args.name) ?? "";
    case "edge_save":
      archives.set(args.name, args.data);
      return null;
    case "bridge_read_file": {
      const content = files[args.path];
      if (content === undefined) throw "non è un file";
      return { path: args.path, name: args.path.split("/").pop(), size: content.length, truncated: false, content };
    }
    case "plugin:dialog|open":
      return chosen.shift() ?? null;
  }
  throw `unexpected ${cmd}`;
});
mockInvoke(native);

/** A document of about 15,000 characters whose section 7 is about invoices. */
const BIG = Array.from({ length: 14 }, (_, i) =>
  i === 7
    ? `Sezione ${i}: ${"la fattura del fornitore scade il trentuno dicembre e va pagata con bonifico. ".repeat(16)}`
    : `Sezione ${i}: ${`argomento${i} generico ${i} `.repeat(50)}`,
).join("\n\n");

beforeEach(async () => {
  vi.resetModules();
  await loadPage();
  backend = await import("../gateway/backend");
  knowledge = await import("../knowledge/knowledge");
  store = await import("./store");
  send = await import("./send");
  state = await import("./state");
  send.installComposer();
  const picker = document.querySelector("#model-picker") as HTMLSelectElement;
  picker.innerHTML = '<option value="tessary-silvant-vl7" selected>SILVANT vL-7 · vL-7</option>';
  requests = [];
  noticesSeen = [];
  archives = new Map();
  chosen = [];
  native.mockClear();
  files = { "/tmp/nota.txt": "Scrivi a anna@example.it per la nota.", "/tmp/Contratto.txt": BIG };
  vi.mocked(backend.loadBackendConfig).mockResolvedValue({ url: "http://127.0.0.1:8790", key: "k-1" });
  vi.mocked(backend.streamChat).mockImplementation(async (_model: string, messages: readonly { role: string; content: string }[], onPiece: (piece: string) => void) => {
    requests.push(structuredClone(messages) as Msg[]);
    noticesSeen.push(notices());
    onPiece("Risposta.");
  });
});

const input = () => document.querySelector("#input") as HTMLTextAreaElement;
const notices = () => [...document.querySelectorAll("#chat > .notice")].map((n) => n.textContent ?? "");
const chips = () => [...document.querySelectorAll("#attachments .chip")].map((c) => c.textContent);

async function pick(paths: string[] | null): Promise<void> {
  chosen.push(paths);
  (document.querySelector("#attach-btn") as HTMLButtonElement).click();
  await vi.waitFor(() => expect(chosen).toEqual([]));
  await new Promise((r) => setTimeout(r, 0));
}

describe("attach button", () => {
  it("asks for several files, shows a chip per file and the masked notice", async () => {
    await pick(["/tmp/nota.txt", "/tmp/Contratto.txt"]);
    expect(native).toHaveBeenCalledWith("plugin:dialog|open", { multiple: true, title: "Porta nel tuo Workloft" });
    expect(chips()).toEqual(["nota.txt (0 KB)", `Contratto.txt (${Math.round(BIG.length / 1024)} KB)`]);
    expect(notices().at(-1)).toBe("2 file nel Bridge, anonimizzati dal Privacy Gate.");
    expect(state.pendingAttachments.map((d) => d.content)[0]).toBe("Scrivi a [EMAIL_1] per la nota.");
  });

  it.each([
    ["a cancelled dialog", null],
    ["a pick with a file that cannot be read", ["/tmp/nota.txt", "/tmp/cartella"]],
  ])("adds nothing and shows nothing for %s", async (_, paths) => {
    const before = notices().length;
    await pick(paths);
    expect(chips()).toEqual([]);
    expect(state.pendingAttachments).toEqual([]);
    expect(notices().length).toBe(before);
  });

  it("says nothing of the Privacy Gate when it is off, and leaves the text as read", async () => {
    (document.querySelector("#privacy-gate") as HTMLInputElement).checked = false;
    await pick(["/tmp/nota.txt"]);
    expect(notices().at(-1)).toBe("1 file nel Bridge.");
    expect(state.pendingAttachments[0]!.content).toBe(files["/tmp/nota.txt"]);
  });
});

describe("sending with attachments", () => {
  it("appends the inline block and the excerpts, empties the chips and tells what stayed on the device", async () => {
    await pick(["/tmp/nota.txt", "/tmp/Contratto.txt"]);
    input().value = "quando scade la fattura del fornitore?";
    await send.sendMessage();
    const sent = requests[0]!.at(-1)!.content;
    expect(sent.startsWith("quando scade la fattura del fornitore?\n\n--- FILE: nota.txt ---\nScrivi a [EMAIL_1] per la nota.\n\n")).toBe(true);
    const excerpts = sent.split(/--- ESTRATTO Contratto\.txt · segmento \d+ \(ricerca locale sul dispositivo\) ---\n/).slice(1);
    expect(excerpts.length).toBeGreaterThan(0);
    expect(excerpts[0]).toContain("Sezione 7: la fattura del fornitore");
    expect(chips()).toEqual([]);
    expect(state.pendingAttachments).toEqual([]);
    const local = Math.round(BIG.length / 1000);
    expect(noticesSeen[0]).toEqual([
      expect.stringMatching(new RegExp(`^Edge: ${local}k caratteri elaborati sul tuo dispositivo, \\dk inviati \\(\\d segmenti pertinenti\\)\\.$`)),
    ]);
    expect(store.currentChat().title).toBe("quando scade la fattura del fornitore?");
  });

  it("puts the typed text back when the attachment step fails; nothing is appended and the files stay", async () => {
    await pick(["/tmp/nota.txt"]);
    vi.mocked(knowledge.buildAttachmentContext).mockRejectedValueOnce(new Error("indice non disponibile"));
    input().value = "  riassumi  ";
    await expect(send.sendMessage()).rejects.toThrow("indice non disponibile");
    expect(input().value).toBe("riassumi");
    expect(store.currentChat().messages).toEqual([]);
    expect(chips()).toEqual(["nota.txt (0 KB)"]);
    expect(state.pendingAttachments.length).toBe(1);
    expect(requests).toEqual([]);
  });
});

describe("correction capture", () => {
  it("records a correction of the previous answer in the work memory, and nothing for a first message", async () => {
    input().value = "No, parlavo d'altro";
    await send.sendMessage();
    input().value = "Quanto fa 2+2? Scrivi a anna@example.it";
    await send.sendMessage();
    expect(archives.has("work-memory")).toBe(false);

    input().value = "  no, fa 4  ";
    await send.sendMessage();
    await vi.waitFor(() => expect(archives.has("work-memory")).toBe(true));
    const [entry] = JSON.parse(archives.get("work-memory")!);
    expect(entry).toMatchObject({
      prompt: "Quanto fa 2+2? Scrivi a [EMAIL_1]",
      wrong: "Risposta.",
      correction: "no, fa 4",
      model: "tessary-silvant-vl7",
    });
    expect(typeof entry.ts).toBe("number");
  });
});
