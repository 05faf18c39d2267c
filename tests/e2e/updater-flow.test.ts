// Signed updates as a person meets them: at start the real application asks the
// loopback update feed for a release; a newer, correctly signed one brings up the
// question, Yes installs it over the installed executable and restarts into it.
// Every other outcome shows nothing and leaves the installed executable as it was.
//
// The application runs from a copy in a scratch folder, so an install never touches
// the build under test. The "new version" is a small program that reports that it
// was started, and with which arguments.
import { execFile } from "node:child_process";
import { chmod, copyFile, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { createServer as createHttpsServer, type Server as HttpsServer } from "node:https";
import { createServer as createNetServer, type Server as NetServer } from "node:net";
import { join, resolve } from "node:path";
import { promisify } from "node:util";
import { afterEach, beforeAll, describe, expect, it } from "vitest";

import { type App, APP_BINARY, APP_VERSION, BUILD_DIR, freePort, key, type Server, startServer, teardown, waitFor } from "./harness";

const execFileP = promisify(execFile);
const ROOT = resolve(import.meta.dirname, "../..");
const FIXTURES = join(ROOT, "tests/fixtures/updater");
const FEED_LISTEN = "127.0.0.1:8791"; // where the local settings point the application
const QUESTION_TITLE = "Aggiornamento Tessary";
// One patch step either side of the running version.
const [MAJOR, MINOR, PATCH] = APP_VERSION.split(".").map(Number) as [number, number, number];
const NEW_VERSION = `${MAJOR}.${MINOR}.${PATCH + 1}`;
const OLDER_VERSION = PATCH > 0 ? `${MAJOR}.${MINOR}.${PATCH - 1}` : `${MAJOR}.${MINOR}.0-rc.1`;

let scratch: string;
let installed: string; // the application's copy that an update replaces
let originalBytes: Buffer;
let report: string;

/** The release program: it only reports how it was started. */
const RELEASE_PROGRAM = `#!/bin/sh
printf '${NEW_VERSION} %s\\n' "$*" > "$TESSARY_E2E_RELAUNCH_REPORT"
`;

/** Writes a feed folder: the release program signed by `key`, announced as `version`. */
async function publish(opts: { version: string; key?: string; archiveBase: string; tamper?: boolean }): Promise<string> {
  const root = await mkdtemp(join(scratch, "feed-"));
  const program = join(scratch, "release-program");
  await writeFile(program, RELEASE_PROGRAM, { mode: 0o755 });
  await execFileP(join(ROOT, "server/update-feed/publish"), [
    "--root", root, "--version", opts.version, "--archive", program,
    "--key", join(FIXTURES, `${opts.key ?? "test"}.key`), "--base", opts.archiveBase,
  ]);
  if (opts.tamper) {
    await writeFile(join(root, "dl", `doravel-workloft-${opts.version}`), RELEASE_PROGRAM.replace(NEW_VERSION, "6.6.6"));
  }
  return root;
}

function startFeed(root: string): Promise<Server> {
  return startServer(
    join(BUILD_DIR, "bin/tessary-update-feed"),
    ["--root", root, "--cert", join(FIXTURES, "feed.pem"), "--key", join(FIXTURES, "feed.key"), "--listen", FEED_LISTEN],
    { ready: /listening on/, address: FEED_LISTEN },
  );
}

/**
 * An HTTPS server for the archive that holds every download until `release()`, so
 * the test can see the page while the update is being fetched.
 */
async function startArchiveGate(feedRoot: () => string): Promise<{ base: string; requested: () => boolean; release: () => void; close: () => void }> {
  const [cert, keyPem] = await Promise.all([readFile(join(FIXTURES, "feed.pem")), readFile(join(FIXTURES, "feed.key"))]);
  let open!: () => void;
  const gate = new Promise<void>((r) => (open = r));
  let requested = false;
  const server: HttpsServer = createHttpsServer({ cert, key: keyPem }, async (req, res) => {
    requested = true;
    await gate;
    try {
      res.end(await readFile(join(feedRoot(), new URL(req.url ?? "/", "https://x").pathname)));
    } catch {
      res.writeHead(404).end();
    }
  });
  const port = await freePort();
  await new Promise<void>((r) => server.listen(port, "127.0.0.1", r));
  return {
    base: `https://127.0.0.1:${port}`,
    requested: () => requested,
    release: () => open(),
    close: () => {
      server.closeAllConnections();
      server.close();
    },
  };
}

async function questionWindow(): Promise<string | null> {
  try {
    const { stdout } = await execFileP("xdotool", ["search", "--onlyvisible", "--name", `^${QUESTION_TITLE}$`]);
    return stdout.trim().split("\n")[0] || null;
  } catch {
    return null; // xdotool exits 1 when nothing matches
  }
}

/** Answers the native question with real key presses: the dialog's mnemonics. */
async function answer(yes: boolean): Promise<void> {
  const id = (await waitFor(questionWindow, 30_000))!; // waitFor returns only a found window
  await execFileP("xdotool", ["windowactivate", "--sync", id]);
  await key(yes ? "alt+y" : "alt+n");
  await waitFor(async () => (await questionWindow()) === null, 10_000);
}

/** The notices in the chat view, apart from the surface's welcome line. */
async function notices(app: App): Promise<string[]> {
  const all = await app.exec<string[]>(`return [...document.querySelectorAll(".msg.notice")].map((n) => n.textContent)`);
  return all.filter((text) => !text.startsWith("Benvenuto in Tessary"));
}

async function installedUntouched(): Promise<boolean> {
  return (await readFile(installed)).equals(originalBytes);
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

describe("update at start", () => {
  const folders = teardown();
  // What a case started ends after it, newest first: the app, then the feed and the
  // other helpers, which go even when closing the app fails, so the next case finds
  // the feed's address free.
  const cleanups = teardown(afterEach);

  beforeAll(async () => {
    scratch = await folders.folder("tessary-e2e-update-");
    report = join(scratch, "relaunch-report");
  });

  // A fresh installed copy for every case.
  async function install(): Promise<void> {
    cleanups.add(() => rm(report, { force: true }));
    installed = join(await mkdtemp(join(scratch, "app-")), "doravel-workloft");
    await copyFile(APP_BINARY, installed);
    await chmod(installed, 0o755);
    originalBytes = await readFile(installed);
  }

  /** Starts the installed copy under WebDriver. */
  async function launch(): Promise<App> {
    return cleanups.app({
      binary: installed,
      env: {
        TESSARY_TEST_UPDATE_CA: join(FIXTURES, "ca.pem"),
        TESSARY_E2E_RELAUNCH_REPORT: report,
        // The question's Yes/No buttons carry GTK's English mnemonics.
        LC_ALL: "C.UTF-8",
        LANGUAGE: "",
      },
    });
  }

  // First of the cases, so the feed's address has not been used yet in this run: a
  // just-stopped feed's connections can keep the port from being bound for a while.
  it("a feed that cannot be reached brings no question", async () => {
    await install();
    // The feed's address takes the connection and drops it at once.
    let attempts = 0;
    const [host, port] = FEED_LISTEN.split(":");
    const dropper = (await waitFor(
      () =>
        new Promise<NetServer | false>((ok, fail) => {
          const server = createNetServer((socket) => {
            attempts += 1;
            socket.destroy();
          });
          server.once("error", (error: NodeJS.ErrnoException) => (error.code === "EADDRINUSE" ? ok(false) : fail(error)));
          server.listen(Number(port), host, () => ok(server));
        }),
      60_000,
      250,
    )) as NetServer;
    cleanups.add(() => new Promise((r) => dropper.close(r)));

    const running = await launch();
    await waitFor(() => attempts > 0, 30_000);
    await sleep(2000);
    expect(await questionWindow()).toBeNull();
    expect(await notices(running)).toEqual([]);
    expect(await installedUntouched()).toBe(true);
  });

  it("Yes shows the notice, installs the newer signed release and restarts into it", async () => {
    await install();
    let root = "";
    const gate = await startArchiveGate(() => root);
    cleanups.add(gate.close);
    root = await publish({ version: NEW_VERSION, archiveBase: gate.base });
    const feed = await startFeed(root);
    cleanups.add(() => feed.stop());

    const running = await launch();
    const pid = await running.pid();
    await answer(true);
    // The archive is on its way: the notice names the manifest's version.
    await waitFor(gate.requested, 15_000);
    expect(await notices(running)).toEqual([`Scarico l'aggiornamento ${NEW_VERSION}…`]);
    gate.release();

    // The old process ends and the installed release starts with the same arguments.
    const started = await waitFor(() => readFile(report, "utf8").catch(() => ""), 30_000);
    expect(started).toBe(`${NEW_VERSION} --automation\n`);
    expect(await readFile(installed, "utf8")).toBe(RELEASE_PROGRAM);
    await waitFor(() => execFileP("kill", ["-0", String(pid)]).then(() => false, () => true), 10_000);
  });

  it("No leaves everything as it was", async () => {
    await install();
    const root = await publish({ version: NEW_VERSION, archiveBase: `https://${FEED_LISTEN}` });
    const feed = await startFeed(root);
    cleanups.add(() => feed.stop());

    const running = await launch();
    await answer(false);
    await sleep(1500);
    expect(await notices(running)).toEqual([]);
    expect(feed.output()).not.toMatch(/GET \/dl\/doravel-workloft/);
    expect(await installedUntouched()).toBe(true);
  });

  it.each([
    ["the same version", { version: APP_VERSION }],
    ["an older version", { version: OLDER_VERSION }],
  ])("%s brings no question", async (_label, release) => {
    await install();
    const root = await publish({ ...release, archiveBase: `https://${FEED_LISTEN}` });
    const feed = await startFeed(root);
    cleanups.add(() => feed.stop());

    const running = await launch();
    await waitFor(() => /GET \/dl\/latest\.json 200/.test(feed.output()), 30_000);
    await sleep(2000);
    expect(await questionWindow()).toBeNull();
    expect(await notices(running)).toEqual([]);
    expect(await installedUntouched()).toBe(true);
  });

  it.each([
    ["signed by another key", { key: "other" }],
    ["tampered after signing", { tamper: true }],
  ])("a release %s is refused after Yes; the app keeps running, untouched", async (_label, fault) => {
    await install();
    const root = await publish({ version: NEW_VERSION, archiveBase: `https://${FEED_LISTEN}`, ...fault });
    const feed = await startFeed(root);
    cleanups.add(() => feed.stop());

    const running = await launch();
    await answer(true);
    await waitFor(() => feed.output().includes(`GET /dl/doravel-workloft-${NEW_VERSION} 200`), 30_000);
    await sleep(2000);
    // Only the notice of the download stays; the refusal itself shows nothing.
    expect(await notices(running)).toEqual([`Scarico l'aggiornamento ${NEW_VERSION}…`]);
    expect(await running.title()).toBe("Tessary");
    expect(await installedUntouched()).toBe(true);
    expect(await readFile(report, "utf8").catch(() => "")).toBe("");
  });
});
