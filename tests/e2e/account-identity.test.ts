// The account block of the settings on the real application against the real
// loopback identity service over HTTPS (the test build trusts the tests'
// certificate): password sign-in, the wrong-password and too-many-attempts texts,
// the reset mail in the service's outbox, the tokens in the keychain and not in
// local storage, and a token renewed after a short lifetime.
import { execFile } from "node:child_process";
import { mkdtemp, readdir, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { promisify } from "node:util";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { type App, BUILD_DIR, BUILD_SETTINGS, type Server, startApp, startServer, waitFor } from "./harness";

const execFileP = promisify(execFile);
const ROOT = resolve(import.meta.dirname, "../..");
const FIXTURES = join(ROOT, "tests/fixtures/updater");
const SETTINGS = BUILD_SETTINGS;
const BASE = SETTINGS.identityToolkitBase; // https://127.0.0.1:8792 in the test profile
const EMAIL = "ada@example.org";
const PASSWORD = "una password lunga";
// The service speaks HTTPS with the tests' certificate when the build's profile names https.
const TLS = new URL(BASE).protocol === "https:" ? ["--cert", join(FIXTURES, "feed.pem"), "--key", join(FIXTURES, "feed.key")] : [];
const LIFETIME_S = 130; // the page renews 120 s before the end: after 10 s

let scratch: string;
let identity: Server;
let app: App;

/** A call to the identity service as any client makes it (the test CA trusted). */
async function identityCall(action: string, body: unknown): Promise<Record<string, unknown>> {
  const { stdout } = await execFileP("curl", [
    "-s", "--cacert", join(FIXTURES, "ca.pem"), "-H", "Content-Type: application/json",
    "-d", JSON.stringify(body), `${BASE}/v1/accounts:${action}?key=${SETTINGS.identityApiKey}`,
  ]);
  return JSON.parse(stdout) as Record<string, unknown>;
}

const errLine = () => app.text("#acc-err");

async function signInWith(password: string): Promise<void> {
  await app.exec(
    `document.querySelector("#acc-email").value = arguments[0];
     document.querySelector("#acc-pass").value = arguments[1];
     document.querySelector("#acc-err").textContent = "";
     document.querySelector("#acc-login").click(); return null;`,
    EMAIL,
    password,
  );
}

async function secret(name: string): Promise<string> {
  const { stdout } = await execFileP("secret-tool", ["lookup", "application", SETTINGS.bundleId, "name", name]).catch(
    () => ({ stdout: "" }),
  );
  return stdout;
}

beforeAll(async () => {
  scratch = await mkdtemp(join(tmpdir(), "tessary-identity-"));
  identity = await startServer(
    resolve(BUILD_DIR, "bin/tessary-identity-service"),
    [
      "--data", scratch, "--api-key", SETTINGS.identityApiKey, "--listen", new URL(BASE).host,
      ...TLS,
      "--token-lifetime", String(LIFETIME_S), "--account-attempts", "4",
    ],
    { ready: /listening on/ },
  );
  const signedUp = await identityCall("signUp", { email: EMAIL, password: PASSWORD, returnSecureToken: true });
  expect(signedUp.email).toBe(EMAIL);
  app = await startApp({ env: { TESSARY_TEST_TLS_CERT: join(FIXTURES, "feed.pem") } });
  await app.click("#settings-btn");
  await app.waitFor(() => app.exec<boolean>(`return document.querySelector("#settings").open`));
});

afterAll(async () => {
  await app?.close();
  await identity?.stop();
  await rm(scratch, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
});

describe("account block against the identity service", () => {
  it("asks for a reset mail, which lands in the outbox", async () => {
    await app.exec(`document.querySelector("#acc-email").value = arguments[0]; return null;`, EMAIL);
    await app.click("#acc-reset");
    await app.waitFor(async () => (await errLine()) === "email inviata: imposta la password e poi accedi qui");
    const mails = await waitFor(async () => (await readdir(join(scratch, "outbox"))).filter((f) => f.endsWith(".eml")));
    expect(await readFile(join(scratch, "outbox", mails[0]!), "utf8")).toContain(`To: ${EMAIL}`);
  });

  it("refuses a wrong password, then too many attempts, in the page's words", async () => {
    await signInWith("sbagliata");
    await app.waitFor(async () => (await errLine()) === "email o password errati");
    expect(await app.exec(`return document.querySelector("#acc-pass").value`)).toBe("sbagliata");
    let text = "";
    for (let i = 0; i < 6 && text !== "troppi tentativi: riprova tra poco"; i++) {
      await signInWith("sbagliata");
      text = await app.waitFor(async () => (await errLine()) || undefined);
    }
    expect(text).toBe("troppi tentativi: riprova tra poco");
    expect(await app.exec(`return localStorage.getItem("ts-account")`)).toBeNull();
  });
});

describe("signed in", () => {
  beforeAll(async () => {
    // A fresh service: the attempts above locked the account for a while.
    await identity.stop();
    identity = await startServer(
      resolve(BUILD_DIR, "bin/tessary-identity-service"),
      [
        "--data", scratch, "--api-key", SETTINGS.identityApiKey, "--listen", new URL(BASE).host,
        ...TLS,
        "--token-lifetime", String(LIFETIME_S),
      ],
      { ready: /listening on/ },
    );
  });

  it("signs in with the password, keeps the tokens in the keychain only, and shows who is signed in", async () => {
    await signInWith(PASSWORD);
    await app.waitFor(async () =>
      (await app.text("#acc-status")).startsWith(`Connesso come ${EMAIL}`) ? true : undefined,
    );
    expect(await errLine()).toBe("");
    expect(await app.exec(`return document.querySelector("#acc-pass").value`)).toBe("");
    const idToken = await secret("ts-account.idToken");
    expect(idToken.split(".")).toHaveLength(3);
    expect(await secret("ts-account.refreshToken")).not.toBe("");
    const storage = await app.exec<string>(
      `return Object.keys(localStorage).map((k) => k + "=" + localStorage.getItem(k)).join("\\n")`,
    );
    expect(storage).toContain(`"email":"${EMAIL}"`);
    expect(storage).not.toContain(idToken);
  });

  it("renews the token once its short lifetime is over", async () => {
    const before = await secret("ts-account.idToken");
    const exp = await app.exec<number>(`return JSON.parse(localStorage.getItem("ts-account")).exp`);
    await waitFor(async () => Date.now() > exp + 1000, 30_000);
    // Any cloud call asks for the token; the sync at the next start is the simplest one to cause.
    await app.exec(`location.reload(); return null;`);
    const after = await waitFor(async () => {
      const now = await secret("ts-account.idToken");
      return now !== before && now !== "" ? now : undefined;
    }, 20_000);
    expect(after.split(".")).toHaveLength(3);
    expect(await app.exec<number>(`return JSON.parse(localStorage.getItem("ts-account")).exp`)).toBeGreaterThan(exp);
  });
});
