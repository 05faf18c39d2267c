// The one seam of page tests towards the native side: `mockInvoke(handler)` stands
// a handler in for the web view's message handler, so every command and platform
// operation travels through the real `invoke` (one JSON text out, one JSON text
// back) and the handler sees what the native side would see. Calls are typed by
// the command map: a handler that reads a command's arguments reads them as that
// command's reader takes them.
import type { CommandArgs, CommandName } from "./commands";

/** One call as the native side receives it: a command and its arguments, or a platform operation. */
export type NativeCall =
  | { [N in CommandName]: [cmd: N, args: CommandArgs<N>] }[CommandName]
  | [cmd: `plugin:${string}`, args: Record<string, unknown>];

/**
 * The native side's answer to a call: its value, or a promise of it (`undefined`
 * answers null). A thrown or rejected text or Error is the failure the page sees.
 */
export type NativeHandler = (...call: NativeCall) => unknown;

/** From now on the page's native calls are answered by `handler`. */
export function mockInvoke(handler: NativeHandler): void {
  const postMessage = async (message: string): Promise<unknown> => {
    const { cmd, args } = JSON.parse(message) as { cmd: string; args?: Record<string, unknown> };
    const value = await (handler as (cmd: string, args: Record<string, unknown>) => unknown)(cmd, args ?? {});
    return JSON.stringify(value ?? null);
  };
  window.webkit = { messageHandlers: { tessary: { postMessage } } };
}

type KeychainOperation = "get" | "set" | "delete";

/**
 * The system keychain in memory, as the native side keeps it: `answering(next)`
 * makes a handler that answers the keychain operations from `secrets` and passes
 * every other call on to `next`.
 */
export class FakeKeychain {
  readonly secrets = new Map<string, string>();
  private readonly refusals: { operation: KeychainOperation; text: string }[] = [];

  /** The next `operation` fails with `text` (the system's refusal) and changes nothing. */
  refuseNext(operation: KeychainOperation, text: string): void {
    this.refusals.push({ operation, text });
  }

  /** Empties the keychain and forgets pending refusals. */
  clear(): void {
    this.secrets.clear();
    this.refusals.length = 0;
  }

  answering(next: NativeHandler = () => undefined): NativeHandler {
    return (...call) => {
      const [cmd, args] = call;
      if (!cmd.startsWith("plugin:keychain|")) return next(...call);
      const operation = cmd.slice("plugin:keychain|".length) as KeychainOperation;
      const refusal = this.refusals.findIndex((r) => r.operation === operation);
      if (refusal >= 0) return Promise.reject(this.refusals.splice(refusal, 1)[0]!.text);
      const { name, value } = args as { name: string; value?: string };
      if (operation === "get") return this.secrets.get(name) ?? null;
      if (operation === "set") this.secrets.set(name, value ?? "");
      else this.secrets.delete(name);
      return null;
    };
  }
}
