import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../platform/dialog", () => ({ ask: vi.fn() }));
vi.mock("../platform/opener", () => ({ openUrl: vi.fn() }));
vi.mock("../platform/event", () => ({ listen: vi.fn() }));

import { ask } from "../platform/dialog";
import { listen } from "../platform/event";
import { FakeKeychain, mockInvoke, type NativeHandler } from "../platform/test-support";
import { CONNECTORS_KEY } from "./connectors";
import {
  CONSENT_REFUSED_MESSAGE,
  listenForStop,
  MAX_AGENT_TURNS,
  NUDGE_MESSAGE,
  REMINDER,
  runAgentLoop,
  STOP_TEXT,
} from "./loop";
import { CODING_AGENT_PROMPT, CODING_PRIMING, OPERATOR_AGENT_PROMPT, OPERATOR_PRIMING } from "./prompts";
import type { AgentChat, AgentMessage, LoopPorts } from "./types";

type Step = string | ((messages: AgentMessage[], onText: (text: string) => void) => Promise<string>);

// The page around the run: a scripted model, a live reply and redraws that are
// only recorded, and the current chat of each surface ("workloft" on screen).
const streamMock = vi.fn<LoopPorts["stream"]>();
const updateLive = vi.fn<LoopPorts["show"]>();
const renderChat = vi.fn<LoopPorts["redraw"]>();
const currentChatIds = new Map<string, string>();
const ports: LoopPorts = {
  stream: streamMock,
  show: updateLive,
  redraw: renderChat,
  isShown: (chat) => currentChatIds.get("workloft") === chat.id,
};
const askMock = vi.mocked(ask);
const nativeMock = vi.fn<NativeHandler>();
// An empty keychain: no connector has a stored header value.
mockInvoke(new FakeKeychain().answering(nativeMock));

let pressStop: () => void;
/** What each native command does; cowork_overlay answers null by default. */
let commands: Record<string, (args: Record<string, unknown>) => Promise<unknown>>;
/** The dialog answers, in order; a dialog beyond them answers yes. */
let answers: boolean[];
/** The requests each model turn received. */
let requests: AgentMessage[][];

function script(...steps: Step[]): void {
  streamMock.mockImplementation(async (_chatId, _model, messages, onText) => {
    requests.push(structuredClone(messages) as AgentMessage[]);
    const step = steps.shift();
    if (step === undefined) throw new Error("the model was asked more often than scripted");
    if (typeof step === "string") {
      onText(step);
      return step;
    }
    return step(messages as AgentMessage[], onText);
  });
}

const fence = "```";
const toolReply = (tool: string, args: Record<string, unknown> = {}, around = "") =>
  `${around}${fence}tessary-tool\n${JSON.stringify({ tool, args })}\n${fence}`;

function newChat(surface: "workloft" | "quillan", text = "Elenca /tmp"): { chat: AgentChat; placeholder: AgentMessage } {
  const placeholder: AgentMessage = { role: "assistant", content: "" };
  const chat: AgentChat = { id: `chat-${surface}-${Math.random()}`, surface, messages: [{ role: "user", content: text }, placeholder] };
  return { chat, placeholder };
}

const overlayCalls = () =>
  nativeMock.mock.calls.filter(([cmd]) => cmd === "cowork_overlay").map(([, args]) => (args as { show: boolean }).show);
const contents = (chat: AgentChat) => chat.messages.map((m) => m.content);

beforeAll(async () => {
  vi.mocked(listen).mockImplementation(async (event, handler) => {
    expect(event).toBe("cowork-stop");
    pressStop = () => handler(undefined as never);
    return () => {};
  });
  await listenForStop();
});

beforeEach(() => {
  vi.clearAllMocks();
  localStorage.clear();
  requests = [];
  answers = [];
  commands = {
    cowork_overlay: async () => null,
    cowork_list: async (a) => `voci di ${String(a.path)}`,
    cowork_read: async (a) => `contenuto di ${String(a.path)}`,
    cowork_write: async () => "scritti",
    cowork_bash: async () => "OK",
    cowork_screen_read: async () => "Finder",
  };
  nativeMock.mockImplementation(async (cmd, args) => {
    const body = commands[cmd];
    if (!body) throw new Error(`unexpected command ${cmd}`);
    return body((args ?? {}) as Record<string, unknown>);
  });
  askMock.mockImplementation(async () => answers.shift() ?? true);
  currentChatIds.clear();
});

describe("requests and final answers", () => {
  it("a reply without a block ends the run after one call; the hide still runs", async () => {
    const { chat, placeholder } = newChat("workloft");
    script("Fatto.");
    await runAgentLoop(chat, placeholder, "tessary-silvant-vl7", ports, false);
    expect(streamMock).toHaveBeenCalledTimes(1);
    expect(streamMock.mock.calls[0]![0]).toBe(chat.id);
    expect(streamMock.mock.calls[0]![1]).toBe("tessary-silvant-vl7");
    expect(contents(chat)).toEqual(["Elenca /tmp", "Fatto."]);
    expect(overlayCalls()).toEqual([false]);
    expect(vi.mocked(updateLive)).toHaveBeenLastCalledWith(chat.id, "Fatto.");
  });

  it.each([
    ["workloft", OPERATOR_AGENT_PROMPT, OPERATOR_PRIMING],
    ["quillan", CODING_AGENT_PROMPT, CODING_PRIMING],
  ] as const)("%s request: prompt + connectors, priming, history with the reminder in the request only", async (surface, prompt, priming) => {
    localStorage.setItem(CONNECTORS_KEY, JSON.stringify([{ name: "gh", base: "https://api.github.com", note: "" }]));
    const { chat, placeholder } = newChat(surface);
    chat.messages.splice(0, 0, { role: "user", content: "prima" }, { role: "assistant", content: "" });
    script(toolReply("list_dir", { path: "/tmp" }), "Fatto.");
    await runAgentLoop(chat, placeholder, "m", ports, true);

    const [first, second] = requests;
    expect(first![0]!.role).toBe("system");
    expect(first![0]!.content.startsWith(prompt)).toBe(true);
    expect(first![0]!.content.slice(prompt.length)).toMatch(/^\n\nCONNETTORI dell'utente[\s\S]*- gh → https:\/\/api\.github\.com · API REST$/);
    expect(first!.slice(1, 3)).toEqual(priming);
    expect(first!.slice(3)).toEqual([
      { role: "user", content: "prima" },
      { role: "assistant", content: "" },
      { role: "user", content: `Elenca /tmp${REMINDER}` },
    ]);
    // Turn two: the tool result is a protocol message, so the reminder stays on the user's text.
    expect(second!.slice(5).map((m) => m.content)).toEqual([
      `Elenca /tmp${REMINDER}`,
      toolReply("list_dir", { path: "/tmp" }),
      "⚙ list_dir: voci di /tmp",
    ]);
    expect(chat.messages[2]!.content).toBe("Elenca /tmp");
  });

  it("a failing model call passes on after the hide and leaves earlier replies alone", async () => {
    const { chat, placeholder } = newChat("workloft");
    script(toolReply("bash", { command: "ls" }), async () => {
      throw new Error("Doravel 503");
    });
    await expect(runAgentLoop(chat, placeholder, "m", ports, false)).rejects.toThrow("Doravel 503");
    expect(overlayCalls()).toEqual([true, false]);
    expect(contents(chat)).toEqual(["Elenca /tmp", toolReply("bash", { command: "ls" }), "⚙ bash: OK", ""]);
    expect(chat.messages.at(-1)!.role).toBe("assistant");
  });
});

describe("nudge", () => {
  it("is sent once; a second no-access reply is the final answer", async () => {
    const { chat, placeholder } = newChat("workloft");
    script("Mi spiace, NON HO L'ACCESSO al tuo computer.", "Purtroppo non posso controllare il Mac.");
    await runAgentLoop(chat, placeholder, "m", ports, false);
    expect(contents(chat)).toEqual([
      "Elenca /tmp",
      "Mi spiace, NON HO L'ACCESSO al tuo computer.",
      NUDGE_MESSAGE,
      "Purtroppo non posso controllare il Mac.",
    ]);
  });

  it("is not sent for a reply with a tool block: the tool runs", async () => {
    const { chat, placeholder } = newChat("workloft");
    script(toolReply("bash", { command: "ls" }, "Dici che non ho accesso? Ecco:\n"), "Fatto.");
    await runAgentLoop(chat, placeholder, "m", ports, true);
    expect(contents(chat)).toContain("⚙ bash: OK");
    expect(contents(chat)).not.toContain(NUDGE_MESSAGE);
  });
});

describe("stop", () => {
  it("during a command: the result is stored and the next turn makes no model call", async () => {
    const { chat, placeholder } = newChat("workloft");
    commands.cowork_bash = async () => {
      pressStop();
      return "OK";
    };
    script(toolReply("bash", { command: "sleep 5" }));
    await runAgentLoop(chat, placeholder, "m", ports, false);
    expect(streamMock).toHaveBeenCalledTimes(1);
    expect(contents(chat)).toEqual(["Elenca /tmp", toolReply("bash", { command: "sleep 5" }), "⚙ bash: OK", STOP_TEXT]);
  });

  it("during a streamed tool reply: the reply gets the stop text and the tool does not run", async () => {
    const { chat, placeholder } = newChat("workloft");
    const reply = toolReply("bash", { command: "rm -rf build" });
    script(async (_m, onText) => {
      onText(reply.slice(0, 10));
      pressStop();
      onText(reply);
      return reply;
    });
    await runAgentLoop(chat, placeholder, "m", ports, true);
    expect(contents(chat)).toEqual(["Elenca /tmp", `${reply}\n\n${STOP_TEXT}`]);
    expect(nativeMock.mock.calls.map(([cmd]) => cmd)).toEqual(["cowork_overlay"]);
  });

  it("during the final answer: the answer completes without the stop text", async () => {
    const { chat, placeholder } = newChat("quillan");
    script(async (_m, onText) => {
      pressStop();
      onText("Ecco il riepilogo.");
      return "Ecco il riepilogo.";
    });
    await runAgentLoop(chat, placeholder, "m", ports, false);
    expect(contents(chat)).toEqual(["Elenca /tmp", "Ecco il riepilogo."]);
  });

  it("reaches every run in progress, and no run started after it", async () => {
    pressStop(); // no run in progress: nothing to stop
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const a = newChat("workloft");
    const b = newChat("quillan");
    const reply = toolReply("bash", { command: "true" });
    script(
      async () => {
        await held;
        return reply;
      },
      async () => {
        await held;
        return reply;
      },
    );
    const runs = [runAgentLoop(a.chat, a.placeholder, "m", ports, true), runAgentLoop(b.chat, b.placeholder, "m", ports, true)];
    await vi.waitFor(() => expect(streamMock).toHaveBeenCalledTimes(2));
    pressStop();
    pressStop();
    release();
    await Promise.all(runs);
    for (const { chat } of [a, b]) expect(chat.messages.at(-1)!.content).toBe(`${reply}\n\n${STOP_TEXT}`);

    const c = newChat("workloft");
    script("Fatto.");
    await runAgentLoop(c.chat, c.placeholder, "m", ports, false);
    expect(contents(c.chat)).toEqual(["Elenca /tmp", "Fatto."]);
  });
});

describe("turn limit", () => {
  it("twelve tool calls leave the thirteenth placeholder empty", async () => {
    const { chat, placeholder } = newChat("workloft");
    script(...Array.from({ length: MAX_AGENT_TURNS }, (_, i) => toolReply("bash", { command: `echo ${i}` })));
    await runAgentLoop(chat, placeholder, "m", ports, true);
    expect(MAX_AGENT_TURNS).toBe(12);
    expect(streamMock).toHaveBeenCalledTimes(12);
    expect(chat.messages).toHaveLength(1 + 12 * 2 + 1);
    expect(chat.messages.at(-2)).toEqual({ role: "user", content: "⚙ bash: OK" });
    expect(chat.messages.at(-1)).toEqual({ role: "assistant", content: "" });
  });
});

describe("consent", () => {
  it("is asked again after a refusal, then not after a tool has run", async () => {
    const { chat, placeholder } = newChat("workloft");
    answers = [false, true];
    script(toolReply("read_file", { path: "/a" }), toolReply("read_file", { path: "/a" }), toolReply("screen_read"), "Fatto.");
    await runAgentLoop(chat, placeholder, "m", ports, false);
    expect(askMock).toHaveBeenCalledTimes(2);
    expect(askMock.mock.calls.every(([, o]) => o?.kind === "info")).toBe(true);
    expect(contents(chat).filter((c) => c.startsWith("⚙ "))).toEqual([
      CONSENT_REFUSED_MESSAGE,
      "⚙ read_file: contenuto di /a",
      "⚙ screen_read: Finder",
    ]);
  });

  it("is not asked after a confirmed bash", async () => {
    const { chat, placeholder } = newChat("workloft");
    script(toolReply("bash", { command: "ls" }), toolReply("read_file", { path: "/a" }), "Fatto.");
    await runAgentLoop(chat, placeholder, "m", ports, false);
    expect(askMock.mock.calls.map(([, o]) => o?.kind)).toEqual(["warning"]);
  });

  it("is asked again after a refused confirmation and after a refused address", async () => {
    const { chat, placeholder } = newChat("workloft");
    answers = [false, true, true];
    script(toolReply("bash", { command: "ls" }), toolReply("open_url", { url: "ftp://x" }), toolReply("list_dir"), "Fatto.");
    await runAgentLoop(chat, placeholder, "m", ports, false);
    expect(askMock.mock.calls.map(([, o]) => o?.kind)).toEqual(["warning", "info", "info"]);
    expect(contents(chat)).toContain("⚙ bash: RIFIUTATO dall'utente");
    expect(contents(chat)).toContain("⚙ open_url: ERRORE: url non valido");
  });

  it("an auto-approved run shows no dialog; a run the user starts meanwhile still asks", async () => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const dispatched = newChat("workloft");
    const mine = newChat("workloft");
    script(
      async () => {
        await held;
        return toolReply("bash", { command: "ls" });
      },
      toolReply("read_file", { path: "/a" }),
      "Fatto.",
      "Fatto.",
    );
    const first = runAgentLoop(dispatched.chat, dispatched.placeholder, "m", ports, true);
    await vi.waitFor(() => expect(streamMock).toHaveBeenCalledTimes(1));
    const second = runAgentLoop(mine.chat, mine.placeholder, "m", ports, false);
    await vi.waitFor(() => expect(askMock).toHaveBeenCalledTimes(1));
    release();
    await Promise.all([first, second]);
    expect(askMock).toHaveBeenCalledTimes(1);
    expect(contents(dispatched.chat)).toContain("⚙ bash: OK");
  });

  it("a consent dialog that cannot be shown ends the run like a model failure", async () => {
    const { chat, placeholder } = newChat("workloft");
    askMock.mockRejectedValue(new Error("no display"));
    script(toolReply("screen_read"));
    await expect(runAgentLoop(chat, placeholder, "m", ports, false)).rejects.toThrow("no display");
    expect(overlayCalls()).toEqual([false]);
  });
});

describe("overlay and chat drawing", () => {
  it("shows the overlay once, right before the first effect of an operator run", async () => {
    const { chat, placeholder } = newChat("workloft");
    const order: string[] = [];
    commands.cowork_overlay = async (a) => void order.push(`overlay ${String(a.show)}`);
    commands.cowork_list = async () => (order.push("list"), "x");
    script(toolReply("list_dir"), toolReply("list_dir"), "Fatto.");
    await runAgentLoop(chat, placeholder, "m", ports, true);
    expect(order).toEqual(["overlay true", "list", "list", "overlay false"]);
  });

  it("a failing overlay command is ignored", async () => {
    const { chat, placeholder } = newChat("workloft");
    commands.cowork_overlay = async () => {
      throw "finestra mancante";
    };
    script(toolReply("bash", { command: "ls" }), "Fatto.");
    await runAgentLoop(chat, placeholder, "m", ports, true);
    expect(contents(chat)).toEqual(["Elenca /tmp", toolReply("bash", { command: "ls" }), "⚙ bash: OK", "Fatto."]);
  });

  it("a coding run never shows it and does not hide an operator run's overlay", async () => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const operator = newChat("workloft");
    const coding = newChat("quillan");
    commands.cowork_bash = async (a) => {
      if (a.command === "slow") await held;
      return "OK";
    };
    script(toolReply("bash", { command: "slow" }), toolReply("screen_read"), "Fatto.", "Fatto.");
    const op = runAgentLoop(operator.chat, operator.placeholder, "m", ports, true);
    await vi.waitFor(() => expect(overlayCalls()).toEqual([true]));
    await runAgentLoop(coding.chat, coding.placeholder, "m", ports, true);
    expect(contents(coding.chat)).toContain("⚙ screen_read: Finder");
    expect(overlayCalls()).toEqual([true]);
    release();
    await op;
    expect(overlayCalls()).toEqual([true, false]);
  });

  it("an operator run's end hides it while a run that never showed it is still in progress", async () => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const coding = newChat("quillan");
    const operator = newChat("workloft");
    script(
      async () => {
        await held;
        return "Fatto.";
      },
      toolReply("bash", { command: "ls" }),
      "Fatto.",
    );
    const slow = runAgentLoop(coding.chat, coding.placeholder, "m", ports, true);
    await vi.waitFor(() => expect(streamMock).toHaveBeenCalledTimes(1));
    await runAgentLoop(operator.chat, operator.placeholder, "m", ports, true);
    expect(overlayCalls()).toEqual([true, false]);
    release();
    await slow;
  });

  it("draws the chat after each pushed placeholder only while it is shown", async () => {
    const shown = newChat("workloft");
    currentChatIds.set("workloft", shown.chat.id);
    script(toolReply("bash", { command: "ls" }), "Fatto.");
    await runAgentLoop(shown.chat, shown.placeholder, "m", ports, true);
    expect(renderChat).toHaveBeenCalledTimes(1);

    currentChatIds.set("workloft", "another chat");
    const hidden = newChat("workloft");
    script(toolReply("bash", { command: "ls" }), "Fatto.");
    await runAgentLoop(hidden.chat, hidden.placeholder, "m", ports, true);
    expect(renderChat).toHaveBeenCalledTimes(1);
  });
});
