// The settings the build under test was made with. A build compiles in one profile,
// config/settings.<profile>.json, named by TESSARY_PROFILE in its CMake cache (a
// test-seams build defaults to "test"); the end-to-end tests must reach the hosts,
// ports and keys of that profile, not of whichever file happens to be at hand.
// Kept free of vitest imports so that the vitest config can use it too.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";

import type { Settings } from "../../web/settings";

export const BUILD_DIR = resolve(process.env.TESSARY_BUILD_DIR ?? "build-test");

/** The settings profile `buildDir` was configured with; throws when it names none. */
export function buildProfile(buildDir: string = BUILD_DIR): string {
  const cacheFile = resolve(buildDir, "CMakeCache.txt");
  let cache: string;
  try {
    cache = readFileSync(cacheFile, "utf8");
  } catch (error) {
    throw new Error(`no configured build at ${buildDir} (${String(error)}); build it first (scripts/build)`);
  }
  const profile = /^TESSARY_PROFILE:[A-Z]+=(\S+)$/m.exec(cache)?.[1];
  if (profile === undefined) throw new Error(`${cacheFile} names no TESSARY_PROFILE`);
  return profile;
}

/** config/settings.<profile>.json of the build under test. */
export const SETTINGS_FILE = resolve(import.meta.dirname, `../../config/settings.${buildProfile()}.json`);

export const BUILD_SETTINGS: Readonly<Settings> = JSON.parse(readFileSync(SETTINGS_FILE, "utf8")) as Settings;
