// Runs before every front-end test file: no test may reach outside the machine.
// Any connection to an address other than loopback (127.0.0.0/8, ::1, localhost)
// is refused before a name is looked up, and a test during which one was tried
// fails with the address it tried. The page environment's own navigation (a click
// on a link, window.open) loads nothing.
import net from "node:net";
import { afterAll, afterEach } from "vitest";

const LOOPBACK_NAMES = new Set(["localhost", "::1", "[::1]"]);

export function isLoopbackHost(host: string): boolean {
  const h = host.toLowerCase();
  return LOOPBACK_NAMES.has(h) || h.endsWith(".localhost") || /^127(\.\d{1,3}){3}$/.test(h);
}

// Kept on the global object so that a test of the guard sees the same list.
const store = globalThis as { __refusedHosts?: string[] };
const tried: string[] = (store.__refusedHosts ??= []);

/** The hosts refused since the last call, which clears them. */
export function takeRefusedHosts(): string[] {
  return tried.splice(0);
}

type Connect = (this: net.Socket, ...args: unknown[]) => net.Socket;
const realConnect = net.Socket.prototype.connect as unknown as Connect;

/** The host of a connect call, or null for a local (Unix) socket. */
function hostOf(args: unknown[]): string | null {
  let first = args[0];
  if (Array.isArray(first)) first = first[0]; // node's internal normalized form
  if (typeof first === "object" && first !== null) {
    const options = first as { path?: unknown; host?: unknown };
    if (typeof options.path === "string") return null;
    return typeof options.host === "string" ? options.host : "localhost";
  }
  if (typeof first === "string" && !/^\d+$/.test(first)) return null; // a path
  return typeof args[1] === "string" ? args[1] : "localhost";
}

(net.Socket.prototype as unknown as { connect: Connect }).connect = function guardedConnect(...args: unknown[]) {
  const host = hostOf(args);
  if (host !== null && !isLoopbackHost(host)) {
    tried.push(host);
    const error = Object.assign(new Error(`test network guard: connection to ${host} refused`), { code: "ECONNREFUSED" });
    process.nextTick(() => this.destroy(error));
    return this;
  }
  return realConnect.apply(this, args);
};

// The page environment: following a link or opening a window loads no page.
const happy = (globalThis as { happyDOM?: { settings?: { navigation?: Record<string, boolean> } } }).happyDOM;
if (happy?.settings?.navigation) {
  Object.assign(happy.settings.navigation, {
    disableMainFrameNavigation: true,
    disableChildFrameNavigation: true,
    disableChildPageNavigation: true,
  });
}

function check(): void {
  if (tried.length === 0) return;
  const hosts = [...new Set(takeRefusedHosts())].join(", ");
  throw new Error(`a test tried to reach outside the machine: ${hosts}`);
}

afterEach(check);
afterAll(check);
