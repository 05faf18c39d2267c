// Attachments and on-device retrieval on the real application: files are picked in the
// real GTK file chooser by typing their paths, the send reaches the loopback chat service
// (which echoes what it received) with the inline blocks and, for a large document, the
// excerpts found on the device; the retrieval index outlives a restart in its archive,
// and a correction of an answer lands in the work memory.
import { execFile, execFileSync } from "node:child_process";
import { mkdir, mkdtemp, readFile, rm, stat, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { promisify } from "node:util";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { type App, BUILD_DIR, BUILD_SETTINGS, key, type Server, startApp, startServer, visibleWindowsTitled, waitFor } from "./harness";

const execFileP = promisify(execFile);
const SERVICE_LISTEN = new URL(BUILD_SETTINGS.chatServiceUrl).host;
const KEY = "e2e-knowledge-7d31";
const SETTINGS = BUILD_SETTINGS;
const QUESTION = "quando scade la fattura del fornitore?";
const INVOICE = "La fattura del fornitore Lunaria scade il trentuno marzo e va saldata con bonifico. ";

let scratch: string;
let xdg: Record<string, string>;
let service: Server;
let app: App;

/** A manual of about 20,000 characters; section 9 is the one about the invoice. */
function manual(invoiceText: string): string {
  return Array.from({ length: 16 }, (_, i) =>
    i === 9 ? `Capitolo ${i}. ${invoiceText.repeat(14)}` : `Capitolo ${i}. ${`procedura${i} reparto${i} controllo ${i}. `.repeat(40)}`,
  ).join("\n\n");
}

const edgeFile = (name: string) => join(xdg.XDG_DATA_HOME!, SETTINGS.bundleId, "edge", `${name}.json`);

async function exists(file: string): Promise<boolean> {
  return stat(file).then(() => true, () => false);
}

/** The file chooser on screen, by X window id. */
const chooserWindows = () => visibleWindowsTitled("Porta nel tuo Workloft");

/** Clicks the attach button and picks `file` in the GTK chooser by typing its path. */
async function pickFile(file: string): Promise<void> {
  const before = await app.exec<number>(`return document.querySelectorAll("#attachments .chip").length`);
  await app.click("#attach-btn");
  const id = (await waitFor(async () => (await chooserWindows())[0], 30_000)) as string;
  await execFileP("xdotool", ["windowactivate", "--sync", id]);
  await key("ctrl+l");
  await new Promise((r) => setTimeout(r, 300));
  await execFileP("xdotool", ["type", "--delay", "15", file]);
  await new Promise((r) => setTimeout(r, 300));
  await key("Return");
  await waitFor(async () => !(await chooserWindows()).includes(id), 15_000);
  await app.waitFor(() => app.exec<boolean>(`return document.querySelectorAll("#attachments .chip").length > arguments[0]`, before));
}

const chips = () => app.exec<string[]>(`return [...document.querySelectorAll("#attachments .chip")].map((c) => c.textContent)`);
const notices = () => app.exec<string[]>(`return [...document.querySelectorAll("#chat > .notice")].map((n) => n.textContent)`);

/** The stored chats' message count: the store is written when a send has ended. */
const storedCount = () =>
  app.exec<number>(`return JSON.parse(localStorage.getItem("ts-chats") ?? "[]").reduce((n, c) => n + c.messages.length, 0);`);

/** Sends `text`; returns the notices seen while the reply streamed and the stored reply. */
async function send(text: string): Promise<{ seen: string[]; reply: string }> {
  const before = await storedCount();
  await app.exec(`document.querySelector("#input").value = arguments[0]; return null;`, text);
  await app.click("#send-btn");
  let seen: string[] = [];
  await waitFor(async () => {
    const now = await notices();
    if (now.length > 0) seen = now;
    return (await storedCount()) >= before + 2;
  }, 60_000, 50);
  // The chat just answered is the one whose time the send moved last.
  const reply = await app.exec<string>(
    `const chats = JSON.parse(localStorage.getItem("ts-chats"));
     const chat = chats.reduce((a, b) => (b.ts > a.ts ? b : a));
     return chat.messages.filter((m) => m.role === "assistant").at(-1).content;`,
  );
  return { seen, reply };
}

async function start(keepSecrets: boolean): Promise<App> {
  const started = await startApp({ env: xdg, keepSecrets });
  await started.waitFor(() => started.exec<boolean>(`return document.querySelectorAll("#chat .notice").length > 0`));
  return started;
}

beforeAll(async () => {
  scratch = await mkdtemp(join(tmpdir(), "tessary-knowledge-"));
  xdg = {
    XDG_DATA_HOME: join(scratch, "data"),
    XDG_CONFIG_HOME: join(scratch, "config"),
    XDG_CACHE_HOME: join(scratch, "cache"),
  };
  await mkdir(join(scratch, "files"));
  await writeFile(join(scratch, "files", "nota-breve.txt"), "Promemoria: chiedere a Lunaria il codice cliente.\n");
  await writeFile(join(scratch, "files", "manuale-fornitori.txt"), manual(INVOICE));
  await writeFile(join(scratch, "files", "registro-reparti.txt"), manual("Il reparto spedizioni chiude alle diciotto. "));
  await writeFile(join(scratch, "files", "ordine.roff"), "Ordine numero 4471 del fornitore Lunaria.\n.bp\nSeconda pagina dell'ordine.\n");
  await writeFile(join(scratch, "files", "ordine-lunaria.pdf"), execFileSync("groff", ["-Tpdf", join(scratch, "files", "ordine.roff")]));
  const scriptFile = join(scratch, "script.json");
  // The service echoes the message it received, in large pieces with a pause, so the
  // notices of the send stay on screen for a moment.
  await writeFile(scriptFile, JSON.stringify({ rules: [{ reply: "RICEVUTO<<{message}>>", chunk: 4000, delay_ms: 700 }] }));
  service = await startServer(
    resolve(BUILD_DIR, "bin/tessary-chat-service"),
    ["--listen", SERVICE_LISTEN, "--script", scriptFile, "--key", KEY],
    { ready: /listening on/ },
  );
  app = await start(false);
  await app.exec(`document.querySelector("#cfg-key").value = arguments[0]; document.querySelector("#cfg-save").click(); return null;`, KEY);
});

afterAll(async () => {
  await app?.close();
  await service?.stop();
  await rm(scratch, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
});

describe("attachments and on-device retrieval", () => {
  let firstExcerpts: string[] = [];

  it("picks a text file, a PDF and a large document in the file chooser, with chips and notices", async () => {
    await pickFile(join(scratch, "files", "nota-breve.txt"));
    await pickFile(join(scratch, "files", "ordine-lunaria.pdf"));
    await pickFile(join(scratch, "files", "manuale-fornitori.txt"));
    const size = (await stat(join(scratch, "files", "manuale-fornitori.txt"))).size;
    expect(await chips()).toEqual(["nota-breve.txt (0 KB)", "ordine-lunaria.pdf (0 KB)", `manuale-fornitori.txt (${Math.round(size / 1024)} KB)`]);
    expect(await notices()).toContain("1 file nel Bridge, anonimizzati dal Privacy Gate.");
  });

  it("sends the small files inline and only the relevant excerpts of the large one", async () => {
    const { seen, reply } = await send(QUESTION);
    expect(reply.startsWith(`RICEVUTO<<${QUESTION}\n\n--- FILE: nota-breve.txt ---\nPromemoria: chiedere a Lunaria il codice cliente.`)).toBe(true);
    // Pages are joined by a blank line; the page's own end-of-line item may leave a blank before it.
    expect(reply).toMatch(/--- FILE: ordine-lunaria\.pdf ---\nOrdine numero 4471 del fornitore Lunaria\. ?\n\nSeconda pagina dell.ordine\./); // groff typesets the apostrophe as ’
    firstExcerpts = [...reply.matchAll(/--- ESTRATTO manuale-fornitori\.txt · segmento (\d+) \(ricerca locale sul dispositivo\) ---/g)].map((m) => m[1]!);
    expect(firstExcerpts.length).toBeGreaterThan(0);
    expect(reply).toContain(INVOICE.trim());
    expect(reply.length).toBeLessThan(12_000);
    const local = Math.round(manual(INVOICE).length / 1000);
    expect(seen).toContainEqual(
      expect.stringMatching(new RegExp(`^Edge: ${local}k caratteri elaborati sul tuo dispositivo, \\dk inviati \\(\\d segmenti pertinenti\\)\\.$`)),
    );
    expect(await chips()).toEqual([]);
  });

  it("keeps the index in the rag-index archive, written after the pause", async () => {
    await waitFor(() => exists(edgeFile("rag-index")), 10_000);
    const index = JSON.parse(await readFile(edgeFile("rag-index"), "utf8"));
    expect(index.docs.map((d: { id: string; name: string }) => [d.id, d.name])).toEqual([["manuale-fornitori.txt", "manuale-fornitori.txt"]]);
    expect(index.chunks[0].vec.length).toBe(512);
  });

  it("records a correction of the answer in the work memory", async () => {
    await send("No, intendevo la fattura di aprile");
    await waitFor(() => exists(edgeFile("work-memory")), 10_000);
    const [entry] = JSON.parse(await readFile(edgeFile("work-memory"), "utf8"));
    expect(entry).toMatchObject({ correction: "No, intendevo la fattura di aprile", model: "tessary-silvant-vl7" });
    expect(entry.prompt.startsWith(QUESTION)).toBe(true);
    expect(entry.wrong.startsWith("RICEVUTO<<")).toBe(true);
  });

  it("after a restart searches the stored chunks of a known document instead of indexing it again", async () => {
    await app.close();
    // The file changes on disk: what is sent must still come from the stored chunks.
    await writeFile(join(scratch, "files", "manuale-fornitori.txt"), manual("Testo completamente nuovo sui traslochi. "));
    app = await start(true);
    // Another large document loads the index first; the known name is then not indexed again.
    await pickFile(join(scratch, "files", "registro-reparti.txt"));
    await pickFile(join(scratch, "files", "manuale-fornitori.txt"));
    const { reply } = await send(QUESTION);
    const again = [...reply.matchAll(/--- ESTRATTO manuale-fornitori\.txt · segmento (\d+) \(ricerca locale sul dispositivo\) ---/g)].map((m) => m[1]!);
    // The other document's hits share the budget, so the same segments come first in the same order.
    expect(again.length).toBeGreaterThan(0);
    expect(again).toEqual(firstExcerpts.slice(0, again.length));
    expect(reply).toContain(INVOICE.trim());
    expect(reply).not.toContain("traslochi");
  });
});
