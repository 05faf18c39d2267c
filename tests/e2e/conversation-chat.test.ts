// The conversation page as a person meets it, on the real application with the loopback
// chat service at the address of the local settings: the page at start, the no-key
// reply, a key saved in the settings and used by the next request, streamed markdown,
// the chat list with search and delete, the shortcuts, the narrow layout, and what the
// page refuses to load or run from a reply.
import { createServer } from "node:http";
import { beforeAll, describe, expect, it } from "vitest";

import { type App, freePort, key, resizeX11Window, startChatService, teardown, waitFor } from "./harness";

const KEY = "e2e-key-5f2c9a";
const WELCOME = "Benvenuto in Tessary. Cmd/Ctrl+Shift+Space richiama l'app sopra qualsiasi altra.";

const cleanup = teardown();
let imageHits = 0;
let imagePort: number;
let app: App;

function rules(): unknown[] {
  return [
    {
      match: "codice",
      reply: "Ecco **il codice**:\n\n```python\nprint('ciao')\n```\n\nFatto.",
      chunk: 4,
      delay_ms: 5,
    },
    { match: "immagine", reply: `Guarda: ![foto](http://127.0.0.1:${imagePort}/foto.png)` },
    {
      match: "anteprima",
      reply:
        '```html\n<p id="p">statico</p><script>parent.postMessage("script-ran", "*")</script><img src="x" onerror="parent.postMessage(\'handler-ran\', \'*\')">\n```',
    },
    { reply: "Risposta a «{message}»." },
  ];
}

const ui = {
  messages: () =>
    app.exec<[string, string][]>(
      `return [...document.querySelectorAll("#chat > .msg")].map((m) => [m.className, m.innerText.trim()]);`,
    ),
  lastReply: () =>
    app.exec<string>(
      `const all = document.querySelectorAll("#chat > .msg.assistant .md-body"); return all.length ? all[all.length - 1].innerText.trim() : "";`,
    ),
  listTitles: () => app.exec<string[]>(`return [...document.querySelectorAll("#chat-list .chat-title")].map((t) => t.textContent);`),
  surfaceOn: () => app.exec<string>(`return document.querySelector("#surfaces .on").dataset.surface;`),
};

async function send(text: string): Promise<void> {
  await app.exec(`const i = document.querySelector("#input"); i.value = arguments[0]; return null;`, text);
  await app.click("#send-btn");
}

/** Messages in the stored chats: the store is written when a send has ended. */
const storedCount = () =>
  app.exec<number>(
    `return JSON.parse(localStorage.getItem("ts-chats") ?? "[]").reduce((n, c) => n + c.messages.length, 0);`,
  );

async function sendAndWait(text: string): Promise<string> {
  const before = await storedCount();
  await send(text);
  await waitFor(async () => (await storedCount()) >= before + 2, 30_000);
  return ui.lastReply();
}

beforeAll(async () => {
  imagePort = await freePort();
  const imageServer = createServer((_, res) => {
    imageHits++;
    res.writeHead(200, { "content-type": "image/png" }).end();
  });
  await new Promise<void>((ok) => imageServer.listen(imagePort, "127.0.0.1", ok));
  cleanup.add(() => new Promise((ok) => imageServer.close(ok)));
  const service = await startChatService(rules(), KEY);
  cleanup.add(() => service.stop());
  app = await cleanup.app();
  await app.waitFor(() => app.exec<boolean>(`return document.querySelectorAll("#chat .notice").length > 0`));
});

describe("conversation page", () => {
  it("starts on the chat surface with the default model and its welcome", async () => {
    expect(await app.text("#model-chip")).toBe("SILVANT vL-7 ▾");
    expect(await app.text("#engine-status")).toBe("KORREL-GRID · infrastruttura sovrana");
    expect(await ui.messages()).toEqual([["msg notice", WELCOME]]);
    expect(await ui.surfaceOn()).toBe("doravel");
    expect(await ui.listTitles()).toEqual([]);
  });

  it("signed out and without a key, answers with the no-key text and opens the settings", async () => {
    const reply = await sendAndWait("ciao");
    expect(reply).toBe(
      "Per iniziare serve un attimo: accedi al tuo account da ⚙ Impostazioni → Account (alla chiave API penso io), oppure incolla una chiave dalla console tessary.app.",
    );
    expect(await app.exec(`return document.querySelector("#settings").open`)).toBe(true);
    const stored = await app.exec<string>(`return localStorage.getItem("ts-chats")`);
    expect(JSON.parse(stored)[0].messages.map((m: { role: string }) => m.role)).toEqual(["user", "assistant"]);
  });

  it("uses a key saved in the settings for the next request, and keeps it out of local storage", async () => {
    await app.saveKeyInSettings(`  ${KEY} `);
    // The service refuses any other bearer key with 401, so a reply means it saw "Bearer <key>".
    const reply = await sendAndWait("scrivimi del codice");
    expect(reply).toContain("il codice");
    const storage = await app.exec<string>(
      `return Object.keys(localStorage).map((k) => k + "=" + localStorage.getItem(k)).join("\\n")`,
    );
    expect(storage).not.toContain(KEY);
  });

  it("closes the settings on Enter in the key field without saving", async () => {
    await app.click("#settings-btn");
    await app.waitFor(() => app.exec<boolean>(`return document.querySelector("#cfg-key").value === arguments[0]`, KEY));
    await app.exec(`const k = document.querySelector("#cfg-key"); k.value = "chiave-sbagliata"; k.focus(); return null;`);
    await key("Return");
    await app.waitFor(() => app.exec<boolean>(`return !document.querySelector("#settings").open`));
    await app.openSettings();
    expect(await app.exec(`return document.querySelector("#cfg-key").value`)).toBe(KEY);
    await app.closeSettings();
  });

  it("renders the streamed reply as markdown with a code head", async () => {
    const rendered = await app.exec<{ strong: string; head: string[]; code: string }>(`
      const bodies = document.querySelectorAll("#chat > .msg.assistant .md-body");
      const body = bodies[bodies.length - 1];
      return {
        strong: body.querySelector("strong").textContent,
        head: [...body.querySelector("pre .code-head").children].map((c) => c.textContent),
        code: body.querySelector("pre code").textContent,
      };`);
    expect(rendered).toEqual({ strong: "il codice", head: ["python", "Copia"], code: "print('ciao')\n" });
  });

  it("lists the chat, finds it by search and deletes it", async () => {
    expect(await ui.listTitles()).toEqual(["ciao"]);
    await app.type("#chat-search", "CODICE");
    expect(await ui.listTitles()).toEqual(["ciao"]);
    await app.exec(`const s = document.querySelector("#chat-search"); s.value = "nulla"; s.dispatchEvent(new Event("input")); return null;`);
    expect(await ui.listTitles()).toEqual([]);
    await app.exec(`const s = document.querySelector("#chat-search"); s.value = ""; s.dispatchEvent(new Event("input")); return null;`);
    await app.click("#chat-list .chat-row.on .chat-del");
    expect(await ui.listTitles()).toEqual([]);
    expect(await ui.messages()).toEqual([["msg notice", WELCOME]]);
    expect(await app.exec(`return JSON.parse(localStorage.getItem("ts-chats")).length`)).toBe(0);
  });

  it("answers Control+N, Control+K and Control+1/2/3 from the keyboard", async () => {
    await sendAndWait("prima chat");
    await app.click("#input");
    await key("ctrl+n");
    await app.waitFor(async () => JSON.stringify(await ui.messages()) === JSON.stringify([["msg notice", WELCOME]]));
    expect(await app.exec(`return document.activeElement.id`)).toBe("input");
    await key("ctrl+k");
    await app.waitFor(() => app.exec<boolean>(`return document.activeElement.id === "chat-search"`));
    for (const [digit, surface] of [["2", "quillan"], ["3", "workloft"], ["1", "doravel"]]) {
      await key(`ctrl+${digit}`);
      await app.waitFor(async () => (await ui.surfaceOn()) === surface);
    }
    expect(await ui.listTitles()).toEqual(["prima chat"]);
  });

  it("moves the surfaces into the drawer at 720 px and back at 721 px", async () => {
    const main = await app.x11Window("main");
    const layout = () =>
      app.exec<{ width: number; parent: string; placeholder: string }>(`return {
        width: innerWidth,
        parent: document.querySelector("#surfaces").parentElement.id || document.querySelector("#surfaces").parentElement.className,
        placeholder: document.querySelector("#input").placeholder,
      };`);
    try {
      await resizeX11Window(main.id, 720, 600);
      await app.waitFor(async () => (await layout()).parent === "sidebar");
      expect(await layout()).toEqual({ width: 720, parent: "sidebar", placeholder: "Scrivi a Tessary…" });
      // The sidebar leaves for its drawer with a transition; click once nothing covers the toggle.
      await app.waitFor(() =>
        app.exec<boolean>(`const r = document.querySelector("#side-toggle").getBoundingClientRect();
          const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return !!top && !!top.closest("#side-toggle");`),
      );
      await app.click("#side-toggle");
      expect(await app.exec(`return document.querySelector("#sidebar").classList.contains("open")`)).toBe(true);
      // The drawer slides in; a click lands on it once it is in place.
      await app.waitFor(() => app.exec<boolean>(`return document.querySelector("#sidebar").getBoundingClientRect().left >= 0`));
      await app.click("#surfaces [data-surface=quillan]");
      expect(await app.exec(`return document.querySelector("#sidebar").classList.contains("open")`)).toBe(false);
      await app.exec(`document.querySelector("#surfaces [data-surface=doravel]").click(); return null;`);

      await resizeX11Window(main.id, 721, 600);
      await app.waitFor(async () => (await layout()).parent === "bar");
      expect(await layout()).toEqual({
        width: 721,
        parent: "bar",
        placeholder: "Componiamo qualcosa di bello. Dimmi tutto.",
      });
    } finally {
      await resizeX11Window(main.id, 1160, 760);
    }
  });

  it("does not load a remote image of a reply", async () => {
    await sendAndWait("mandami un'immagine");
    const img = await app.exec<{ src: string; width: number }>(`
      const imgs = document.querySelectorAll("#chat .md-body img");
      const img = imgs[imgs.length - 1];
      return new Promise((ok) => setTimeout(() => ok({ src: img.getAttribute("src"), width: img.naturalWidth }), 1000));`);
    expect(img).toEqual({ src: `http://127.0.0.1:${imagePort}/foto.png`, width: 0 });
    expect(imageHits).toBe(0);
  });

  it("runs no script of a previewed html block", async () => {
    await sendAndWait("fammi un'anteprima");
    await app.exec(`window.__frameMessages = []; addEventListener("message", (e) => window.__frameMessages.push(e.data)); return null;`);
    await app.exec(`
      const bodies = document.querySelectorAll("#chat > .msg.assistant .md-body");
      const head = bodies[bodies.length - 1].querySelector(".code-head");
      [...head.querySelectorAll("button")].find((b) => b.textContent === "Anteprima").click();
      return null;`);
    const state = await app.exec<{ open: boolean; sandbox: string; srcdoc: string; messages: unknown[] }>(`
      return new Promise((ok) => setTimeout(() => {
        const d = document.querySelector("#ts-artifact");
        const f = d.querySelector("iframe");
        ok({ open: d.open, sandbox: f.getAttribute("sandbox"), srcdoc: f.srcdoc, messages: window.__frameMessages });
      }, 1500));`);
    expect(state.open).toBe(true);
    expect(state.sandbox).toBe("allow-scripts");
    expect(state.srcdoc).toContain('<p id="p">statico</p>');
    expect(state.messages).toEqual([]);
    await app.click("#ts-artifact .art-close");
  });
});
