import { beforeEach, describe, expect, it, vi } from "vitest";
import { clock, json, keychain, secrets, serve, signIn, useVirtualClock } from "./test-support";
import { mockInvoke } from "../platform/test-support";

mockInvoke(keychain.answering());

import {
  accountEmail,
  getIdToken,
  loadAccount,
  login,
  loginWithGoogle,
  logout,
  sendPasswordReset,
  LINK_EXPIRED,
  LINK_INVALID,
  LINK_TIMEOUT,
  LINK_UNREACHABLE,
} from "./identity";

beforeEach(() => {
  localStorage.clear();
  secrets.clear();
  useVirtualClock();
});

const refreshed = (lifetime = "3600") =>
  json(200, { id_token: "id-2", refresh_token: "refresh-2", expires_in: lifetime, token_type: "Bearer" });

describe("login", () => {
  it("stores the tokens in the keychain only, the rest under ts-account", async () => {
    const sent = serve(() =>
      json(200, { email: "ada@example.org", idToken: "id-1", refreshToken: "refresh-1", expiresIn: "3600" }),
    );
    expect(await login("ada@example.org", "pw")).toBe("ada@example.org");
    expect(sent[0]).toMatchObject({
      path: "/v1/accounts:signInWithPassword",
      contentType: "application/json",
      body: { email: "ada@example.org", password: "pw", returnSecureToken: true },
    });
    expect(sent[0]!.query.get("key")).toBe("local-identity-key-0000000000000000000000");
    expect(JSON.parse(localStorage.getItem("ts-account")!)).toEqual({
      email: "ada@example.org",
      exp: clock.now + 3_480_000,
    });
    expect(Object.values(localStorage).join()).not.toMatch(/id-1|refresh-1/);
    expect(await loadAccount()).toMatchObject({ idToken: "id-1", refreshToken: "refresh-1" });
  });

  it.each([
    ["INVALID_LOGIN_CREDENTIALS", "email o password errati"],
    ["INVALID_PASSWORD", "email o password errati"],
    ["EMAIL_NOT_FOUND", "email o password errati"],
    ["TOO_MANY_ATTEMPTS_TRY_LATER : Access disabled", "troppi tentativi: riprova tra poco"],
    ["USER_DISABLED: TOO_MANY_ATTEMPTS", "troppi tentativi: riprova tra poco"],
    ["USER_DISABLED", "accesso non riuscito"],
    ["", "accesso non riuscito"],
    [undefined, "accesso non riuscito"],
  ])("a refusal whose message is %j fails with %j and signs nobody in", async (message, text) => {
    serve(() => json(400, { error: message === undefined ? {} : { code: 400, message } }));
    await expect(login("a@b.c", "x")).rejects.toThrow(text);
    expect(accountEmail()).toBeNull();
  });

  it("signs out by removing the record and the tokens", async () => {
    signIn();
    await logout();
    expect(accountEmail()).toBeNull();
    expect(secrets.size).toBe(0);
  });
});

describe("sendPasswordReset", () => {
  it("asks for a reset mail and reports a refusal in its own words", async () => {
    const sent = serve(() => json(200, {}));
    await sendPasswordReset("ada@example.org");
    expect(sent[0]).toMatchObject({
      path: "/v1/accounts:sendOobCode",
      body: { requestType: "PASSWORD_RESET", email: "ada@example.org" },
    });
    serve(() => json(400, { error: { message: "EMAIL_NOT_FOUND" } }));
    await expect(sendPasswordReset("x@y.z")).rejects.toThrow("invio email non riuscito: controlla l'indirizzo");
  });
});

describe("getIdToken", () => {
  it("hands out the stored token until 3480 s after it arrived, then renews it once", async () => {
    serve(() => json(200, { email: "ada@example.org", idToken: "id-1", refreshToken: "refresh-1", expiresIn: "3600" }));
    await login("ada@example.org", "pw");
    const sent = serve(() => refreshed());
    clock.now += 3_479_999;
    expect(await getIdToken()).toBe("id-1");
    expect(sent).toHaveLength(0);
    clock.now += 1;
    expect(await getIdToken()).toBe("id-2");
    expect(sent[0]).toMatchObject({
      path: "/v1/token",
      contentType: "application/x-www-form-urlencoded",
      raw: "grant_type=refresh_token&refresh_token=refresh-1",
    });
    expect(await getIdToken()).toBe("id-2");
    expect(sent).toHaveLength(1);
    expect(secrets.get("ts-account.refreshToken")).toBe("refresh-2");
    expect(JSON.parse(localStorage.getItem("ts-account")!).exp).toBe(clock.now + 3_480_000);
  });

  it("signs out when the renewal is refused", async () => {
    signIn(clock.now - 1);
    serve(() => json(400, { error: { message: "TOKEN_EXPIRED" } }));
    expect(await getIdToken()).toBeNull();
    expect(accountEmail()).toBeNull();
    expect(secrets.size).toBe(0);
  });

  it.each([
    ["unreachable", () => Promise.reject(new TypeError("Load failed"))],
    ["not JSON", () => new Response("<html>", { status: 502 })],
  ])("hands out the stored token when the service is %s, and keeps the record", async (_name, answer) => {
    signIn(clock.now - 1);
    serve(answer as () => Response);
    expect(await getIdToken()).toBe("id-1");
    expect(accountEmail()).toBe("ada@example.org");
  });

  it("is null when signed out, or when the keychain lost the tokens", async () => {
    expect(await getIdToken()).toBeNull();
    signIn();
    secrets.clear();
    expect(await getIdToken()).toBeNull();
  });
});

describe("loginWithGoogle", () => {
  const opened: string[] = [];
  const openPage = async (url: string) => void opened.push(url);

  /** The cloud's device link: init, then `polls` answers in turn (the last repeats). */
  function deviceLink(polls: (() => Response)[], refresh: () => Response = () => refreshed()) {
    let round = 0;
    const times: number[] = [];
    const sent = serve(({ path, body }) => {
      if (path === "/v1/token") return refresh();
      if (body.action === "init") return json(200, { code: "ABC-123", secret: "s3cret" });
      times.push(clock.now);
      return polls[Math.min(round++, polls.length - 1)]!();
    });
    return { sent, times };
  }

  beforeEach(() => {
    opened.length = 0;
  });

  it("opens the approval page, polls every 2500 ms and signs in with the refresh exchange", async () => {
    const start = clock.now;
    const { sent, times } = deviceLink([
      () => json(200, { pending: true }),
      () => new Response("not json"),
      () => json(200, { refreshToken: "r-link", email: "ada@example.org" }),
    ]);
    const onOpened = vi.fn();
    expect(await loginWithGoogle(openPage, onOpened)).toBe("ada@example.org");
    expect(opened).toEqual(["http://127.0.0.1:8793/?link=ABC-123"]);
    expect(onOpened).toHaveBeenCalledOnce();
    expect(times).toEqual([start + 2500, start + 5000, start + 7500]);
    expect(sent.at(-2)!.body).toEqual({ action: "poll", code: "ABC-123", secret: "s3cret" });
    expect(sent.at(-1)!.raw).toBe("grant_type=refresh_token&refresh_token=r-link");
    expect(await loadAccount()).toEqual({
      email: "ada@example.org",
      idToken: "id-2",
      refreshToken: "refresh-2",
      exp: clock.now + 3_480_000,
    });
  });

  it("ends at once on a 404", async () => {
    const { times } = deviceLink([() => json(200, {}), () => json(404, {})]);
    await expect(loginWithGoogle(openPage, () => {})).rejects.toThrow(LINK_EXPIRED);
    expect(times).toHaveLength(2);
  });

  it("fails on a refused exchange", async () => {
    deviceLink([() => json(200, { refreshToken: "r", email: "e" })], () => json(400, {}));
    await expect(loginWithGoogle(openPage, () => {})).rejects.toThrow(LINK_INVALID);
    expect(accountEmail()).toBeNull();
  });

  it("gives up after 300 s, the round begun before the limit included", async () => {
    const start = clock.now;
    const { times } = deviceLink([() => json(200, {})]);
    await expect(loginWithGoogle(openPage, () => {})).rejects.toThrow(LINK_TIMEOUT);
    expect(times).toHaveLength(120);
    expect(times.at(-1)).toBe(start + 300_000);
  });

  it("fails when the link service refuses to start one", async () => {
    serve(() => json(503, {}));
    await expect(loginWithGoogle(openPage, () => {})).rejects.toThrow(LINK_UNREACHABLE);
    expect(opened).toEqual([]);
  });
});
