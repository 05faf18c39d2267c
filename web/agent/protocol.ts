// The fenced tool protocol: how a model reply asks for a tool.

/** A tool request found in a model reply: `{"tool": "<name>", "args": {...}}`. */
export interface ToolCall {
  tool: string;
  /** Named arguments; an array is accepted and supplies none. */
  args: Record<string, unknown> | unknown[];
}

/** Tools without a confirmation of their own, covered by the one-time consent. */
export const READ_ONLY_TOOLS: ReadonlySet<string> = new Set([
  "read_file",
  "list_dir",
  "screen_read",
  "open_url",
]);

// The tag must follow the backticks directly and the opening line must end with
// a line feed; the block ends at the very next three backticks, wherever they are.
const TOOL_BLOCK = /```tessary-tool\s*\n([\s\S]*?)```/;

/**
 * The call in the first tool block of `reply`, or null when the reply holds no
 * valid call (it is then the agent's answer). Later blocks are ignored.
 */
export function parseToolCall(reply: string): ToolCall | null {
  const match = TOOL_BLOCK.exec(reply);
  if (!match) return null;
  let value: unknown;
  try {
    value = JSON.parse(match[1] ?? "");
  } catch {
    return null;
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const { tool, args } = value as { tool?: unknown; args?: unknown };
  if (typeof tool !== "string") return null;
  if (typeof args !== "object" || args === null) return null;
  return value as ToolCall;
}

/** The named argument `name` of `call`; undefined when absent or when args is an array. */
export function toolArg(call: ToolCall, name: string): unknown {
  const { args } = call;
  if (Array.isArray(args) || !Object.hasOwn(args, name)) return undefined;
  return args[name];
}

/** The chat message content that hands a tool's result back to the model. */
export function toolResultContent(call: ToolCall, result: string): string {
  return `⚙ ${call.tool}: ${result}`;
}
