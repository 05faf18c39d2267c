// The application's version is written once, in CMakeLists.txt's project() line;
// the front end's package files must carry the same one.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { expect, it } from "vitest";

const root = resolve(import.meta.dirname, "..");
const read = (file: string) => readFileSync(resolve(root, file), "utf8");

it("package.json and its lock file carry the version of CMakeLists.txt's project()", () => {
  const cmake = /^project\(\s*\S+\s+VERSION\s+([0-9][0-9A-Za-z.+-]*)/m.exec(read("CMakeLists.txt"))?.[1];
  expect(cmake).toMatch(/^\d+\.\d+\.\d+/);
  const lock = JSON.parse(read("package-lock.json")) as { version: string; packages: { "": { version: string } } };
  expect([JSON.parse(read("package.json")).version, lock.version, lock.packages[""].version]).toEqual([cmake, cmake, cmake]);
});
