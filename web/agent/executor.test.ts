import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../platform/dialog", () => ({ ask: vi.fn() }));
vi.mock("../platform/opener", () => ({ openUrl: vi.fn() }));

import { ask } from "../platform/dialog";
import { FakeKeychain, mockInvoke, type NativeHandler } from "../platform/test-support";
import { openUrl } from "../platform/opener";
import { CONNECTORS_KEY } from "./connectors";
import { askToolConsent, executeTool, REFUSED } from "./executor";
import type { ToolCall } from "./protocol";

const askMock = vi.mocked(ask);
const nativeMock = vi.fn<NativeHandler>();
// An empty keychain: no connector has a stored header value.
mockInvoke(new FakeKeychain().answering(nativeMock));
const openMock = vi.mocked(openUrl);

/** Records the order of the effects a call has. */
let events: string[];
const beforeRun = vi.fn(async () => {
  events.push("beforeRun");
});

beforeEach(() => {
  vi.clearAllMocks();
  localStorage.clear();
  events = [];
  askMock.mockImplementation(async (message) => {
    events.push(`ask:${message}`);
    return true;
  });
  nativeMock.mockImplementation(async (cmd, args) => {
    events.push(`invoke:${cmd}`);
    return `${cmd} ok ${JSON.stringify(args ?? null)}`;
  });
  openMock.mockImplementation(async () => {
    events.push("open");
  });
});

const call = (tool: string, args: ToolCall["args"] = {}): ToolCall => ({ tool, args });

describe("executeTool confirmations", () => {
  it.each([
    ["write_file", { path: "/tmp/a", content: "x" }, "cowork_write"],
    ["bash", { command: "ls" }, "cowork_bash"],
    ["applescript", { script: "beep" }, "cowork_applescript"],
  ])("%s asks a warning box, then runs after beforeRun", async (tool, args, command) => {
    const result = await executeTool(call(tool, args), beforeRun);
    expect(result).toBe(`${command} ok ${JSON.stringify(args)}`);
    expect(askMock).toHaveBeenCalledWith(expect.any(String), { title: "Tessary Workloft", kind: "warning" });
    expect(events.map((e) => e.split(":")[0])).toEqual(["ask", "beforeRun", "invoke"]);
  });

  it.each(["write_file", "bash", "applescript", "connector"])("%s refused: no beforeRun, no effect", async (tool) => {
    askMock.mockResolvedValue(false);
    expect(await executeTool(call(tool, { path: "/tmp/a", name: "gh" }), beforeRun)).toBe(REFUSED);
    expect(REFUSED).toBe("RIFIUTATO dall'utente");
    expect(beforeRun).not.toHaveBeenCalled();
    expect(nativeMock).not.toHaveBeenCalled();
  });

  it.each(["write_file", "bash", "applescript", "connector"])("%s with autoApprove shows no dialog", async (tool) => {
    localStorage.setItem(CONNECTORS_KEY, JSON.stringify([{ name: "gh", base: "https://api.github.com" }]));
    await executeTool(call(tool, { name: "gh", path: "/a", command: "true", script: "x", content: "" }), beforeRun, true);
    expect(askMock).not.toHaveBeenCalled();
    expect(beforeRun).toHaveBeenCalledTimes(1);
    expect(nativeMock).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["no content", { path: "/tmp/e" }, "(0 caratteri)", ""],
    ["accent and emoji count UTF-16 units", { path: "/tmp/u", content: "é😀" }, "(3 caratteri)", "é😀"],
  ])("write_file announces %s", async (_name, args, count, written) => {
    await executeTool(call("write_file", args), beforeRun);
    expect(askMock.mock.calls[0]![0]).toBe(`Scrivo il file?\n\n${args.path}\n${count}`);
    expect(nativeMock).toHaveBeenCalledWith("cowork_write", { path: args.path, content: written });
  });

  it("bash and applescript show their text", async () => {
    await executeTool(call("bash", { command: "ls -la" }), beforeRun);
    await executeTool(call("applescript", { script: 'tell application "Safari" to activate' }), beforeRun);
    expect(askMock.mock.calls.map((c) => c[0])).toEqual([
      "Eseguo questo comando?\n\nls -la",
      'Eseguo questo AppleScript (mouse/tastiera/app)?\n\ntell application "Safari" to activate',
    ]);
  });

  it("bash without command is confirmed, then the bridge's refusal comes back as ERRORE", async () => {
    nativeMock.mockRejectedValue("argomenti non validi: manca la chiave command");
    const result = await executeTool(call("bash"), beforeRun);
    expect(askMock).toHaveBeenCalledTimes(1);
    expect(result).toBe("ERRORE: argomenti non validi: manca la chiave command");
  });
});

describe("executeTool read-only tools", () => {
  it.each([
    ["read_file", { path: "/etc/hosts" }, "cowork_read", { path: "/etc/hosts" }],
    ["list_dir", { path: "" }, "cowork_list", { path: "." }],
    ["list_dir", {}, "cowork_list", { path: "." }],
    ["list_dir", { path: "/tmp" }, "cowork_list", { path: "/tmp" }],
    ["screen_read", {}, "cowork_screen_read", {}],
  ])("%s %j runs without a dialog", async (tool, args, command, sent) => {
    await executeTool(call(tool, args), beforeRun);
    expect(askMock).not.toHaveBeenCalled();
    expect(nativeMock).toHaveBeenCalledWith(command, sent);
    expect(events).toEqual(["beforeRun", `invoke:${command}`]);
  });

  it.each([
    ["capital scheme", "HTTPS://example.com"],
    ["ftp", "ftp://example.com/f"],
    ["file", "file:///etc/passwd"],
    ["missing", undefined],
    ["not text", 42],
  ])("open_url refuses a %s address", async (_name, url) => {
    expect(await executeTool(call("open_url", { url }), beforeRun)).toBe("ERRORE: url non valido");
    expect(openMock).not.toHaveBeenCalled();
    expect(beforeRun).not.toHaveBeenCalled();
  });

  it("open_url opens http and https addresses in the browser", async () => {
    expect(await executeTool(call("open_url", { url: "https://example.com/a?b" }), beforeRun)).toBe(
      "aperto https://example.com/a?b",
    );
    expect(openMock).toHaveBeenCalledWith("https://example.com/a?b");
    expect(events).toEqual(["beforeRun", "open"]);
  });
});

describe("executeTool connector", () => {
  beforeEach(() => {
    localStorage.setItem(CONNECTORS_KEY, JSON.stringify([{ name: "gh", base: "https://api.github.com" }]));
  });

  it("announces method in capitals, the path as written and 300 units of the body; sends it whole", async () => {
    const body = "x".repeat(299) + "é" + "TAIL";
    await executeTool(call("connector", { name: "gh", method: "post", path: "repos", body }), beforeRun);
    expect(askMock.mock.calls[0]![0]).toBe(`Chiamo il connettore "gh"?\n\nPOST repos\n${"x".repeat(299)}é`);
    expect(nativeMock).toHaveBeenCalledWith("connector_fetch", {
      method: "POST",
      url: "https://api.github.com/repos",
      headers: [],
      body,
    });
  });

  it("announces GET and / when method and path are absent", async () => {
    await executeTool(call("connector", { name: "gh" }), beforeRun);
    expect(askMock.mock.calls[0]![0]).toBe('Chiamo il connettore "gh"?\n\nGET /');
  });

  it("confirms an unknown connector before answering that it does not exist", async () => {
    const result = await executeTool(call("connector", { name: "nope" }), beforeRun);
    expect(askMock).toHaveBeenCalledTimes(1);
    expect(result).toBe('ERRORE: connettore "nope" inesistente (configurali in ⚙ Impostazioni → Connettori)');
  });

  it.each([["DELETE"], 5, null, { verb: "GET" }])(
    "refuses the method %j, which is not text, before any dialog",
    async (method) => {
      for (const autoApprove of [false, true]) {
        const result = await executeTool(call("connector", { name: "gh", method }), beforeRun, autoApprove);
        expect(result).toBe('ERRORE: connettore: l\'argomento "method" deve essere un testo');
      }
      expect(askMock).not.toHaveBeenCalled();
      expect(beforeRun).not.toHaveBeenCalled();
      expect(nativeMock).not.toHaveBeenCalled();
    },
  );

  it.each([
    ["a pair across the cut", "x".repeat(299) + "😀tail", "x".repeat(299)],
    ["a pair ending at the cut", "x".repeat(298) + "😀tail", "x".repeat(298) + "😀"],
    ["a lone low half at the cut", "x".repeat(299) + "\udc00tail", "x".repeat(299) + "\udc00"],
  ])("never splits a surrogate pair of the body: %s", async (_name, body, head) => {
    await executeTool(call("connector", { name: "gh", method: "POST", path: "/p", body }), beforeRun);
    expect(askMock.mock.calls[0]![0]).toBe(`Chiamo il connettore "gh"?\n\nPOST /p\n${head}`);
    expect(nativeMock.mock.calls[0]![1]).toMatchObject({ body });
  });

  it.each([{ name: null }, { name: "gh", path: null }])("fails %j like any argument that is not text", async (args) => {
    const result = await executeTool(call("connector", args), beforeRun, true);
    expect(result).toBe(
      `ERRORE: connettore: l'argomento "${args.name === null ? "name" : "path"}" deve essere un testo`,
    );
    expect(nativeMock).not.toHaveBeenCalled();
  });

  it("reports a name that is not text in the executor's words", async () => {
    const result = await executeTool(call("connector", { name: 5 }), beforeRun, true);
    expect(result.startsWith("ERRORE: ")).toBe(true);
    expect(nativeMock).not.toHaveBeenCalled();
  });
});

describe("executeTool failures and unknown tools", () => {
  it("answers a tool outside the set at once, with no dialog and no beforeRun", async () => {
    expect(await executeTool(call("Bash", { command: "ls" }), beforeRun)).toBe('ERRORE: strumento sconosciuto "Bash"');
    expect(askMock).not.toHaveBeenCalled();
    expect(beforeRun).not.toHaveBeenCalled();
  });

  it.each([
    ["a plain-text rejection", () => nativeMock.mockRejectedValue("No such file or directory (os error 2)"), "read_file"],
    ["an Error", () => nativeMock.mockRejectedValue(new Error("boom")), "read_file"],
    ["a failing dialog", () => askMock.mockRejectedValue(new Error("no display")), "bash"],
    ["a failing opener", () => openMock.mockRejectedValue(new Error("no browser")), "open_url"],
  ])("turns %s into ERRORE text", async (_name, arrange, tool) => {
    arrange();
    const result = await executeTool(call(tool, { path: "/x", command: "ls", url: "https://a.example" }), beforeRun);
    expect(result).toMatch(/^ERRORE: (No such file or directory \(os error 2\)|boom|no display|no browser)$/);
  });

  it("calls beforeRun at most once and survives without one", async () => {
    await executeTool(call("read_file", { path: "/a" }), beforeRun);
    expect(beforeRun).toHaveBeenCalledTimes(1);
    expect(await executeTool(call("read_file", { path: "/a" }))).toContain("cowork_read ok");
  });
});

describe("askToolConsent", () => {
  it.each([
    [true, true],
    [false, false],
  ])("answer %s gives %s, asked as an info box", async (answer, expected) => {
    askMock.mockResolvedValue(answer);
    expect(await askToolConsent()).toBe(expected);
    expect(askMock).toHaveBeenCalledWith(
      "Tessary Workloft vuole usare gli strumenti sul tuo Mac per questo compito (lettura schermo/file o apertura link).\n\nGli concedi il controllo?",
      { title: "Tessary Workloft", kind: "info" },
    );
  });

  it("passes a dialog failure to the caller", async () => {
    askMock.mockRejectedValue(new Error("no display"));
    await expect(askToolConsent()).rejects.toThrow("no display");
  });
});
