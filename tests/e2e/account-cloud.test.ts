// The account, chat sync and backend key on the real application against the real
// loopback identity and cloud services over HTTPS (the test build trusts the tests'
// certificate) and the chat service that accepts exactly the keys the cloud made:
// sign up on the site, sign in in the settings, the first send makes a key, and two
// profiles of the app signed in to one account see each other's chats, a newer edit
// wins and a deletion goes through.
import { execFile } from "node:child_process";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { promisify } from "node:util";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { type App, BUILD_DIR, type Server, clearAppSecrets, startApp, startServer, waitFor } from "./harness";

const execFileP = promisify(execFile);
const ROOT = resolve(import.meta.dirname, "../..");
const FIXTURES = join(ROOT, "tests/fixtures/updater");
const SETTINGS = JSON.parse(await readFile(join(ROOT, "config/settings.test.json"), "utf8")) as Record<string, string>;
const IDENTITY = SETTINGS.identityToolkitBase!; // https://127.0.0.1:8792
const CLOUD = SETTINGS.cloudBase!; // https://127.0.0.1:8793
const EMAIL = "grace@example.org";
const PASSWORD = "una password lunga";
const KEY_NOTICE = "Chiave API creata automaticamente sul tuo account 127.0.0.1:8793.";

let scratch: string;
const services: Server[] = [];
let app: App | undefined;

const curl = async (...args: string[]) =>
  (await execFileP("curl", ["-s", "--cacert", join(FIXTURES, "ca.pem"), ...args])).stdout;

/** Signs up on the site as a person does: the form page, then its form posted back. */
async function signUpOnTheSite(): Promise<void> {
  const jar = join(scratch, "cookies");
  const form = await curl("-c", jar, "-b", jar, `${CLOUD}/signup`);
  const csrf = /name="csrf" value="([^"]+)"/.exec(form)?.[1];
  expect(csrf).toBeTruthy();
  await curl("-c", jar, "-b", jar, "-o", "/dev/null", "--data-urlencode", `email=${EMAIL}`,
    "--data-urlencode", `password=${PASSWORD}`, "--data-urlencode", `csrf=${csrf}`, `${CLOUD}/signup`);
}

/** The app with the data folders of profile `name`, kept across its runs; the keychain is shared. */
async function startProfile(name: string): Promise<App> {
  const dir = join(scratch, name);
  return startApp({
    keepSecrets: true,
    env: {
      XDG_DATA_HOME: join(dir, "data"),
      XDG_CONFIG_HOME: join(dir, "config"),
      XDG_CACHE_HOME: join(dir, "cache"),
      TESSARY_TEST_TLS_CERT: join(FIXTURES, "feed.pem"),
    },
  });
}

async function signIn(a: App): Promise<void> {
  // The start-up has drawn the page (its first notice) and installed the account form.
  await a.waitFor(() => a.exec<boolean>(`return document.querySelectorAll("#chat .notice").length > 0`));
  await a.exec(
    `document.querySelector("#acc-email").value = arguments[0];
     document.querySelector("#acc-pass").value = arguments[1];
     document.querySelector("#acc-login").click(); return null;`,
    EMAIL,
    PASSWORD,
  );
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
  const { stdout: token } = await execFileP("secret-tool", ["lookup", "application", SETTINGS.bundleId!, "name", "ts-account.idToken"]);
  const reply = await curl("-H", "Content-Type: application/json", "-d", JSON.stringify({ credential: token, action: "pull" }), `${CLOUD}/api/chats`);
  return (JSON.parse(reply) as { chats: StoredChat[] }).chats;
}

async function backendKey(): Promise<string> {
  const { stdout } = await execFileP("secret-tool", ["lookup", "application", SETTINGS.bundleId!, "name", "workloft-config.key"]).catch(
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
  const tls = ["--cert", join(FIXTURES, "feed.pem"), "--key", join(FIXTURES, "feed.key")];
  services.push(
    await startServer(
      resolve(BUILD_DIR, "bin/tessary-identity-service"),
      ["--data", join(scratch, "identity"), "--api-key", SETTINGS.identityApiKey!, "--listen", "127.0.0.1:8792",
        "--issuer", IDENTITY, "--audience", "tessary-test", ...tls],
      { ready: /listening on/ },
    ),
  );
  services.push(
    await startServer(
      resolve(BUILD_DIR, "bin/tessary-cloud-service"),
      ["--data", join(scratch, "cloud"), "--listen", "127.0.0.1:8793", "--jwks-url", `${IDENTITY}/jwks.json`,
        "--issuer", IDENTITY, "--audience", "tessary-test", "--identity-base", IDENTITY,
        "--api-key", SETTINGS.identityApiKey!, "--ca-file", join(FIXTURES, "ca.pem"), ...tls],
      { ready: /listening on|https?:\/\// },
    ),
  );
  const script = join(scratch, "script.json");
  await writeFile(script, JSON.stringify({ rules: [{ reply: "Risposta a «{message}»." }] }));
  services.push(
    await startServer(
      resolve(BUILD_DIR, "bin/tessary-chat-service"),
      ["--listen", "127.0.0.1:8790", "--script", script, "--cloud-keys", join(scratch, "cloud", "cloud.sqlite")],
      { ready: /listening on/ },
    ),
  );
  await signUpOnTheSite();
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
    await execFileP("secret-tool", ["clear", "application", SETTINGS.bundleId!, "name", "workloft-config.key"]);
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
