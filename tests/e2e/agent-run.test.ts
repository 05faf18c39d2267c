// The agents on the real application: the loopback chat service answers with tool
// blocks, the native dialogs are answered with X key events, the tools run through the
// real commands, and the overlay and stop windows follow the operator agent's runs.
import { execFile } from "node:child_process";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { createServer as createHttpsServer } from "node:https";
import { join } from "node:path";
import { promisify } from "node:util";
import { beforeAll, describe, expect, it } from "vitest";

import { type App, freePort, key, startChatService, teardown, visibleWindowsTitled, waitFor } from "./harness";

const execFileP = promisify(execFile);

const KEY = "e2e-agent-key-31b7";
const STOP_TEXT = "■ Fermato: controllo del Mac interrotto dall'utente.";
const CONNECTOR_HOST = "api.e2e-connector.example";
const CONNECTOR_TOKEN = "Bearer e2e-connector-token";

const cleanup = teardown();
let scratch: string;
let work: string;
let connectorPort: number;
const connectorHits: { method: string; url: string; auth: string | undefined }[] = [];
let app: App;

const fence = "```";
const block = (tool: string, args: Record<string, unknown>) =>
  `${fence}tessary-tool\n${JSON.stringify({ tool, args })}\n${fence}`;

/** Rules are matched, in order, against the last user message of each request. */
function rules(): unknown[] {
  const dirA = join(work, "a");
  const dirB = join(work, "b");
  return [
    { match: "TASK-LIST", times: 1, reply: block("list_dir", { path: dirA }) },
    {
      match: "alpha.txt",
      times: 1,
      reply: block("write_file", { path: join(dirA, "riepilogo.txt"), content: "alpha.txt, beta.txt" }),
    },
    { match: "⚙ write_file:", times: 1, reply: "Fatto: riepilogo scritto." },

    { match: "TASK-REFUSE", times: 1, reply: block("bash", { command: `touch ${join(dirA, "vietato.txt")}` }) },
    { match: "RIFIUTATO dall'utente", times: 1, reply: "Ricevuto: {message}" },

    { match: "TASK-STOP", times: 1, reply: block("list_dir", { path: dirB }) },
    {
      match: "gamma.txt",
      times: 1,
      reply: `Ora creo il file richiesto.\n${block("bash", { command: `touch ${join(dirB, "fermato.txt")}` })}`,
      chunk: 3,
      delay_ms: 120,
    },

    { match: "TASK-QUILLAN", times: 1, reply: block("bash", { command: "echo quillan-done" }) },
    { match: "quillan-done", times: 1, reply: "Fatto." },

    {
      match: "TASK-CONNECTOR",
      times: 1,
      reply: block("connector", { name: "e2e-svc", method: "get", path: "status?x=1" }),
    },
    { match: "HTTP 200", times: 1, reply: "Il servizio risponde." },
    { reply: "Nessuna regola per: {message}" },
  ];
}

interface StoredChat {
  surface: string;
  messages: { role: string; content: string }[];
}

const ui = {
  storedChat: async (marker: string) => {
    const text = await app.exec<string | null>(`return localStorage.getItem("ts-chats")`);
    const chats = JSON.parse(text ?? "[]") as StoredChat[];
    return chats.find((c) => c.messages[0]?.content.includes(marker));
  },
  chatText: () => app.exec<string>(`return document.querySelector("#chat").innerText`),
};

/** Starts a task on `surface` in a new chat. */
async function startTask(surface: "workloft" | "quillan", text: string): Promise<void> {
  await app.usePage("");
  await app.click(`#surfaces [data-surface="${surface}"]`);
  await app.click("#new-chat");
  await app.exec(`document.querySelector("#input").value = arguments[0]; return null;`, text);
  await app.click("#send-btn");
}

/** Waits until the send of the task marked `marker` has ended and the chat is stored. */
async function finishedChat(marker: string, last: (content: string) => boolean): Promise<StoredChat> {
  return waitFor(async () => {
    const chat = await ui.storedChat(marker);
    const content = chat?.messages.at(-1)?.content;
    return content !== undefined && last(content) ? chat : undefined;
  }, 60_000) as Promise<StoredChat>;
}

/** The native yes/no boxes on screen (the agents' confirmations), by X window id. */
const visibleDialogs = () => visibleWindowsTitled("Tessary Workloft");

/** Answers the native yes/no box with the keyboard, as a person would. */
async function answerDialog(yes: boolean): Promise<void> {
  const id = (await waitFor(async () => (await visibleDialogs())[0], 30_000)) as string;
  await execFileP("xdotool", ["windowactivate", "--sync", id]);
  await key(yes ? "alt+y" : "Escape");
  await waitFor(async () => !(await visibleDialogs()).includes(id), 10_000);
}

async function overlayMapped(): Promise<[boolean, boolean]> {
  const [frame, stop] = await Promise.all([app.x11Window("cowork-overlay"), app.x11Window("cowork-stop")]);
  return [frame.mapped, stop.mapped];
}

async function makeCertificate(): Promise<{ key: string; cert: string; certFile: string }> {
  const keyFile = join(scratch, "connector-key.pem");
  const certFile = join(scratch, "connector-cert.pem");
  await execFileP("openssl", [
    "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
    "-keyout", keyFile, "-out", certFile,
    "-subj", `/CN=${CONNECTOR_HOST}`, "-addext", `subjectAltName=DNS:${CONNECTOR_HOST}`,
  ]);
  return { key: await readFile(keyFile, "utf8"), cert: await readFile(certFile, "utf8"), certFile };
}

beforeAll(async () => {
  scratch = await cleanup.folder("tessary-agent-");
  work = join(scratch, "work");
  await mkdir(join(work, "a"), { recursive: true });
  await mkdir(join(work, "b"), { recursive: true });
  await writeFile(join(work, "a", "alpha.txt"), "uno");
  await writeFile(join(work, "a", "beta.txt"), "due");
  await writeFile(join(work, "b", "gamma.txt"), "tre");

  const service = await startChatService(rules(), KEY);
  cleanup.add(() => service.stop());

  const tls = await makeCertificate();
  connectorPort = await freePort();
  const connectorServer = createHttpsServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    connectorHits.push({ method: req.method ?? "", url: req.url ?? "", auth: req.headers.authorization });
    res.writeHead(200, { "content-type": "application/json" }).end('{"ok":true}');
  });
  await new Promise<void>((ok) => connectorServer.listen(connectorPort, "127.0.0.1", ok));
  cleanup.add(() => new Promise((ok) => connectorServer.close(ok)));

  app = await cleanup.app({
    env: {
      TESSARY_TEST_CONNECTOR_STANDINS: `${CONNECTOR_HOST}:${connectorPort}:127.0.0.1`,
      TESSARY_TEST_CONNECTOR_CA: tls.certFile,
    },
  });
  // The chat service's key, saved through the settings dialog.
  await app.openSettings();
  await app.saveKeyInSettings(KEY);
});

describe("operator agent (Workloft)", () => {
  it("lists a folder after the consent and writes a file after the confirmation, under the overlay", async () => {
    expect(await overlayMapped()).toEqual([false, false]);
    await startTask("workloft", `TASK-LIST elenca ${join(work, "a")} e scrivi un riepilogo`);
    await answerDialog(true); // consent for list_dir
    // The write's confirmation: the first tool has run, so the frame and stop button are up.
    await waitFor(async () => (await visibleDialogs()).length > 0, 30_000);
    expect(await overlayMapped()).toEqual([true, true]);
    await answerDialog(true);

    const chat = await finishedChat("TASK-LIST", (c) => c === "Fatto: riepilogo scritto.");
    expect(await readFile(join(work, "a", "riepilogo.txt"), "utf8")).toBe("alpha.txt, beta.txt");
    const contents = chat.messages.map((m) => m.content);
    expect(contents).toHaveLength(6);
    expect(contents[0]).not.toContain("Promemoria Workloft");
    expect(contents[2]).toMatch(/^⚙ list_dir: [\s\S]*alpha\.txt[\s\S]*beta\.txt/);
    expect(contents[4]!.startsWith("⚙ write_file: ")).toBe(true);
    expect(contents[4]).not.toContain("ERRORE");
    await waitFor(async () => (await overlayMapped()).every((m) => !m), 10_000);
  });

  it("hands a refused confirmation to the model as RIFIUTATO dall'utente", async () => {
    await startTask("workloft", "TASK-REFUSE crea un file");
    await answerDialog(false);
    const chat = await finishedChat("TASK-REFUSE", (c) => c.startsWith("Ricevuto: "));
    expect(chat.messages.at(-1)!.content).toBe("Ricevuto: ⚙ bash: RIFIUTATO dall'utente");
    await expect(readFile(join(work, "a", "vietato.txt"))).rejects.toThrow();
    expect(await overlayMapped()).toEqual([false, false]);
  });

  it("ends a run at its next check when the stop button is pressed", async () => {
    await startTask("workloft", `TASK-STOP elenca ${join(work, "b")}`);
    await answerDialog(true); // consent for list_dir
    await waitFor(async () => (await overlayMapped()).every(Boolean), 15_000);
    // Press stop while the reply with the next tool block is still streaming.
    await waitFor(async () => (await ui.chatText()).includes("Ora creo"), 15_000);
    await app.usePage("#cowork-stop");
    await app.click("button");
    await app.usePage("");

    const chat = await finishedChat("TASK-STOP", (c) => c.endsWith(STOP_TEXT));
    const last = chat.messages.at(-1)!.content;
    expect(last.startsWith("Ora creo il file richiesto.\n```tessary-tool\n")).toBe(true);
    expect(last.endsWith(`\n\n${STOP_TEXT}`)).toBe(true);
    await expect(readFile(join(work, "b", "fermato.txt"))).rejects.toThrow();
    await waitFor(async () => (await overlayMapped()).every((m) => !m), 10_000);
  });

  it("calls a connector through the proxy after the confirmation and reads HTTP 200", async () => {
    await app.usePage("");
    await app.openSettings();
    await app.exec(
      `const set = (id, v) => { document.getElementById(id).value = v; };
       set("conn-name", "E2E svc"); set("conn-base", arguments[0]);
       set("conn-hname", "Authorization"); set("conn-hvalue", arguments[1]); set("conn-note", "");
       return null;`,
      `https://${CONNECTOR_HOST}:${connectorPort}`,
      CONNECTOR_TOKEN,
    );
    await app.click("#conn-add");
    await app.waitFor(() => app.exec<boolean>(`return document.querySelector("#conn-list").innerText.includes("e2e-svc")`));
    expect(await app.exec<string>(`return localStorage.getItem("ts-connectors")`)).not.toContain(CONNECTOR_TOKEN);
    await app.closeSettings();

    await startTask("workloft", "TASK-CONNECTOR controlla il servizio");
    await answerDialog(true);
    const chat = await finishedChat("TASK-CONNECTOR", (c) => c === "Il servizio risponde.");
    expect(chat.messages.at(-2)!.content).toBe('⚙ connector: HTTP 200\n{"ok":true}');
    expect(connectorHits).toEqual([{ method: "GET", url: "/status?x=1", auth: CONNECTOR_TOKEN }]);
  });
});

describe("coding agent (Quillan)", () => {
  it("runs a confirmed command without ever showing the overlay", async () => {
    const seen: boolean[] = [];
    let sampling = true;
    const sampler = (async () => {
      while (sampling) {
        seen.push(...(await overlayMapped()));
        await new Promise((r) => setTimeout(r, 100));
      }
    })();
    try {
      await startTask("quillan", "TASK-QUILLAN esegui il controllo");
      await answerDialog(true);
      const chat = await finishedChat("TASK-QUILLAN", (c) => c === "Fatto.");
      expect(chat.surface).toBe("quillan");
      expect(chat.messages[2]!.content).toMatch(/^⚙ bash: quillan-done/);
    } finally {
      sampling = false;
      await sampler;
    }
    expect(seen.length).toBeGreaterThan(0);
    expect(seen.some(Boolean)).toBe(false);
  });
});
