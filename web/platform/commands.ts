// The twelve native commands as the page calls them: each name with the
// arguments its native reader takes and the value it answers. The map mirrors
// the native command table one row for one row; a call with a wrong name or a
// wrong argument shape does not compile. Every command call of the page goes
// through `callCommand` or `callCommandAsWritten`, both over `invoke`.
import { invoke, type InvokeArgs } from "./invoke";

/** One request header for `connector_fetch`: name, then value. */
export type HeaderPair = [name: string, value: string];

/** The reply of `bridge_read_file`: an attached file as text, members in this order. */
export interface AttachmentDoc {
  path: string;
  /** The last component of `path`. */
  name: string;
  /** The file's size in bytes, also when the content was cut. */
  size: number;
  truncated: boolean;
  /** The file's text, lossily decoded and bounded. */
  content: string;
}

/** Name -> (arguments, success value). A failure rejects with a plain text. */
export interface Commands {
  cowork_bash: { args: { command: string }; result: string };
  cowork_read: { args: { path: string }; result: string };
  cowork_write: { args: { path: string; content: string }; result: string };
  cowork_list: { args: { path: string }; result: string };
  cowork_applescript: { args: { script: string }; result: string };
  cowork_overlay: { args: { show: boolean }; result: null };
  /** Takes no arguments; any members are ignored. */
  cowork_screen_read: { args: Record<string, never>; result: string };
  bridge_read_file: { args: { path: string }; result: AttachmentDoc };
  /** The whole file as base64 text. */
  bridge_read_binary: { args: { path: string }; result: string };
  /** `body` absent or null sends no body. */
  connector_fetch: {
    args: { method: string; url: string; headers: HeaderPair[]; body?: string | null };
    result: string;
  };
  edge_save: { args: { name: string; data: string }; result: null };
  /** The empty text when no archive of that name was saved. */
  edge_load: { args: { name: string }; result: string };
}

export type CommandName = keyof Commands;
export type CommandArgs<N extends CommandName> = Commands[N]["args"];
export type CommandResult<N extends CommandName> = Commands[N]["result"];

/** The arguments parameter: optional only for a command that reads none. */
type ArgsParameter<A> = Record<string, never> extends A ? [args?: A] : [args: A];

/**
 * Arguments a model wrote for a tool: the command's keys, every one present,
 * the values of the keys `K` (all keys by default) passed on unchecked. The
 * native reader refuses a value of the wrong type with its own text, which the
 * model then reads, so the page does not judge these values itself.
 */
export type AsWritten<A, K extends keyof A = keyof A> = Omit<A, K> & { [P in K]-?: unknown };

/**
 * Calls the native command `name` with its arguments; resolves with its value,
 * rejects with its plain error text. Omitted arguments travel as an empty object.
 */
export function callCommand<N extends CommandName>(
  name: N,
  ...args: ArgsParameter<CommandArgs<N>>
): Promise<CommandResult<N>> {
  return invoke<CommandResult<N>>(name, args[0] as InvokeArgs | undefined);
}

/**
 * `callCommand` for arguments a model wrote: the keys are checked, the values
 * of the keys `K` are sent as they are (see `AsWritten`).
 */
export function callCommandAsWritten<N extends CommandName, K extends keyof CommandArgs<N> = keyof CommandArgs<N>>(
  name: N,
  args: AsWritten<CommandArgs<N>, NoInfer<K>>,
): Promise<CommandResult<N>> {
  return invoke<CommandResult<N>>(name, args as InvokeArgs);
}
