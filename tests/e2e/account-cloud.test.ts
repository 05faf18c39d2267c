// The account, chat sync and backend key on the real application against the real
// loopback identity and cloud services over HTTPS (the test build trusts the tests'
// certificate) and the chat service that accepts exactly the keys the cloud made:
// sign up on the site, sign in in the settings, the first send makes a key, and two
// profiles of the app signed in to one account see each other's chats, a newer edit
// wins and a deletion goes through; a pull that arrives while a reply is streaming
// keeps that reply; and the browser sign-in, whose default browser is a test helper
// that signs in on the site and approves the device link.
import { execFile } from "node:child_process";
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { promisify } from "node:util";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { type App, BUILD_DIR, BUILD_SETTINGS, type Server, clearAppSecrets, startApp, startServer, waitFor } from "./harness";
import { curl, profileEnv, signUpOnTheSite, submitSignIn } from "./account-steps";

const execFileP = promisify(execFile);
const ROOT = resolve(import.meta.dirname, "../..");
const FIXTURES = join(ROOT, "tests/fixtures/updater");
const SETTINGS = BUILD_SETTINGS;
const IDENTITY = SETTINGS.identityToolkitBase; // https://127.0.0.1:8792 in the test profile
const CLOUD = SETTINGS.cloudBase; // https://127.0.0.1:8793 in the test profile
const EMAIL = "grace@example.org";
const PASSWORD = "una password lunga";
const KEY_NOTICE = `Chiave API creata automaticamente sul tuo account ${new URL(CLOUD).host}.`;

// About 8 s of stream: 30 pieces, 250 ms apart.
const SLOW_REPLY = `Una risposta lunga che arriva un pezzo alla volta: ${"ancora qualche parola, ".repeat(11)}e qui finisce.`;

let scratch: string;
const services: Server[] = [];
let app: App | undefined;


/** The app with the data folders of profile `name`, kept across its runs; the keychain is shared. */
async function startProfile(name: string): Promise<App> {
  const dir = join(scratch, name);
  return startApp({ keepSecrets: true, env: profileEnv(dir) });
}

/** Signs in with the password; `justStarted`: first waits until the start-up has installed the form. */
async function signIn(a: App, justStarted = true): Promise<void> {
  // The start-up has drawn the page (its first notice) and installed the account form.
  if (justStarted) await a.waitFor(() => a.exec<boolean>(`return document.querySelectorAll("#chat .notice").length > 0`));
  await submitSignIn(a, EMAIL, PASSWORD);
  const outcome = await a
    .waitFor(async () => {
      const status = await a.exec<string>(`return document.querySelector("#acc-status").textContent`);
      if (status.startsWith(`Connesso come ${EMAIL}`)) return "signed in";
      return (await a.exec<string>(`return document.querySelector("#acc-err").textContent`)) || undefined;
    }, 20_000)
    .catch(async (e: unknown) => {
      const page = await a.exec<string>(`return document.querySelector("#acc-status").textContent + " | " + localStorage.getItem("ts-account")`);
      throw new Error(`${String(e)}; page: ${page}; app output: ${a.output().slice(-3000)}`);
    });
  expect(outcome).toBe("signed in");
}

type StoredChat = { id: string; title: string; ts: number; messages: { role: string; content: string }[] };
const storedChats = (a: App) => a.exec<string>(`return localStorage.getItem("ts-chats") ?? "[]"`).then((t) => JSON.parse(t) as StoredChat[]);

/** The account's chats as the cloud keeps them, asked with the keychain's token. */
async function cloudChats(): Promise<StoredChat[]> {
  const { stdout: token } = await execFileP("secret-tool", ["lookup", "application", SETTINGS.bundleId, "name", "ts-account.idToken"]);
  const reply = await curl("-H", "Content-Type: application/json", "-d", JSON.stringify({ credential: token, action: "pull" }), `${CLOUD}/api/chats`);
  return (JSON.parse(reply) as { chats: StoredChat[] }).chats;
}

async function backendKey(): Promise<string> {
  const { stdout } = await execFileP("secret-tool", ["lookup", "application", SETTINGS.bundleId, "name", "workloft-config.key"]).catch(
    () => ({ stdout: "" }),
  );
  return stdout;
}

async function send(a: App, text: string): Promise<void> {
  const before = (await storedChats(a)).reduce((n, c) => n + c.messages.length, 0);
  await a.exec(`document.querySelector("#input").value = arguments[0]; document.querySelector("#send-btn").click(); return null;`, text);
  await waitFor(async () => (await storedChats(a)).reduce((n, c) => n + c.messages.length, 0) >= before + 2, 30_000);
}

beforeAll(async () => {
  // The profiles share the session's keychain with each other, not with earlier files:
  // a backend key left by another test would spare the first sign-in its key.
  await clearAppSecrets();
  scratch = await mkdtemp(join(tmpdir(), "tessary-cloud-e2e-"));
  // HTTPS with the tests' certificate when the build's profile names https.
  const tls = new URL(CLOUD).protocol === "https:" ? ["--cert", join(FIXTURES, "feed.pem"), "--key", join(FIXTURES, "feed.key")] : [];
  services.push(
    await startServer(
      resolve(BUILD_DIR, "bin/tessary-identity-service"),
      ["--data", join(scratch, "identity"), "--api-key", SETTINGS.identityApiKey, "--listen", new URL(IDENTITY).host,
        "--issuer", IDENTITY, "--audience", "tessary-test", ...tls],
      { ready: /listening on/ },
    ),
  );
  services.push(
    await startServer(
      resolve(BUILD_DIR, "bin/tessary-cloud-service"),
      ["--data", join(scratch, "cloud"), "--listen", new URL(CLOUD).host, "--jwks-url", `${IDENTITY}/jwks.json`,
        "--issuer", IDENTITY, "--audience", "tessary-test", "--identity-base", IDENTITY,
        "--api-key", SETTINGS.identityApiKey, "--ca-file", join(FIXTURES, "ca.pem"), ...tls],
      { ready: /listening on|https?:\/\// },
    ),
  );
  const script = join(scratch, "script.json");
  await writeFile(
    script,
    JSON.stringify({ rules: [{ match: "LENTA", reply: SLOW_REPLY, chunk: 10, delay_ms: 250 }, { reply: "Risposta a «{message}»." }] }),
  );
  services.push(
    await startServer(
      resolve(BUILD_DIR, "bin/tessary-chat-service"),
      ["--listen", "127.0.0.1:8790", "--script", script, "--cloud-keys", join(scratch, "cloud", "cloud.sqlite")],
      { ready: /listening on/ },
    ),
  );
  await signUpOnTheSite(join(scratch, "cookies"), EMAIL, PASSWORD);
});

afterAll(async () => {
  await app?.close();
  for (const s of services.reverse()) await s.stop();
  await rm(scratch, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
});

describe("account, key and chat sync", () => {
  it("signs in, which makes a key on the account and says so; the chat service takes it; the chat is pushed", async () => {
    app = await startProfile("one");
    await signIn(app);
    // The sign-in makes the key at once and says so.
    await app.waitFor(() =>
      app!.exec<boolean>(`return [...document.querySelectorAll("#chat .notice")].some((n) => n.textContent === arguments[0])`, KEY_NOTICE),
    );
    const key = await backendKey();
    expect(key.length).toBeGreaterThan(20);
    // The chat service accepts only keys the cloud made: a reply means it took this one.
    await send(app, "prima domanda");
    const chats = await storedChats(app);
    expect(chats[0]!.messages.map((m) => m.content)).toEqual(["prima domanda", "Risposta a «prima domanda»."]);
    const cloud = await waitFor(async () => ((await cloudChats()).length > 0 ? cloudChats() : undefined), 15_000);
    expect(cloud.map((c) => c.id)).toEqual([chats[0]!.id]);
    await app.close();
    app = undefined;
  });

  it("a second profile finds the chat at sign-in, a send without a key makes one, and its newer edit wins on the first", async () => {
    await app?.close();
    app = await startProfile("two");
    await signIn(app);
    const chats = await waitFor(async () => {
      const list = await storedChats(app!);
      return list.length > 0 ? list : undefined;
    }, 15_000);
    expect(chats[0]!.title).toBe("prima domanda");
    // Signed in without a key (the keychain lost it): the next send makes one and goes on.
    const before = await backendKey();
    await execFileP("secret-tool", ["clear", "application", SETTINGS.bundleId, "name", "workloft-config.key"]);
    // Continue that chat here: open it from the list and send.
    await app.click("#chat-list .chat-title");
    await send(app, "seconda domanda");
    const after = await backendKey();
    expect(after.length).toBeGreaterThan(20);
    expect(after).not.toBe(before);
    await waitFor(async () => ((await cloudChats())[0]?.messages.length === 4 ? true : undefined), 15_000);
    await app.close();

    app = await startProfile("one");
    const merged = await waitFor(async () => {
      const list = await storedChats(app!);
      return list[0]?.messages.length === 4 ? list : undefined;
    }, 15_000);
    expect(merged[0]!.messages.at(-1)!.content).toBe("Risposta a «seconda domanda».");
  });

  it("deletes the chat in the cloud when it is deleted here", async () => {
    await app!.exec(`document.querySelector("#chat-list .chat-del").click(); return null;`);
    await waitFor(async () => ((await cloudChats()).length === 0 ? true : undefined), 15_000);
    expect(await storedChats(app!)).toEqual([]);
  });
});

/** A token of the account, as any other client of the identity service gets one. */
async function tokenOfAnotherDevice(): Promise<string> {
  const reply = await curl("-H", "Content-Type: application/json",
    "-d", JSON.stringify({ email: EMAIL, password: PASSWORD, returnSecureToken: true }),
    `${IDENTITY}/v1/accounts:signInWithPassword?key=${SETTINGS.identityApiKey}`);
  return (JSON.parse(reply) as { idToken: string }).idToken;
}

describe("a pull while a reply is streaming", () => {
  it("keeps the reply in progress, takes the pull's new chat, and pushes the chat with its reply", async () => {
    // Profile one, still open and signed in: a chat of its own, pushed.
    await send(app!, "prima della pausa");
    const [mine] = await storedChats(app!);
    await waitFor(async () => ((await cloudChats()).some((c) => c.id === mine!.id) ? true : undefined), 15_000);
    await app!.exec(`document.querySelector("#acc-logout").click(); return null;`);
    await app!.waitFor(() => app!.exec<boolean>(`return localStorage.getItem("ts-account") === null`));

    // Another device edits that chat (a newer copy) and makes a new one.
    const later = Date.now() + 1000;
    const edited = { ...mine!, ts: later, title: "modificata altrove",
      messages: [...mine!.messages, { role: "user", content: "dall'altro dispositivo" }, { role: "assistant", content: "altrove" }] };
    const fresh = { ...mine!, id: `${mine!.id}-altro`, ts: later, title: "nuova altrove", messages: [{ role: "user", content: "ciao" }] };
    await curl("-H", "Content-Type: application/json",
      "-d", JSON.stringify({ credential: await tokenOfAnotherDevice(), action: "push", chats: [edited, fresh] }), `${CLOUD}/api/chats`);

    // A slow reply starts in the chat; while it streams, the sign-in pulls.
    const chatText = () => app!.exec<string>(`return document.querySelector("#chat").innerText`);
    await app!.exec(`document.querySelector("#input").value = "LENTA rispondi piano"; document.querySelector("#send-btn").click(); return null;`);
    await app!.waitFor(async () => (await chatText()).includes("Una risposta lunga"), 15_000);
    await signIn(app!, false);
    // The pull has been merged (its new chat is in the list) while the reply still streams.
    await app!.waitFor(() => app!.exec<boolean>(`return document.querySelector("#chat-list").innerText.includes("nuova altrove")`), 10_000);
    expect(await chatText()).not.toContain("e qui finisce.");

    const chats = await waitFor(async () => {
      const list = await storedChats(app!);
      return list.find((c) => c.id === mine!.id)?.messages.at(-1)?.content === SLOW_REPLY ? list : undefined;
    }, 30_000);
    const kept = chats.find((c) => c.id === mine!.id)!;
    expect(kept.messages.map((m) => m.content)).toEqual([...mine!.messages.map((m) => m.content), "LENTA rispondi piano", SLOW_REPLY]);
    expect(kept.title).toBe(mine!.title);
    expect(chats.some((c) => c.id === fresh.id)).toBe(true);
    // The chat with its reply ends as the newest copy in the cloud.
    await waitFor(async () => {
      const cloud = (await cloudChats()).find((c) => c.id === mine!.id);
      return cloud?.messages.at(-1)?.content === SLOW_REPLY ? true : undefined;
    }, 15_000);
  });
});

describe("browser sign-in", () => {
  it("opens the link in the default browser, which approves it on the site, and ends signed in", async () => {
    await app?.close();
    app = undefined;
    // The profile's default browser for http and https is a helper that signs in on the
    // site with the account's password and approves the link it was opened with. The
    // app opens pages through GIO, which reads the handler from the profile's XDG folders.
    const dir = join(scratch, "browser");
    const log = join(dir, "browser.log");
    const helper = join(dir, "browser.sh");
    await mkdir(join(dir, "data", "applications"), { recursive: true });
    await mkdir(join(dir, "config"), { recursive: true });
    await writeFile(
      helper,
      `#!/bin/sh
# Test browser: opened with $CLOUD/?link=CODE, it signs in and approves CODE.
set -e
echo "opened $1" >> '${log}'
jar=$(mktemp)
c() { curl -s --cacert '${join(FIXTURES, "ca.pem")}' -c "$jar" -b "$jar" "$@"; }
field() { sed -n 's/.*name="'"$1"'" value="\\([^"]*\\)".*/\\1/p' | head -n 1; }
# The page asks to sign in to link the app; signed in, it asks to approve the code.
page=$(c "$1")
page=$(c -L --data-urlencode 'email=${EMAIL}' --data-urlencode 'password=${PASSWORD}' \\
  --data-urlencode "csrf=$(printf '%s' "$page" | field csrf)" --data-urlencode "link=$(printf '%s' "$page" | field link)" \\
  '${CLOUD}/signin')
c -o /dev/null -w 'approved %{http_code}\\n' --data-urlencode "csrf=$(printf '%s' "$page" | field csrf)" \\
  --data-urlencode "code=$(printf '%s' "$page" | field code)" '${CLOUD}/link' >> '${log}'
rm -f "$jar"
`,
    );
    await chmod(helper, 0o755);
    await writeFile(
      join(dir, "data", "applications", "tessary-test-browser.desktop"),
      `[Desktop Entry]\nType=Application\nName=Browser di prova\nExec=${helper} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n`,
    );
    await writeFile(
      join(dir, "config", "mimeapps.list"),
      "[Default Applications]\nx-scheme-handler/http=tessary-test-browser.desktop\nx-scheme-handler/https=tessary-test-browser.desktop\n",
    );

    app = await startProfile("browser");
    await app.waitFor(() => app!.exec<boolean>(`return document.querySelectorAll("#chat .notice").length > 0`));
    await app.click("#settings-btn");
    await app.click("#acc-google");
    // While the flow waits for the browser, its button is off and the line says so.
    await app.waitFor(() =>
      app!.exec<boolean>(
        `return document.querySelector("#acc-google").disabled && document.querySelector("#acc-err").textContent === "autorizza nel browser: ti aspetto qui…"`,
      ),
    );
    await app.waitFor(async () => (await app!.text("#acc-status")).startsWith(`Connesso come ${EMAIL}`), 30_000);
    expect(await app.exec<string>(`return document.querySelector("#acc-err").textContent`)).toBe("");
    expect(await app.exec<boolean>(`return document.querySelector("#acc-google").disabled`)).toBe(false);
    const opened = await readFile(log, "utf8");
    expect(opened).toMatch(new RegExp(`^opened ${CLOUD.replace(/[.]/g, "\\.")}/\\?link=\\S+\\napproved 200\\n$`));
    // Signed in for real: the account's chats arrive, asked with the new token.
    await app.waitFor(async () => ((await storedChats(app!)).length > 0 ? true : undefined), 15_000);
  });
});
