// Prints, from the real page in the application's web view: the time a send takes to stream
// a 20,000-character markdown reply in 2,000 pieces into the live bubble (the loopback service
// sends every piece at once, so the page's own work bounds it), and the time to draw a stored
// chat of 500 messages; each beside the time marked + DOMPurify alone take in the same page
// for the same final text, as a ratio. Figures only: nothing here passes or fails on a number.
import { readFile, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { it } from "vitest";
import { BUILD_DIR, startApp, startServer, waitFor } from "../e2e/harness";

const ROOT = resolve(import.meta.dirname, "../..");
const REPLY_CHARS = 20_000;
const PIECES = Number(process.env.BENCH_PIECES ?? 2_000);
const CHAT_MESSAGES = 500;
const RUNS = Number(process.env.BENCH_RUNS ?? 3);

function markdownReply(chars: number): string {
  const blocks = [
    "## Sezione {n}\n\nUn paragrafo con **grassetto**, *corsivo*, `codice` e un [link](https://example.com/{n}).\n\n",
    "- voce uno\n- voce due con `x = {n}`\n- voce tre\n\n",
    "```ts\nfunction f{n}(a: number): number {\n  return a * {n};\n}\n```\n\n",
    "| colonna | valore |\n|---|---|\n| a | {n} |\n| b | {n} |\n\n",
    "> citazione numero {n}, con una riga\n> e un'altra.\n\n",
  ];
  let out = "";
  for (let n = 0; out.length < chars; n++) out += blocks[n % blocks.length]!.replaceAll("{n}", String(n));
  return out.slice(0, chars);
}

function line(name: string, ms: number, base: number): string {
  return `${name.padEnd(46)} ${ms.toFixed(1).padStart(9)} ms   marked+DOMPurify ${base.toFixed(1).padStart(8)} ms   ratio ${(ms / base).toFixed(1)}x`;
}

it("conversation view in the web view", async () => {
  const reply = markdownReply(REPLY_CHARS);
  const scratch = await mkdtemp(join(tmpdir(), "tessary-bench-"));
  const scriptFile = join(scratch, "script.json");
  await writeFile(scriptFile, JSON.stringify({ rules: [{ reply, chunk: REPLY_CHARS / PIECES }] }));
  const service = await startServer(
    resolve(BUILD_DIR, "bin/tessary-chat-service"),
    ["--listen", "127.0.0.1:8790", "--script", scriptFile],
    { ready: /listening on/ },
  );
  const app = await startApp();
  try {
    // The libraries the page bundles, loaded beside it to time them alone.
    const libs =
      (await readFile(join(ROOT, "node_modules/marked/lib/marked.umd.js"), "utf8")) +
      "\n" +
      (await readFile(join(ROOT, "node_modules/dompurify/dist/purify.js"), "utf8"));
    await app.exec(`${libs}\n; window.__bench = { marked: globalThis.marked, DOMPurify: globalThis.DOMPurify }; return null;`);
    const baseline = (texts: string[]) =>
      app.exec<number>(
        `const { marked, DOMPurify } = window.__bench;
         marked.setOptions({ gfm: true, breaks: true });
         const t0 = performance.now();
         for (const t of arguments[0]) DOMPurify.sanitize(marked.parse(t), { USE_PROFILES: { html: true, svg: true, svgFilters: true }, ADD_ATTR: ["target"] });
         return performance.now() - t0;`,
        texts,
      );
    await app.exec(`document.querySelector("#cfg-key").value = "bench"; document.querySelector("#cfg-save").click(); return null;`);

    // One streamed send takes minutes (every piece re-renders the whole reply so far), so the
    // page records its own end and the benchmark polls for it.
    await app.exec(`
      document.querySelector("#new-chat").click();
      const before = (localStorage.getItem("ts-chats") ?? "").length;
      document.querySelector("#input").value = "scrivi";
      window.__benchStream = null;
      const t0 = performance.now();
      document.querySelector("#send-btn").click();
      const poll = () => ((localStorage.getItem("ts-chats") ?? "").length > before + arguments[0]
        ? (window.__benchStream = performance.now() - t0) : setTimeout(poll, 5));
      poll();
      return null;`, REPLY_CHARS / 2);
    const streamMs = await waitFor(() => app.exec<number | null>(`return window.__benchStream`), 1_800_000, 1000);
    const streamBase = Math.min(...(await Promise.all(Array.from({ length: RUNS }, () => baseline([reply])))));

    const chat = { id: "bench-chat", surface: "doravel", title: "lunga", messages: [] as { role: string; content: string }[], ts: 1 };
    const texts: string[] = [];
    for (let i = 0; i < CHAT_MESSAGES; i++) {
      const user = i % 2 === 0;
      const text = user ? `domanda ${i}: come si fa?` : markdownReply(600 + (i % 7) * 100);
      chat.messages.push({ role: user ? "user" : "assistant", content: text });
      if (!user) texts.push(text);
    }
    await app.exec(`localStorage.setItem("ts-chats", JSON.stringify([arguments[0]])); location.reload(); return null;`, chat);
    await waitFor(() => app.exec<boolean>(`return !!document.querySelector("#chat-list .chat-title")`), 30_000);
    await app.exec(`${libs}\n; window.__bench = { marked: globalThis.marked, DOMPurify: globalThis.DOMPurify }; return null;`);
    const draw: number[] = [];
    for (let run = 0; run < RUNS; run++) {
      // A click on the row draws the chat (and the list) synchronously.
      draw.push(
        await app.exec<number>(`
          const row = document.querySelector("#chat-list .chat-title");
          const t0 = performance.now();
          row.click();
          return performance.now() - t0;`),
      );
    }
    const drawBase = Math.min(...(await Promise.all(Array.from({ length: RUNS }, () => baseline(texts)))));

    console.log(
      [
        `conversation view, real page (draw: best of ${RUNS})`,
        line(`send streaming ${REPLY_CHARS} chars in ${PIECES} pieces`, streamMs, streamBase),
        line(`draw stored chat of ${CHAT_MESSAGES} messages`, Math.min(...draw), drawBase),
      ].join("\n"),
    );
  } finally {
    await app.close();
    await service.stop();
    await rm(scratch, { recursive: true, force: true });
  }
});
