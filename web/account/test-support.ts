// Shared by the account tests: an in-memory keychain, a scripted cloud and
// identity service in place of the network, and a clock that moves only when
// the code under test sleeps.
import { vi } from "vitest";
import { FakeKeychain } from "../platform/test-support";
import { env } from "./env";

/** The system keychain, in memory; a test stands it in with `mockInvoke(keychain.answering())`. */
export const keychain = new FakeKeychain();
export const secrets = keychain.secrets;

export interface Sent {
  path: string;
  query: URLSearchParams;
  contentType: string;
  body: Record<string, unknown>;
  /** The raw body, for the form-encoded refresh. */
  raw: string;
}

export type Route = (sent: Sent) => Response | Promise<Response>;

export const json = (status: number, value: unknown) =>
  new Response(JSON.stringify(value), { status, headers: { "Content-Type": "application/json" } });

/** Answers every request with `route` and records it; returns the record. */
export function serve(route: Route): Sent[] {
  const sent: Sent[] = [];
  env.fetch = vi.fn(async (input: string, init?: RequestInit) => {
    const url = new URL(input);
    const raw = String(init?.body ?? "");
    const contentType = new Headers(init?.headers).get("Content-Type") ?? "";
    let body: Record<string, unknown> = {};
    if (contentType === "application/json") body = JSON.parse(raw) as Record<string, unknown>;
    else body = Object.fromEntries(new URLSearchParams(raw));
    const one: Sent = { path: url.pathname, query: url.searchParams, contentType, body, raw };
    sent.push(one);
    return route(one);
  });
  return sent;
}

/** The virtual clock: `sleep` moves it forward at once. */
export const clock = { now: 1_700_000_000_000 };

export function useVirtualClock(): void {
  clock.now = 1_700_000_000_000;
  env.now = () => clock.now;
  env.sleep = async (ms: number) => {
    clock.now += ms;
  };
}

/** Stores a signed-in account whose token expires at `exp`. */
export function signIn(exp = clock.now + 3_480_000, email = "ada@example.org"): void {
  secrets.set("ts-account.idToken", "id-1");
  secrets.set("ts-account.refreshToken", "refresh-1");
  localStorage.setItem("ts-account", JSON.stringify({ email, exp }));
}
