// Dispatch on the real application against the real identity, cloud and chat
// services: the phone end (the same front end with a phone's user agent, a test
// build's switch) sends a Workloft task; the Mac end, signed in to the same account
// with Dispatch on, picks it within one tick and runs the operator agent without any
// dialog (the scripted model's tool block runs a shell command); the phone shows the
// Mac's answer. A run the user starts on the Mac meanwhile still asks for confirmation.
import { execFile } from "node:child_process";
import { readFile, stat, writeFile } from "node:fs/promises";
import { join, resolve } from "node:path";
import { promisify } from "node:util";
import { beforeAll, describe, expect, it } from "vitest";

import { type App, BUILD_DIR, BUILD_SETTINGS, clearAppSecrets, key, startDisplay, startServer, teardown, visibleWindowsTitled, waitFor } from "./harness";
import { curl, profileEnv, signUpOnTheSite, submitSignIn } from "./account-steps";

const execFileP = promisify(execFile);
const ROOT = resolve(import.meta.dirname, "../..");
const FIXTURES = join(ROOT, "tests/fixtures/updater");
const SETTINGS = BUILD_SETTINGS;
const IDENTITY = SETTINGS.identityToolkitBase;
const CLOUD = SETTINGS.cloudBase;
const EMAIL = "linus@example.org";
const PASSWORD = "una password lunga";
const PHONE_AGENT = "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15";
const DISPATCH_NOTICE = "🚀 Dispatch dal telefono: eseguo sul Mac.";
const TICK_MS = 8000;
const FENCE = "```";

const cleanup = teardown();
let scratch: string;


const notices = (a: App) => a.exec<string[]>(`return [...document.querySelectorAll("#chat .notice")].map((n) => n.textContent)`);

/** An app with data folders of its own, signed in with the password in the settings' account block. */
async function startSignedIn(name: string, env: Record<string, string> = {}): Promise<App> {
  const dir = join(scratch, name);
  const app = await cleanup.app({
    keepSecrets: true,
    env: { ...profileEnv(dir), ...env },
  });
  // The start-up has drawn the page (its first notice) and installed the account form.
  await app.waitFor(async () => (await notices(app)).length > 0);
  await submitSignIn(app, EMAIL, PASSWORD);
  await app.waitFor(
    () => app.exec<boolean>(`return document.querySelector("#acc-status").textContent.startsWith("Connesso come")`),
    20_000,
  );
  return app;
}

/** The native yes/no boxes on screen (the agents' confirmations), by X window id. */
const visibleDialogs = () => visibleWindowsTitled("Tessary Workloft");

async function exists(file: string): Promise<boolean> {
  return stat(file).then(
    () => true,
    () => false,
  );
}

const block = (command: string) => `${FENCE}tessary-tool\n${JSON.stringify({ tool: "bash", args: { command } })}\n${FENCE}`;

beforeAll(async () => {
  // The two ends share the session's keychain with each other, not with earlier files:
  // a backend key left by another test would not be one this cloud made.
  await clearAppSecrets();
  scratch = await cleanup.folder("tessary-dispatch-e2e-");
  const https = new URL(CLOUD).protocol === "https:";
  const tls = https ? ["--cert", join(FIXTURES, "feed.pem"), "--key", join(FIXTURES, "feed.key")] : [];
  const identity = await startServer(
    resolve(BUILD_DIR, "bin/tessary-identity-service"),
    ["--data", join(scratch, "identity"), "--api-key", SETTINGS.identityApiKey, "--listen", new URL(IDENTITY).host,
      "--issuer", IDENTITY, "--audience", "tessary-test", ...tls],
    { ready: /listening on/ },
  );
  cleanup.add(() => identity.stop());
  const cloud = await startServer(
    resolve(BUILD_DIR, "bin/tessary-cloud-service"),
    ["--data", join(scratch, "cloud"), "--listen", new URL(CLOUD).host, "--jwks-url", `${IDENTITY}/jwks.json`,
      "--issuer", IDENTITY, "--audience", "tessary-test", "--identity-base", IDENTITY,
      "--api-key", SETTINGS.identityApiKey, "--ca-file", join(FIXTURES, "ca.pem"), ...tls],
    { ready: /listening on/ },
  );
  cleanup.add(() => cloud.stop());
  // Rules answer the last user message of each request, first match first. The phone's
  // task streams its tool block slowly (about 6 s), so that the user can start a run of
  // their own on the Mac while it is in progress.
  const rules = [
    { match: "dall-utente", reply: "Fatto: comando dell'utente." },
    { match: "dal-telefono", reply: "Fatto: file creato sul Mac." },
    { match: "TASK-UTENTE", reply: block(`echo dall-utente | tee ${join(scratch, "utente.txt")}`) },
    {
      match: "crea il file",
      reply: `Eseguo il compito arrivato dal telefono.\n${block(`echo dal-telefono | tee ${join(scratch, "dispatched.txt")}`)}`,
      chunk: 6,
      delay_ms: 200,
    },
  ];
  const script = join(scratch, "script.json");
  await writeFile(script, JSON.stringify({ rules }));
  const chat = await startServer(
    resolve(BUILD_DIR, "bin/tessary-chat-service"),
    ["--listen", new URL(SETTINGS.chatServiceUrl).host, "--script", script, "--cloud-keys", join(scratch, "cloud", "cloud.sqlite")],
    { ready: /listening on/ },
  );
  cleanup.add(() => chat.stop());
  await signUpOnTheSite(join(scratch, "cookies"), EMAIL, PASSWORD);
});

describe("dispatch from the phone", () => {
  it("the Mac runs the phone's task without a dialog, the phone shows its answer, the user's own run still asks", async () => {
    const mac = await startSignedIn("mac");
    // The sign-in makes the Mac's backend key on the account (the chat service takes only those).
    await mac.waitFor(async () => (await notices(mac)).some((n) => n.startsWith("Chiave API creata")), 20_000);
    await mac.exec(
      `const t = document.querySelector("#dispatch-toggle"); t.checked = true; t.dispatchEvent(new Event("change")); return null;`,
    );
    expect(await mac.exec(`return localStorage.getItem("ts-dispatch")`)).toBe("1");
    expect(await mac.exec(`return document.querySelector("#dispatch-row").classList.contains("hidden")`)).toBe(false);

    // The phone is another device: a display of its own (one display has one global shortcut).
    const screen = await startDisplay();
    cleanup.add(() => screen.stop());
    const phone = await startSignedIn("phone", { TESSARY_TEST_USER_AGENT: PHONE_AGENT, DISPLAY: screen.display });
    expect(await phone.exec(`return document.querySelector("#dispatch-row").classList.contains("hidden")`)).toBe(true);
    await phone.exec(`document.querySelector('#surfaces [data-surface="workloft"]').click(); return null;`);
    await phone.exec(
      `document.querySelector("#input").value = "crea il file"; document.querySelector("#send-btn").click(); return null;`,
    );
    const lastReply = () =>
      phone.exec<string>(
        `const r = [...document.querySelectorAll("#chat .msg.assistant .md-body")].at(-1); return r ? r.textContent.trim() : "";`,
      );
    await phone.waitFor(async () => (await lastReply()).startsWith("🚀 Inviato al tuo Mac"), 15_000);

    // The task is in the queue now; the Mac's runner asks every 8 s, so it has it within
    // one tick (plus the time of the request and of drawing the task's chat).
    await waitFor(async () => (await notices(mac)).includes(DISPATCH_NOTICE), TICK_MS + 3000);
    expect(await visibleDialogs()).toEqual([]);

    // Meanwhile the user starts a run of their own in another Workloft chat on the Mac:
    // it asks for confirmation, while the phone's run goes on without any.
    await mac.click(`#surfaces [data-surface="workloft"]`);
    await mac.click("#new-chat");
    await mac.exec(`document.querySelector("#input").value = "TASK-UTENTE esegui il comando"; return null;`);
    await mac.click("#send-btn");
    const dialog = await waitFor(async () => (await visibleDialogs())[0], 30_000);
    // The phone's run was still in progress when the user's run asked.
    expect(await exists(join(scratch, "dispatched.txt"))).toBe(false);

    const answer = await phone.waitFor(async () => {
      const text = await lastReply();
      return text.startsWith("Fatto") ? text : undefined;
    }, 60_000);
    expect(answer).toBe("Fatto: file creato sul Mac.");
    expect(await readFile(join(scratch, "dispatched.txt"), "utf8")).toBe("dal-telefono\n");
    // The user's confirmation is the only dialog there has been, and it still waits.
    expect(await visibleDialogs()).toEqual([dialog]);
    expect(await exists(join(scratch, "utente.txt"))).toBe(false);

    await execFileP("xdotool", ["windowactivate", "--sync", dialog]);
    await key("alt+y");
    type StoredChat = { surface: string; messages: { content: string }[] };
    const stored = async () => JSON.parse(await mac.exec<string>(`return localStorage.getItem("ts-chats") ?? "[]"`)) as StoredChat[];
    const own = await waitFor(async () => {
      const chat = (await stored()).find((c) => c.messages[0]?.content.startsWith("TASK-UTENTE"));
      return chat?.messages.at(-1)?.content === "Fatto: comando dell'utente." ? chat : undefined;
    }, 30_000);
    expect(own.messages.some((m) => m.content.startsWith("⚙ bash"))).toBe(true);
    expect(await readFile(join(scratch, "utente.txt"), "utf8")).toBe("dall-utente\n");

    // On the Mac the task is a Workloft chat of its own, with the tool's run in it.
    const task = (await stored()).find((c) => c.messages[0]?.content === "crea il file");
    expect(task?.surface).toBe("workloft");
    expect(task?.messages.some((m) => m.content.startsWith("⚙ bash"))).toBe(true);
    expect(task?.messages.at(-1)?.content).toBe("Fatto: file creato sul Mac.");
  });
});
