import { beforeEach, describe, expect, it, vi } from "vitest";
import { clock, json, keychain, secrets, serve, signIn, useVirtualClock, type Sent } from "./test-support";
import { mockInvoke } from "../platform/test-support";

mockInvoke(keychain.answering());

import {
  dispatchOutput,
  dispatchSwitched,
  isMobileAgent,
  PHONE_NO_ANSWER,
  PHONE_RUNNING,
  PHONE_SENT,
  PHONE_SIGNED_OUT,
  runNextDispatch,
  sendToMac,
  SWITCH_SIGNED_OUT,
  type DispatchPage,
} from "./dispatch";

beforeEach(() => {
  localStorage.clear();
  secrets.clear();
  useVirtualClock();
});

const assistant = (content: string) => ({ role: "assistant", content });

describe("the reported output", () => {
  const tool = '```tessary-tool\n{"tool":"bash","args":{"command":"ls"}}\n```';
  it.each([
    ["the last answer without a tool block", [assistant("first"), assistant("done: 3 files"), assistant(tool)], "done: 3 files"],
    ["skipping blank answers and user messages", [assistant("ok"), assistant("  \n"), { role: "user", content: "x" }], "ok"],
    ["Completato. when every answer calls a tool", [{ role: "user", content: "t" }, assistant(tool)], "Completato."],
    ["Completato. for an empty chat", [], "Completato."],
  ])("is %s", (_name, messages, expected) => {
    expect(dispatchOutput(messages)).toBe(expected);
  });

  it("is cut to its first 60000 units", () => {
    expect(dispatchOutput([assistant("x".repeat(70_000))])).toBe("x".repeat(60_000));
  });
});

describe("the switch", () => {
  it("turned on while signed out stays off, is stored off and says why", () => {
    expect(dispatchSwitched(true)).toEqual({ checked: false, error: SWITCH_SIGNED_OUT });
    expect(localStorage.getItem("ts-dispatch")).toBe("0");
  });

  it("turned on while signed in is stored on; turned off is stored off", () => {
    signIn();
    expect(dispatchSwitched(true)).toEqual({ checked: true, error: null });
    expect(localStorage.getItem("ts-dispatch")).toBe("1");
    expect(dispatchSwitched(false)).toEqual({ checked: false, error: null });
    expect(localStorage.getItem("ts-dispatch")).toBe("0");
  });

  it.each([
    ["Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", true],
    ["Mozilla/5.0 (Linux; android 14; Pixel 8)", true],
    ["Mozilla/5.0 (iPad; CPU OS 17_0)", true],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", false],
  ])("%s is a phone: %s", (agent, expected) => {
    expect(isMobileAgent(agent)).toBe(expected);
  });
});

describe("runNextDispatch", () => {
  /** A page whose send writes `reply` (or fails) into the task's chat. */
  function taskPage(reply: string | Error) {
    const chat = { messages: [] as { role: string; content: string }[] };
    const page: DispatchPage = {
      openTaskChat: vi.fn(() => chat),
      sendTask: vi.fn(async (text: string) => {
        if (reply instanceof Error) throw reply;
        chat.messages.push({ role: "user", content: text }, assistant(reply));
      }),
    };
    return page;
  }

  function queue(next: Record<string, unknown>): Sent[] {
    return serve(({ body }) => (body.action === "next" ? json(200, next) : json(200, {})));
  }

  it("runs the next task with auto-approval and reports its answer", async () => {
    signIn(clock.now + 3_480_000);
    localStorage.setItem("ts-dispatch", "1");
    const sent = queue({ id: "t1", task: "list my files" });
    const page = taskPage("3 files");
    await runNextDispatch(page);
    expect(page.sendTask).toHaveBeenCalledWith("list my files");
    expect(sent.map((s) => s.body)).toEqual([
      { credential: "id-1", action: "next" },
      { credential: "id-1", action: "update", id: "t1", output: "3 files", status: "done" },
    ]);
  });

  it("reports a failure that reaches it as an error", async () => {
    signIn(clock.now + 3_480_000);
    localStorage.setItem("ts-dispatch", "1");
    const sent = queue({ id: "t1", task: "x" });
    await runNextDispatch(taskPage(new Error("allegato illeggibile")));
    expect(sent[1]!.body).toMatchObject({ id: "t1", output: "ERRORE sul Mac: allegato illeggibile", status: "error" });
  });

  it.each([
    ["signed out with the switch on", () => localStorage.setItem("ts-dispatch", "1")],
    ["signed in with the switch off", () => signIn(clock.now + 3_480_000)],
  ])("asks the cloud nothing %s", async (_name, arrange) => {
    arrange();
    const sent = queue({ id: "t1", task: "x" });
    await runNextDispatch(taskPage("r"));
    expect(sent).toEqual([]);
  });

  it("does nothing on an empty queue, and a tick during a running task does nothing", async () => {
    signIn(clock.now + 3_480_000);
    localStorage.setItem("ts-dispatch", "1");
    queue({ none: true });
    const idle = taskPage("r");
    await runNextDispatch(idle);
    expect(idle.openTaskChat).not.toHaveBeenCalled();

    let finish!: () => void;
    const slow: DispatchPage = {
      openTaskChat: () => ({ messages: [] }),
      sendTask: () => new Promise<void>((resolve) => (finish = resolve)),
    };
    const sent = queue({ id: "t1", task: "x" });
    const first = runNextDispatch(slow);
    await vi.waitFor(() => expect(finish).toBeDefined());
    await runNextDispatch(slow);
    finish();
    await first;
    expect(sent.map((s) => s.body.action)).toEqual(["next", "update"]);
  });
});

describe("sendToMac", () => {
  function follow(statuses: (Record<string, unknown> | null)[], sendReply: Response = json(200, { id: "t9" })) {
    let i = 0;
    const shown: string[] = [];
    serve(({ body }) => {
      if (body.action === "send") return sendReply;
      const next = statuses[Math.min(i++, statuses.length - 1)];
      return next === null ? json(500, {}) : json(200, next);
    });
    return shown;
  }

  it("shows the progress and then the Mac's output", async () => {
    signIn(clock.now + 3_480_000);
    const shown = follow([null, { status: "running" }, { status: "error", output: "ERRORE sul Mac: x" }]);
    const placeholder = { role: "assistant", content: "" };
    await sendToMac(placeholder, "task", (t) => shown.push(t));
    expect(shown).toEqual([PHONE_SENT, PHONE_RUNNING, "ERRORE sul Mac: x"]);
    expect(placeholder.content).toBe("ERRORE sul Mac: x");
  });

  it("shows Fatto. for an empty output", async () => {
    signIn(clock.now + 3_480_000);
    const shown = follow([{ status: "done", output: "" }]);
    await sendToMac({ role: "assistant", content: "" }, "task", (t) => shown.push(t));
    expect(shown.at(-1)).toBe("Fatto.");
  });

  it("appends the no-answer notice after 600 s", async () => {
    signIn(clock.now + 3_480_000);
    const start = clock.now;
    const shown = follow([{ status: "queued" }]);
    const placeholder = { role: "assistant", content: "" };
    await sendToMac(placeholder, "task", (t) => shown.push(t));
    expect(placeholder.content).toBe(PHONE_SENT + PHONE_NO_ANSWER);
    expect(clock.now - start).toBe(600_000);
  });

  it("asks to sign in first, and reports a failed send", async () => {
    const placeholder = { role: "assistant", content: "" };
    await sendToMac(placeholder, "task", () => {});
    expect(placeholder.content).toBe(PHONE_SIGNED_OUT);
    signIn(clock.now + 3_480_000);
    follow([], json(500, {}));
    await sendToMac(placeholder, "task", () => {});
    expect(placeholder.content).toBe("⚠ Invio al Mac non riuscito: controlla la connessione e riprova.");
  });
});
