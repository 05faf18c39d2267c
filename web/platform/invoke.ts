// The one door from the page to the native side. Every application command and
// every platform operation goes through `invoke`; nothing else in the page touches
// the web view's message handler.
import { failureText } from "./failure";

/** The web view's script message handler with reply, registered as "tessary". */
interface ReplyHandler {
  postMessage(message: string): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, ReplyHandler | undefined> };
  }
}

export type InvokeArgs = Record<string, unknown> | ArrayBuffer | Uint8Array;

function isBytes(args: InvokeArgs | undefined): boolean {
  return args instanceof ArrayBuffer || ArrayBuffer.isView(args);
}

/**
 * Calls the native command or platform operation `cmd` with its named arguments.
 * Resolves with the JSON value of the reply; rejects with the plain error text
 * (a string, not an Error).
 */
export async function invoke<T = unknown>(cmd: string, args?: InvokeArgs): Promise<T> {
  const handler = window.webkit?.messageHandlers?.tessary;
  if (!handler) throw `Command ${cmd} not available: no native bridge in this page`;
  const message = isBytes(args) ? { cmd, bytes: true } : { cmd, args: args ?? {} };
  let reply: unknown;
  try {
    reply = await handler.postMessage(JSON.stringify(message));
  } catch (error) {
    throw failureText(error);
  }
  if (typeof reply !== "string") throw `Command ${cmd}: the native side answered without a JSON text`;
  return JSON.parse(reply) as T;
}
