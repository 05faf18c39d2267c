import { describe, expect, it } from "vitest";
import { CODING_AGENT_PROMPT, CODING_PRIMING, OPERATOR_AGENT_PROMPT, OPERATOR_PRIMING } from "./prompts";
import { parseToolCall, READ_ONLY_TOOLS, toolArg } from "./protocol";

const fence = "```";
const block = (json: string) => `${fence}tessary-tool\n${json}\n${fence}`;

describe("parseToolCall", () => {
  it.each([
    ["a lone block", block('{"tool": "list_dir", "args": {"path": "/tmp"}}'), { tool: "list_dir", args: { path: "/tmp" } }],
    [
      "text around the block",
      `Guardo la cartella.\n${block('{"tool": "list_dir", "args": {}}')}\nPoi scrivo.`,
      { tool: "list_dir", args: {} },
    ],
    [
      "only the first of two blocks",
      `${block('{"tool": "read_file", "args": {"path": "a"}}')}\n${block('{"tool": "bash", "args": {"command": "rm x"}}')}`,
      { tool: "read_file", args: { path: "a" } },
    ],
    [
      "spaces and CRLF after the tag",
      `${fence}tessary-tool  \r\n{"tool": "screen_read", "args": {}}${fence}`,
      { tool: "screen_read", args: {} },
    ],
    ["closing fence mid-line", `${fence}tessary-tool\n{"tool": "x", "args": []} ${fence} dopo`, { tool: "x", args: [] }],
    [
      "extra members kept, tool outside the set",
      block('{"tool": "teleport", "args": {"to": 1}, "why": "no"}'),
      { tool: "teleport", args: { to: 1 }, why: "no" },
    ],
  ])("finds a call: %s", (_name, reply, expected) => {
    expect(parseToolCall(reply)).toEqual(expected);
  });

  it.each([
    ["no block", "Fatto: ho finito."],
    ["one-line block", `${fence}tessary-tool {"tool": "bash", "args": {}}${fence}`],
    ["space before the tag", `${fence} tessary-tool\n{"tool": "bash", "args": {}}\n${fence}`],
    ["tag in capitals", `${fence}Tessary-Tool\n{"tool": "bash", "args": {}}\n${fence}`],
    [
      "backticks inside the content cut the block",
      block('{"tool": "write_file", "args": {"path": "a.md", "content": "```js\\nx\\n```"}}'),
    ],
    ["invalid JSON", block("{tool: bash}")],
    ["args null", block('{"tool": "bash", "args": null}')],
    ["args a number", block('{"tool": "bash", "args": 3}')],
    ["args text", block('{"tool": "bash", "args": "ls"}')],
    ["args missing", block('{"tool": "bash"}')],
    ["tool not text", block('{"tool": 7, "args": {}}')],
    ["value an array", block('[{"tool": "bash", "args": {}}]')],
  ])("finds no call: %s", (_name, reply) => {
    expect(parseToolCall(reply)).toBeNull();
  });

  it("gives an array of args no named arguments", () => {
    const call = parseToolCall(block('{"tool": "list_dir", "args": ["/etc"]}'));
    expect(call).not.toBeNull();
    expect(toolArg(call!, "path")).toBeUndefined();
    expect(toolArg(call!, "length")).toBeUndefined();
  });
});

describe("prompts", () => {
  it.each([
    ["operator", OPERATOR_AGENT_PROMPT, 21, 7],
    ["coding", CODING_AGENT_PROMPT, 9, 4],
  ])("%s prompt: line count, no final line feed, tool columns", (_name, prompt, lines, tools) => {
    const all = prompt.split("\n");
    expect(all).toHaveLength(lines);
    expect(prompt.endsWith("\n")).toBe(false);
    const toolLines = all.filter((l) => l.startsWith("- ") && l.includes("→"));
    expect(toolLines).toHaveLength(tools);
    for (const line of toolLines) {
      expect(line.indexOf("{") + 1).toBe(16);
      expect(line.indexOf("→") + 1).toBe(44);
      expect(line.slice(0, 15).trimEnd()).toMatch(/^- [a-z_]+$/);
    }
  });

  it("texts carry the fenced example and their non-ASCII characters", () => {
    expect(OPERATOR_AGENT_PROMPT).toContain('```tessary-tool\n{"tool": "<nome>", "args": {...}}\n```\nStrumenti:');
    const all = [OPERATOR_AGENT_PROMPT, CODING_AGENT_PROMPT, OPERATOR_PRIMING[1]!.content, CODING_PRIMING[1]!.content];
    for (const ch of ["→", "·", "—", "⚙", "è", "È", "ò", "ù", "é"]) expect(all.join("")).toContain(ch);
    expect(OPERATOR_PRIMING[1]!.content).toContain("non dirò mai");
    expect(CODING_AGENT_PROMPT).toContain("cosa hai cambiato e perché.");
  });

  it.each([
    ["operator", OPERATOR_PRIMING, OPERATOR_AGENT_PROMPT, "Capito. Sono Tessary Workloft:"],
    ["coding", CODING_PRIMING, CODING_AGENT_PROMPT, "Capito. Sono Tessary Quillan:"],
  ])("%s priming pair", (_name, priming, prompt, ack) => {
    expect(priming).toHaveLength(2);
    expect(priming[0]).toEqual({ role: "user", content: `${prompt}\n\nHai capito come operare?` });
    expect(priming[1]!.role).toBe("assistant");
    expect(priming[1]!.content.startsWith(ack)).toBe(true);
    expect(priming[1]!.content).not.toContain("\n");
  });

  it("read-only tools are exactly the consent-covered four", () => {
    expect([...READ_ONLY_TOOLS].sort()).toEqual(["list_dir", "open_url", "read_file", "screen_read"]);
  });
});
