// End-to-end harness: drives the real application through WebKitGTK's WebDriver
// server under the test display (scripts/test provides DISPLAY with a window
// manager, a D-Bus session with an unlocked keyring, scratch XDG_* folders and
// TESSARY_BUILD_DIR).
//
// API (everything is async unless noted):
//   startApp({env?, args?, binary?, keepSecrets?}) -> App. Starts WebKitWebDriver on a free loopback port and a
//                                  session whose browser is `$TESSARY_BUILD_DIR/bin/doravel-workloft
//                                  --automation` (+ args; `binary` names another executable). `env` is added to the app's environment.
//                                  Each app gets fresh XDG data, config and cache folders (its local
//                                  storage and archives start empty) unless `env` names them;
//                                  App.dataDir is its data folder. The keychain's secrets of earlier
//                                  apps are cleared first unless keepSecrets. Always `await app.close()`
//                                  (afterAll/finally); it removes those folders.
//   App.title(), App.url()       the current page's title and address
//   App.exec(script, ...args)    runs `script` as a function body in the current page; returns what
//                                  it returns (a Promise it returns is awaited)
//   App.invoke(cmd, args?)       calls the native side exactly as the page does ("tessary" message
//                                  handler); resolves with the parsed JSON value, rejects with the
//                                  plain error text (a string)
//   App.find(css) / click(css) / text(css) / type(css, text)   elements of the current page (a click
//                                  waits up to 5 s for an element that cannot take it yet)
//   App.waitFor(fn, ms?)         polls `fn` until it returns a truthy value
//   App.windowRect()             {x, y, width, height} of the current page's window (WebDriver)
//   App.usePage(hash)            makes the page of a window current: "" (main), "#cowork-overlay",
//                                  "#cowork-stop"
//   App.x11Windows()             the app's toplevel X11 windows: {id, role (the window label),
//                                  mapped, x, y, width, height}; x11Window(label) picks one
//   App.screenshot(file)         PNG of the current page
//   App.openSettings()           opens the settings dialog (⚙) and waits until it is open
//   App.saveKeyInSettings(key)   types `key` into the open dialog's key field, saves, waits until it closed
//   App.closeSettings()          closes the settings dialog without saving
//   App.pid(), App.output()      the application's process id; what the driver and app printed
//   key(combo)                   sends X key events through xdotool (XTest), e.g. "ctrl+shift+space"
//   resizeX11Window(id, w, h)    asks for a new size as a user's drag would (the WM applies hints)
//   launchApp(args, {env, timeoutMs}) starts the binary directly (no WebDriver): {pid, result,
//                                  kill()}; result resolves with {code, signal, stdout, stderr} when it
//                                  exits or is killed at the time-out. runApp(...) = launchApp(...).result
//   x11Windows(pid?)             the same window list for any process (or every instance)
//   startServer(cmd, args, {env?, ready?, cwd?, address?}) starts a helper program; waits until its
//                                  output matches `ready` (a RegExp) when given; refuses to start when
//                                  something already answers at `address` ("host:port", where it is told
//                                  to listen); returns {proc, output(), stop()}
//   freePort()                   a free TCP port on 127.0.0.1
//   startDisplay()               another X display (Xvfb, a free number) for an app that plays a
//                                  second device: {display, stop()}; pass DISPLAY in startApp's env.
//                                  Two apps on one display cannot both hold the global shortcut.
//   waitFor(fn, ms?)             polls any condition
//   teardown(hook = afterAll)    a test file's (or describe block's) cleanups: add(step) as soon as
//                                  what it ends exists, folder(prefix) makes a scratch folder and
//                                  app(opts) starts an app, both ended there too; steps run newest
//                                  first, each even when one before it failed
//   startChatService(rules, key) the loopback chat service at the build's settings' chatServiceUrl,
//                                  answering by `rules` (its --script) to requests that bear `key`
//   BUILD_DIR, APP_BINARY        where the build under test is
//   BUILD_SETTINGS               config/settings.<profile>.json of the profile the build under test
//                                  was configured with (its CMake cache's TESSARY_PROFILE)
//   APP_VERSION                  the application's version, as CMakeLists.txt's project() gives it
import { type ChildProcess, execFile, spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { connect, createServer } from "node:net";
import { join, resolve } from "node:path";
import { promisify } from "node:util";
import { afterAll } from "vitest";

import { BUILD_DIR, BUILD_SETTINGS } from "./build-settings";

const execFileP = promisify(execFile);

export { BUILD_DIR, BUILD_SETTINGS };
export const APP_BINARY = resolve(BUILD_DIR, "bin/doravel-workloft");
export const APP_VERSION = /^project\(\s*\S+\s+VERSION\s+(\d+\.\d+\.\d+)/m.exec(
  readFileSync(resolve(import.meta.dirname, "../../CMakeLists.txt"), "utf8"),
)![1]!;
/** The former name of BUILD_SETTINGS, for tests written before it. */
export const LOCAL_SETTINGS = BUILD_SETTINGS;

export async function waitFor<T>(
  fn: () => T | Promise<T>,
  timeoutMs = 15_000,
  intervalMs = 100,
): Promise<NonNullable<T>> {
  const deadline = Date.now() + timeoutMs;
  let last: unknown;
  for (;;) {
    try {
      const value = await fn();
      if (value) return value as NonNullable<T>;
      last = value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`waitFor: condition not met in ${timeoutMs} ms (last: ${String(last)})`);
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

export function freePort(): Promise<number> {
  return new Promise((ok, fail) => {
    const srv = createServer();
    srv.once("error", fail);
    srv.listen(0, "127.0.0.1", () => {
      const addr = srv.address();
      const port = typeof addr === "object" && addr ? addr.port : 0;
      srv.close(() => ok(port));
    });
  });
}

export async function key(combo: string): Promise<void> {
  await execFileP("xdotool", ["key", "--clearmodifiers", combo]);
}

/** The X ids of the visible windows titled exactly `title`: the native boxes, the file chooser. */
export async function visibleWindowsTitled(title: string): Promise<string[]> {
  const pattern = `^${title.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`;
  try {
    const { stdout } = await execFileP("xdotool", ["search", "--onlyvisible", "--name", pattern]);
    return stdout.split("\n").filter(Boolean);
  } catch {
    return []; // xdotool exits with 1 when nothing matches
  }
}

export async function resizeX11Window(id: string, width: number, height: number): Promise<void> {
  await execFileP("xdotool", ["windowsize", id, String(width), String(height)]);
}

export interface X11Window {
  id: string;
  role: string;
  pid: number;
  mapped: boolean;
  x: number;
  y: number;
  width: number;
  height: number;
}

async function x11Info(id: string): Promise<X11Window | null> {
  try {
    const [{ stdout: props }, { stdout: info }] = await Promise.all([
      execFileP("xprop", ["-id", id, "WM_WINDOW_ROLE", "_NET_WM_PID"]),
      execFileP("xwininfo", ["-id", id]),
    ]);
    const role = /WM_WINDOW_ROLE\(STRING\) = "([^"]*)"/.exec(props)?.[1];
    if (role === undefined) return null;
    const num = (label: string) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)?.[1] ?? NaN);
    return {
      id,
      role,
      pid: Number(/_NET_WM_PID\(CARDINAL\) = (\d+)/.exec(props)?.[1] ?? 0),
      mapped: /Map State: IsViewable/.test(info),
      x: num("Absolute upper-left X"),
      y: num("Absolute upper-left Y"),
      width: num("Width"),
      height: num("Height"),
    };
  } catch {
    return null; // the window went away meanwhile
  }
}

/** The root window's tree as xwininfo prints it. */
async function windowTree(): Promise<string> {
  // A window that goes away while xwininfo walks the tree makes it fail ("Bad
  // Window"); the next walk no longer meets it.
  for (let attempt = 1; ; attempt++) {
    try {
      return (await execFileP("xwininfo", ["-root", "-tree"], { maxBuffer: 16 * 1024 * 1024 })).stdout;
    } catch (error) {
      if (attempt >= 5) throw error;
    }
  }
}

/** Every X11 window of this program (by WM_CLASS) that carries a window label. */
export async function x11Windows(pid?: number): Promise<X11Window[]> {
  const stdout = await windowTree();
  const ids = [...stdout.matchAll(/^\s*(0x[0-9a-f]+) .*\("doravel-workloft" "Doravel-workloft"\)/gim)].map((m) => m[1]!);
  const all = await Promise.all(ids.map(x11Info));
  return all.filter((w): w is X11Window => w !== null && (pid === undefined || w.pid === pid));
}

interface WdResponse {
  value: unknown;
}

class WebDriver {
  constructor(readonly base: string) {}

  async call<T = unknown>(method: string, path: string, body?: unknown, timeoutMs = 90_000): Promise<T> {
    const res = await fetch(this.base + path, {
      method,
      signal: AbortSignal.timeout(timeoutMs),
      headers: body === undefined ? {} : { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = (await res.json()) as WdResponse;
    const value = json.value as { error?: string; message?: string } | null;
    if (!res.ok || (value && typeof value === "object" && "error" in value && value.error)) {
      throw new Error(`WebDriver ${method} ${path}: ${value?.error ?? res.status} ${value?.message ?? ""}`);
    }
    return json.value as T;
  }
}

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

export class App {
  private outputText = "";

  constructor(
    private readonly driver: ChildProcess,
    private readonly wd: WebDriver,
    readonly sessionId: string,
    /** The app's XDG data folder (its data folder is `<dataDir>/<bundle id>`). */
    readonly dataDir: string = process.env.XDG_DATA_HOME ?? "",
    private readonly scratch: string | null = null,
  ) {
    const keep = (chunk: Buffer) => {
      this.outputText += chunk.toString();
    };
    driver.stdout?.on("data", keep);
    driver.stderr?.on("data", keep);
  }

  private s(path: string): string {
    return `/session/${this.sessionId}${path}`;
  }

  output(): string {
    return this.outputText;
  }

  title(): Promise<string> {
    return this.wd.call<string>("GET", this.s("/title"));
  }

  url(): Promise<string> {
    return this.wd.call<string>("GET", this.s("/url"));
  }

  /** Runs `script` as a function body in the page; awaits a returned Promise. */
  exec<T = unknown>(script: string, ...args: unknown[]): Promise<T> {
    const body = `const __done = arguments[arguments.length - 1];
      const __args = Array.prototype.slice.call(arguments, 0, -1);
      Promise.resolve().then(() => (function () { ${script} }).apply(null, __args))
        .then((v) => __done({ ok: v === undefined ? null : v }), (e) => __done({ error: String(e && e.message !== undefined ? e.message : e) }));`;
    return this.wd.call<{ ok?: T; error?: string }>("POST", this.s("/execute/async"), { script: body, args }).then((r) => {
      if (r.error !== undefined) throw new Error(`script failed: ${r.error}`);
      return r.ok as T;
    });
  }

  /** Calls the native side as the page does; rejects with the plain error text. */
  async invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    const r = await this.exec<{ value?: string; error?: string }>(
      `const message = JSON.stringify({ cmd: arguments[0], args: arguments[1] });
       return window.webkit.messageHandlers.tessary.postMessage(message).then(
         (value) => ({ value }), (e) => ({ error: typeof e === "string" ? e : e.message }));`,
      cmd,
      args,
    );
    if (r.error !== undefined) throw r.error;
    return JSON.parse(r.value ?? "null") as T;
  }

  async find(css: string): Promise<string> {
    const el = await this.wd.call<Record<string, string>>("POST", this.s("/element"), { using: "css selector", value: css });
    return el[ELEMENT]!;
  }

  /**
   * Clicks the element as a user would. An element that cannot take the click yet (the
   * window is still being mapped and laid out, or something is drawn over it for a moment)
   * is tried again for up to five seconds, as a user would wait for it.
   */
  async click(css: string): Promise<void> {
    const deadline = Date.now() + 5_000;
    for (;;) {
      try {
        await this.wd.call("POST", this.s(`/element/${await this.find(css)}/click`), {});
        return;
      } catch (error) {
        const waiting = /element not interactable|element click intercepted/.test(String(error));
        if (!waiting || Date.now() > deadline) throw error;
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    }
  }

  async text(css: string): Promise<string> {
    return this.wd.call<string>("GET", this.s(`/element/${await this.find(css)}/text`));
  }

  async type(css: string, text: string): Promise<void> {
    await this.wd.call("POST", this.s(`/element/${await this.find(css)}/value`), { text });
  }

  waitFor<T>(fn: () => T | Promise<T>, timeoutMs?: number): Promise<NonNullable<T>> {
    return waitFor(fn, timeoutMs);
  }

  windowRect(): Promise<{ x: number; y: number; width: number; height: number }> {
    return this.wd.call("GET", this.s("/window/rect"));
  }

  /** Makes the page of one window current: "" for main, "#cowork-overlay", "#cowork-stop". */
  async usePage(hash: string): Promise<void> {
    const handles = await this.wd.call<string[]>("GET", this.s("/window/handles"));
    for (const handle of handles) {
      await this.wd.call("POST", this.s("/window"), { handle });
      const url = await this.url();
      if (new URL(url).hash === hash) return;
    }
    throw new Error(`no page with hash "${hash}"`);
  }

  /** Opens the settings dialog with its button; it fills its fields once open. */
  async openSettings(): Promise<void> {
    await this.click("#settings-btn");
    await this.waitFor(() => this.exec<boolean>(`return document.querySelector("#settings").open`));
  }

  /** REQUIRES: the settings dialog is open. Saves `key` as the chat service's key; the dialog closes. */
  async saveKeyInSettings(key: string): Promise<void> {
    await this.exec(`document.querySelector("#cfg-key").value = arguments[0]; return null;`, key);
    await this.click("#cfg-save");
    await this.waitFor(() => this.exec<boolean>(`return !document.querySelector("#settings").open`));
  }

  /** Closes the settings dialog without saving. */
  async closeSettings(): Promise<void> {
    await this.exec(`document.querySelector("#settings").close(); return null;`);
  }

  async screenshot(file: string): Promise<void> {
    const b64 = await this.wd.call<string>("GET", this.s("/screenshot"));
    await writeFile(file, Buffer.from(b64, "base64"));
  }

  /** The application's process: the driver's child. */
  async pid(): Promise<number> {
    const { stdout } = await execFileP("pgrep", ["-P", String(this.driver.pid), "-f", "doravel-workloft"]);
    return Number(stdout.trim().split("\n")[0]);
  }

  async x11Windows(): Promise<X11Window[]> {
    return x11Windows(await this.pid());
  }

  async x11Window(label: string): Promise<X11Window> {
    const w = (await this.x11Windows()).find((x) => x.role === label);
    if (!w) throw new Error(`no X11 window labelled ${label}`);
    return w;
  }

  /**
   * Ends the session and the application, whatever state they are in: a stuck
   * session is given 10 s, then the driver and the app are killed, so the next
   * test file starts with the global shortcut free.
   */
  async close(): Promise<void> {
    const pid = await this.pid().catch(() => 0);
    try {
      await this.wd.call("DELETE", this.s(""), undefined, 10_000);
    } catch {
      // the application may already have ended
    }
    const exited = (p: ChildProcess) =>
      new Promise((r) => (p.exitCode !== null || p.signalCode !== null ? r(null) : p.once("exit", r)));
    this.driver.kill("SIGTERM");
    await Promise.race([exited(this.driver), new Promise((r) => setTimeout(r, 5_000))]);
    this.driver.kill("SIGKILL");
    if (pid > 0) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // already gone
      }
    }
    // The killed app's web processes can still be writing their shader cache for a moment.
    if (this.scratch) await rm(this.scratch, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
}

export interface StartOptions {
  env?: Record<string, string>;
  args?: string[];
  binary?: string;
  keepSecrets?: boolean;
}

export async function startApp(opts: StartOptions = {}): Promise<App> {
  // The keychain is the test session's one Secret Service: like its storage, each app
  // starts with none of the secrets an earlier app stored, unless asked to keep them.
  if (!opts.keepSecrets) await clearAppSecrets();
  const scratch = await mkdtemp(join(tmpdir(), "tessary-e2e-"));
  const env: Record<string, string> = {
    XDG_DATA_HOME: join(scratch, "data"),
    XDG_CONFIG_HOME: join(scratch, "config"),
    XDG_CACHE_HOME: join(scratch, "cache"),
    ...opts.env,
  };
  const port = await freePort();
  const driver = spawn("WebKitWebDriver", [`--port=${port}`, "--host=local"], {
    env: { ...process.env, ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  try {
    const wd = new WebDriver(`http://127.0.0.1:${port}`);
    await waitFor(() => wd.call("GET", "/status").then(() => true), 10_000);
    const session = await wd.call<{ sessionId: string }>("POST", "/session", {
      capabilities: {
        alwaysMatch: {
          "webkitgtk:browserOptions": { binary: opts.binary ?? APP_BINARY, args: ["--automation", ...(opts.args ?? [])] },
        },
      },
    });
    const app = new App(driver, wd, session.sessionId, env.XDG_DATA_HOME!, scratch);
    await waitFor(() => app.exec<string>("return document.readyState").then((s) => s === "complete"), 30_000);
    return app;
  } catch (error) {
    driver.kill("SIGKILL");
    await rm(scratch, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    throw error;
  }
}

/** Removes every secret the application stored in the session's keychain. */
export async function clearAppSecrets(): Promise<void> {
  await execFileP("secret-tool", ["clear", "application", BUILD_SETTINGS.bundleId]).catch(() => undefined);
}

export interface RunResult {
  code: number | null;
  signal: string | null;
  stdout: string;
  stderr: string;
}

export interface Launched {
  pid: number;
  /** Settles when the process has exited (or was killed at the time-out). */
  result: Promise<RunResult>;
  kill(signal?: NodeJS.Signals): void;
}

/** Starts the application binary directly, without WebDriver. */
export function launchApp(args: string[] = [], opts: { env?: Record<string, string>; timeoutMs?: number } = {}): Launched {
  const child = spawn(APP_BINARY, args, { env: { ...process.env, ...opts.env }, stdio: ["ignore", "pipe", "pipe"] });
  let stdout = "";
  let stderr = "";
  child.stdout.on("data", (c: Buffer) => (stdout += c.toString()));
  child.stderr.on("data", (c: Buffer) => (stderr += c.toString()));
  const result = new Promise<RunResult>((ok) => {
    const timer = setTimeout(() => child.kill("SIGKILL"), opts.timeoutMs ?? 20_000);
    child.on("exit", (code, signal) => {
      clearTimeout(timer);
      ok({ code, signal, stdout, stderr });
    });
  });
  return { pid: child.pid ?? 0, result, kill: (signal = "SIGTERM") => void child.kill(signal) };
}

/** Runs the application binary directly until it exits. */
export function runApp(args: string[] = [], opts: { env?: Record<string, string>; timeoutMs?: number } = {}): Promise<RunResult> {
  return launchApp(args, opts).result;
}

export interface Server {
  proc: ChildProcess;
  output(): string;
  stop(): Promise<void>;
}

/** Whether a program accepts connections at `address` ("host:port") now. */
function answersAt(address: string): Promise<boolean> {
  const { hostname, port } = new URL(`tcp://${address}`);
  return new Promise((ok) => {
    const socket = connect({ host: hostname, port: Number(port), timeout: 2_000 });
    const done = (answered: boolean) => {
      socket.destroy();
      ok(answered);
    };
    socket.once("connect", () => done(true));
    socket.once("error", () => done(false));
    socket.once("timeout", () => done(false));
  });
}

/**
 * Starts a helper program (a loopback service of the tests). With `address`, the
 * address it is told to listen on, a program that already answers there (one
 * left over from an earlier run, say) makes it fail at once: our services reuse
 * ports, so both would listen and each would take some of the requests.
 */
export async function startServer(
  cmd: string,
  args: string[],
  opts: { env?: Record<string, string>; ready?: RegExp; cwd?: string; timeoutMs?: number; address?: string } = {},
): Promise<Server> {
  if (opts.address !== undefined && (await answersAt(opts.address))) {
    throw new Error(`${cmd}: another program already answers at ${opts.address}; end it before running this test`);
  }
  const proc = spawn(cmd, args, { env: { ...process.env, ...opts.env }, cwd: opts.cwd, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  proc.stdout?.on("data", (c: Buffer) => (out += c.toString()));
  proc.stderr?.on("data", (c: Buffer) => (out += c.toString()));
  const server: Server = {
    proc,
    output: () => out,
    stop: async () => {
      if (proc.exitCode !== null || proc.signalCode !== null) return;
      proc.kill("SIGTERM");
      await new Promise((r) => proc.once("exit", r));
    },
  };
  if (opts.ready) {
    const ready = opts.ready;
    try {
      await waitFor(() => {
        if (proc.exitCode !== null) throw new Error(`${cmd} exited with ${proc.exitCode}: ${out}`);
        return ready.test(out);
      }, opts.timeoutMs ?? 15_000);
    } catch (error) {
      await server.stop();
      throw error;
    }
  }
  return server;
}

export interface Display {
  /** The DISPLAY value, e.g. ":93". */
  display: string;
  stop(): Promise<void>;
}

/** Starts Xvfb on a display number it picks itself (it writes the number to fd 3). */
export async function startDisplay(): Promise<Display> {
  const proc = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  let errors = "";
  proc.stderr?.on("data", (c: Buffer) => (errors += c.toString()));
  let written = "";
  (proc.stdio[3] as NodeJS.ReadableStream).on("data", (c: Buffer) => (written += c.toString()));
  const stop = async () => {
    if (proc.exitCode !== null || proc.signalCode !== null) return;
    proc.kill("SIGTERM");
    await new Promise((r) => proc.once("exit", r));
  };
  try {
    const number = await waitFor(() => {
      if (proc.exitCode !== null) throw new Error(`Xvfb exited with ${proc.exitCode}: ${errors}`);
      return /^(\d+)\n/.exec(written)?.[1];
    }, 15_000);
    return { display: `:${number}`, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}

export interface Teardown {
  /** Adds a step that ends something just started. */
  add(step: () => unknown): void;
  /** A fresh folder under the system's temporary folder, removed with everything in it. */
  folder(prefix: string): Promise<string>;
  /** `startApp(opts)`, closed at the end. */
  app(opts?: StartOptions): Promise<App>;
}

/**
 * The cleanups of a test file or of one describe block, run by `hook` (after its
 * last test unless told otherwise) newest first. Every step runs even when one
 * before it failed, so an app that would not close still frees the service's port
 * for the next file; the first failure is passed on afterwards.
 */
export function teardown(hook: (fn: () => Promise<void>) => void = afterAll): Teardown {
  const steps: (() => unknown)[] = [];
  hook(async () => {
    let failure: { error: unknown } | undefined;
    while (steps.length > 0) {
      try {
        await steps.pop()!();
      } catch (error) {
        failure ??= { error };
      }
    }
    if (failure) throw failure.error;
  });
  return {
    add: (step) => void steps.push(step),
    folder: async (prefix) => {
      const dir = await mkdtemp(join(tmpdir(), prefix));
      steps.push(() => rm(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 }));
      return dir;
    },
    app: async (opts) => {
      const app = await startApp(opts);
      steps.push(() => app.close());
      return app;
    },
  };
}

/**
 * Starts the loopback chat service where the build's settings send the page
 * (chatServiceUrl), answering by `rules` to requests that bear `key`. Stopping it
 * also removes its script.
 */
export async function startChatService(rules: unknown[], key: string): Promise<Server> {
  const dir = await mkdtemp(join(tmpdir(), "tessary-chat-service-"));
  const script = join(dir, "script.json");
  await writeFile(script, JSON.stringify({ rules }));
  const listen = new URL(BUILD_SETTINGS.chatServiceUrl).host;
  try {
    const server = await startServer(
      resolve(BUILD_DIR, "bin/tessary-chat-service"),
      ["--listen", listen, "--script", script, "--key", key],
      { ready: /listening on/, address: listen },
    );
    return {
      ...server,
      stop: async () => {
        await server.stop();
        await rm(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
      },
    };
  } catch (error) {
    await rm(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    throw error;
  }
}
