// Prints, from the real page in the application's web view: the time the page takes for
// a streamed 20,000-character markdown reply, in 2,000 and in 4,000 pieces, from its
// request to the chat stored and drawn (the key checks and keychain reads before the
// request are not the reply's work and are printed apart), once from the loopback chat
// service and once from a body the page already holds in the writes the service makes
// (the page's own work alone), and the time to draw a stored chat of 500 and of 1,000
// messages. Each beside a baseline measured in the same page right after it: marked +
// DOMPurify over the same final texts, with the HTML put into the message view and laid
// out once, as any draw of it must (a first round of sends, not counted, warms the page
// and the baseline up alike); the ratio is the median over the runs of (figure /
// baseline of the same run). The ratio beside marked + DOMPurify alone is printed too, and
// how many times a send rendered markdown into a message. Figures only: nothing here
// passes or fails on a number.
import { readFile, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { it } from "vitest";
import { BUILD_DIR, freePort, startApp, startServer, waitFor } from "../e2e/harness";

const ROOT = resolve(import.meta.dirname, "../..");
const REPLY_CHARS = 20_000;
const PIECE_COUNTS = [2_000, 4_000];
const CHAT_SIZES = [500, 1_000];
const RUNS = Number(process.env.BENCH_RUNS ?? 5);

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

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)]!;
}

interface Baseline {
  /** marked + DOMPurify, the HTML put into the view and laid out */
  withLayout: number;
  /** marked + DOMPurify alone */
  alone: number;
}

function line(name: string, ms: number[], base: Baseline[], extra = ""): string {
  const ratios = ms.map((m, i) => m / base[i]!.withLayout);
  const alone = ms.map((m, i) => m / base[i]!.alone);
  return (
    `${name.padEnd(60)} ${median(ms).toFixed(1).padStart(8)} ms   baseline ${median(base.map((b) => b.withLayout)).toFixed(1).padStart(7)} ms` +
    `   ratio ${median(ratios).toFixed(2)}x (runs ${Math.min(...ratios).toFixed(2)}-${Math.max(...ratios).toFixed(2)})` +
    `   [vs marked+DOMPurify alone ${median(alone).toFixed(2)}x${extra}]`
  );
}

it("conversation view in the web view", async () => {
  const reply = markdownReply(REPLY_CHARS);
  const scratch = await mkdtemp(join(tmpdir(), "tessary-bench-"));
  const scriptFile = join(scratch, "script.json");
  // One rule per piece count, told apart by the message that asks for it.
  await writeFile(
    scriptFile,
    JSON.stringify({ rules: PIECE_COUNTS.map((n) => ({ match: `pezzi ${n}`, reply, chunk: REPLY_CHARS / n })) }),
  );
  // A free port, not the one a running application uses; a test build lets the page reach it.
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  const service = await startServer(
    resolve(BUILD_DIR, "bin/tessary-chat-service"),
    ["--listen", `127.0.0.1:${port}`, "--script", scriptFile],
    { ready: /listening on/ },
  );
  const app = await startApp({ env: { TESSARY_TEST_CHAT_SERVICE_URL: url } });
  try {
    // The libraries the page bundles, loaded beside it to time them alone.
    const libs =
      (await readFile(join(ROOT, "node_modules/marked/lib/marked.umd.js"), "utf8")) +
      "\n" +
      (await readFile(join(ROOT, "node_modules/dompurify/dist/purify.js"), "utf8"));
    const loadLibs = () =>
      app.exec(`${libs}\n; window.__bench = { marked: globalThis.marked, DOMPurify: globalThis.DOMPurify }; return null;`);
    await loadLibs();
    const baseline = (texts: string[]) =>
      app.exec<Baseline>(
        `const { marked, DOMPurify } = window.__bench;
         marked.setOptions({ gfm: true, breaks: true });
         const options = { USE_PROFILES: { html: true, svg: true, svgFilters: true }, ADD_ATTR: ["target"] };
         // The draw with its layout first: like the page's own draw it is then the first
         // pass over these texts (a second pass would find the engine warmed by the first).
         const view = document.querySelector("#chat");
         const kept = [...view.childNodes];
         let t0 = performance.now();
         const blocks = arguments[0].map((t) => {
           const block = document.createElement("div");
           block.className = "msg assistant";
           const body = document.createElement("div");
           body.className = "md-body";
           body.innerHTML = DOMPurify.sanitize(marked.parse(t), options);
           block.append(body);
           return block;
         });
         view.replaceChildren(...blocks);
         void view.scrollHeight;
         const withLayout = performance.now() - t0;
         view.replaceChildren(...kept);
         t0 = performance.now();
         for (const t of arguments[0]) DOMPurify.sanitize(marked.parse(t), options);
         const alone = performance.now() - t0;
         return { withLayout, alone };`,
        texts,
      );

    // The key is in the keychain and the settings name this service before the first send.
    await app.invoke("plugin:keychain|set", { name: "workloft-config.key", value: "bench" });
    await waitFor(async () => (await app.invoke("plugin:keychain|get", { name: "workloft-config.key" })) === "bench", 30_000);
    await app.exec(`localStorage.setItem("workloft-config", JSON.stringify({ url: arguments[0] })); return null;`, url);
    // The reply's time runs from the page's request of the completions endpoint to the
    // end of the send: its whole chat is stored and redrawn in the same turn, so the time
    // is taken right after the store is written. Every markdown render into a message
    // during the send is counted.
    await app.exec(`
      const setItem = Storage.prototype.setItem;
      Storage.prototype.setItem = function (key, value) {
        setItem.call(this, key, value);
        const run = window.__benchRun;
        if (run && run.ms === null && key === "ts-chats" && value.length > run.stored)
          queueMicrotask(() => { const end = performance.now(); run.ms = end - run.requested; run.before = run.requested - run.t0; });
      };
      const html = Object.getOwnPropertyDescriptor(Element.prototype, "innerHTML");
      Object.defineProperty(Element.prototype, "innerHTML", { ...html, set(value) {
        const run = window.__benchRun;
        if (run && run.ms === null && this.classList.contains("md-body")) run.draws++;
        html.set.call(this, value);
      } });
      return null;`);

    // The page's fetch of the completions endpoint notes when the reply is asked for. The
    // same reply can also come from a body the page already holds whole, answered in the
    // page with the bytes the service sends, in the service's writes (64 KiB), each
    // handed over in a later task as a network read would be: only the page's own work
    // counts (on a busy machine the loopback connection alone can stall for a good part
    // of a second).
    await app.exec(
      `const fetchOverNetwork = window.fetch;
       window.fetch = function (input, init) {
         const body = window.__benchBody;
         const completions = String(input).endsWith("/api/chat/completions");
         if (completions && window.__benchRun && window.__benchRun.requested === null)
           window.__benchRun.requested = performance.now();
         if (!body || !completions) return fetchOverNetwork.call(this, input, init);
         const bytes = new TextEncoder().encode(body);
         let at = 0;
         const stream = new ReadableStream({
           pull(c) {
             return new Promise((resolve) => setTimeout(resolve, 0)).then(() => {
               if (at >= bytes.length) { c.close(); return; }
               c.enqueue(bytes.subarray(at, at + 65536));
               at += 65536;
             });
           },
         });
         return Promise.resolve(new Response(stream, { status: 200, headers: { "Content-Type": "text/event-stream" } }));
       };
       return null;`,
    );
    const sse = (pieces: number) => {
      const size = REPLY_CHARS / pieces;
      let out = "";
      for (let at = 0; at < reply.length; at += size) {
        const chunk = { id: "chatcmpl-bench", object: "chat.completion.chunk", choices: [{ index: 0, delta: { content: reply.slice(at, at + size) }, finish_reason: null }] };
        out += `data: ${JSON.stringify(chunk)}\n\n`;
      }
      return out + "data: [DONE]\n\n";
    };

    const ways = ["service", "held"] as const;
    interface Sends {
      ms: number[];
      base: Baseline[];
      before: number[];
      draws: number[];
    }
    const stream = new Map<string, Sends>();
    for (const way of ways) for (const n of PIECE_COUNTS) stream.set(`${way} ${n}`, { ms: [], base: [], before: [], draws: [] });
    // A first round, not counted, warms the page and the baseline up alike.
    for (let run = -1; run < RUNS; run++) {
      for (const [way, pieces] of ways.flatMap((w) => PIECE_COUNTS.map((n) => [w, n] as const))) {
        await app.exec(`window.__benchBody = arguments[0]; return null;`, way === "held" ? sse(pieces) : null);
        await app.exec(
          `document.querySelector("#new-chat").click();
           document.querySelector("#input").value = arguments[0];
           window.__benchRun = { stored: (localStorage.getItem("ts-chats") ?? "").length + arguments[1], ms: null,
             t0: performance.now(), requested: null, before: 0, draws: 0 };
           document.querySelector("#send-btn").click();
           return null;`,
          `scrivi in pezzi ${pieces}`,
          REPLY_CHARS / 2,
        );
        const sent = await waitFor(
          () =>
            app.exec<{ ms: number; before: number; draws: number } | null>(
              `return window.__benchRun.ms === null ? null : window.__benchRun`,
            ),
          600_000,
          200,
        );
        const base = await baseline([reply]);
        if (run < 0) continue;
        const figures = stream.get(`${way} ${pieces}`)!;
        figures.ms.push(sent.ms);
        figures.before.push(sent.before);
        figures.draws.push(sent.draws);
        figures.base.push(base);
      }
    }

    const draws: string[] = [];
    for (const size of CHAT_SIZES) {
      const chat = { id: "bench-chat", surface: "doravel", title: "lunga", messages: [] as { role: string; content: string }[], ts: 1 };
      const texts: string[] = [];
      for (let i = 0; i < size; i++) {
        const user = i % 2 === 0;
        const text = user ? `domanda ${i}: come si fa?` : markdownReply(600 + (i % 7) * 100);
        chat.messages.push({ role: user ? "user" : "assistant", content: text });
        if (!user) texts.push(text);
      }
      await app.exec(
        `localStorage.setItem("ts-chats", JSON.stringify([arguments[0]])); window.__benchOld = true; location.reload(); return null;`,
        chat,
      );
      await waitFor(
        () => app.exec<boolean>(`return !window.__benchOld && document.querySelector("#chat-list .chat-title")?.textContent === "lunga"`),
        30_000,
      );
      await loadLibs();
      const ms: number[] = [];
      const base: Baseline[] = [];
      for (let run = 0; run < RUNS; run++) {
        // A click on the row draws the chat (and the list) synchronously, laid out.
        ms.push(
          await app.exec<number>(`
            const row = document.querySelector("#chat-list .chat-title");
            const t0 = performance.now();
            row.click();
            void document.querySelector("#chat").scrollHeight;
            return performance.now() - t0;`),
        );
        base.push(await baseline(texts));
      }
      draws.push(line(`draw stored chat of ${size} messages`, ms, base));
    }

    console.log(
      [
        `conversation view, real page (median of ${RUNS} runs, each beside its own baseline)`,
        ...ways.flatMap((way) =>
          PIECE_COUNTS.map((n) => {
            const f = stream.get(`${way} ${n}`)!;
            return line(
              `reply streaming ${REPLY_CHARS} chars in ${n} pieces, ${way === "service" ? "loopback" : "held"}`,
              f.ms,
              f.base,
              `; markdown renders ${median(f.draws)}`,
            );
          }),
        ),
        "(loopback: from the chat service through the network; held: the same bytes from a body the page already holds)",
        `(before the request: key checks and keychain reads, median ${median(
          [...stream.values()].flatMap((f) => f.before),
        ).toFixed(1)} ms per send, not counted above)`,
        ...draws,
        "goal: streaming <= 2x and no higher at 4,000 pieces; draw <= 2x, time growing linearly with the chat",
      ].join("\n"),
    );
  } finally {
    // A folder that cannot be removed yet (a web process's last cache write) is noted,
    // never a failure of the benchmark.
    const note = (error: unknown) => console.log(`(cleaning up: ${String(error)})`);
    await app.close().catch(note);
    await service.stop();
    await rm(scratch, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 }).catch(note);
  }
});
