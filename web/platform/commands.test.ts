// The page's command map must stay the native table's mirror: the same names,
// and for each the same argument keys in the order the native reader takes them.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import type { CommandArgs, CommandName } from "./commands";

// Every command with every argument key; the type checker refuses a missing or
// an extra key, so this list cannot drift from the map.
const PAGE_TABLE = {
  cowork_bash: { command: true },
  cowork_read: { path: true },
  cowork_write: { path: true, content: true },
  cowork_list: { path: true },
  cowork_applescript: { script: true },
  cowork_overlay: { show: true },
  cowork_screen_read: {},
  bridge_read_file: { path: true },
  bridge_read_binary: { path: true },
  connector_fetch: { method: true, url: true, headers: true, body: true },
  edge_save: { name: true, data: true },
  edge_load: { name: true },
} satisfies { [N in CommandName]: Record<keyof CommandArgs<N>, true> };

/** The native table's rows: each command's name and the keys its reader takes, in order. */
function nativeTable(): [string, string[]][] {
  const source = readFileSync(resolve(import.meta.dirname, "../../src/bridge/dispatcher.cpp"), "utf8");
  const table = source.slice(source.indexOf("kCommands"), source.indexOf("#undef"));
  return table
    .split(/\n\s*\{"/)
    .slice(1)
    .map((row) => [row.slice(0, row.indexOf('"')), [...row.matchAll(/in\.\w+\("(\w+)"\)/g)].map((m) => m[1]!)]);
}

describe("the command map", () => {
  it("names the native commands with their argument keys in reading order", () => {
    const page = Object.entries(PAGE_TABLE).map(([name, keys]) => [name, Object.keys(keys)]);
    expect(nativeTable()).toHaveLength(12);
    expect(page).toEqual(nativeTable());
  });
});
