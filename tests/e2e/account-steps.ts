// The account steps the end-to-end tests share: the cloud's web site and API reached
// as a person's browser or a script would (curl over HTTPS, trusting the tests'
// certificate authority, at the cloud address of the test build's settings), an app
// profile of data folders of its own, and the password sign-in in the settings.
import { execFile } from "node:child_process";
import { join, resolve } from "node:path";
import { promisify } from "node:util";
import { expect } from "vitest";

import { BUILD_SETTINGS } from "./build-settings";
import type { App } from "./harness";

const execFileP = promisify(execFile);
const FIXTURES = join(resolve(import.meta.dirname, "../.."), "tests/fixtures/updater");
const CA = join(FIXTURES, "ca.pem");

/** curl -s with the tests' certificate authority; resolves with what it printed. */
export async function curl(...args: string[]): Promise<string> {
  return (await execFileP("curl", ["-s", "--cacert", CA, ...args])).stdout;
}

/**
 * Signs up on the site as a person does: the form page, then its form posted back
 * with its anti-forgery field; the site's cookies are kept in the file `jar`.
 */
export async function signUpOnTheSite(jar: string, email: string, password: string): Promise<void> {
  const site = BUILD_SETTINGS.cloudBase;
  const form = await curl("-c", jar, "-b", jar, `${site}/signup`);
  const csrf = /name="csrf" value="([^"]+)"/.exec(form)?.[1];
  expect(csrf).toBeTruthy();
  await curl("-c", jar, "-b", jar, "-o", "/dev/null", "--data-urlencode", `email=${email}`,
    "--data-urlencode", `password=${password}`, "--data-urlencode", `csrf=${csrf}`, `${site}/signup`);
}

/** The environment of an app profile whose data folders live in `dir`; it trusts the tests' certificate. */
export function profileEnv(dir: string): Record<string, string> {
  return {
    XDG_DATA_HOME: join(dir, "data"),
    XDG_CONFIG_HOME: join(dir, "config"),
    XDG_CACHE_HOME: join(dir, "cache"),
    TESSARY_TEST_TLS_CERT: join(FIXTURES, "feed.pem"),
  };
}

/** Types the e-mail and the password into the settings' account block and presses its sign-in button. */
export async function submitSignIn(app: App, email: string, password: string): Promise<void> {
  await app.exec(
    `document.querySelector("#acc-email").value = arguments[0];
     document.querySelector("#acc-pass").value = arguments[1];
     document.querySelector("#acc-login").click(); return null;`,
    email,
    password,
  );
}
