import { beforeEach, describe, expect, it, vi } from "vitest";
import { json, keychain, secrets, serve, signIn, useVirtualClock } from "./test-support";
import { mockInvoke } from "../platform/test-support";

mockInvoke(keychain.answering());
vi.mock("../platform/opener", () => ({ openUrl: vi.fn(async () => {}) }));

import { env } from "./env";
import { ACCOUNT_INVITE, BROWSER_WAIT, installAccountHandlers, installDispatchSwitch, renderAccountStatus } from "./panel";

const $ = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T;

beforeEach(() => {
  localStorage.clear();
  secrets.clear();
  useVirtualClock();
  document.body.innerHTML = `
    <p id="acc-status"></p>
    <div id="acc-form"><button id="acc-google"></button><input id="acc-email" /><input id="acc-pass" />
      <div id="acc-err"></div><button id="acc-login"></button><button id="acc-reset"></button></div>
    <button id="acc-logout" class="hidden"></button>
    <label id="dispatch-row"><input type="checkbox" id="dispatch-toggle" /></label>`;
});

describe("account block", () => {
  it("signs in with the typed e-mail, empties the password, redraws and starts the sync", async () => {
    serve(() => json(200, { email: "ada@example.org", idToken: "i", refreshToken: "r", expiresIn: "3600" }));
    const onSignedIn = vi.fn();
    installAccountHandlers(onSignedIn);
    $<HTMLInputElement>("acc-email").value = "  ada@example.org ";
    $<HTMLInputElement>("acc-pass").value = " pw ";
    $("acc-login").click();
    await vi.waitFor(() => expect(onSignedIn).toHaveBeenCalledOnce());
    expect(vi.mocked(env.fetch).mock.calls[0]![1]!.body).toBe(
      JSON.stringify({ email: "ada@example.org", password: " pw ", returnSecureToken: true }),
    );
    expect($<HTMLInputElement>("acc-pass").value).toBe("");
    expect($("acc-status").textContent).toBe(
      "Connesso come ada@example.org — le chat si sincronizzano su tutti i tuoi dispositivi.",
    );
    expect($("acc-form").classList.contains("hidden")).toBe(true);
    expect($("acc-logout").classList.contains("hidden")).toBe(false);
  });

  it("keeps the password and shows the failure after a refused sign-in", async () => {
    serve(() => json(400, { error: { message: "INVALID_PASSWORD" } }));
    installAccountHandlers(() => {});
    $<HTMLInputElement>("acc-pass").value = "pw";
    $("acc-login").click();
    await vi.waitFor(() => expect($("acc-err").textContent).toBe("email o password errati"));
    expect($<HTMLInputElement>("acc-pass").value).toBe("pw");
  });

  it("sends no reset without an e-mail", () => {
    const sent = serve(() => json(200, {}));
    installAccountHandlers(() => {});
    $("acc-reset").click();
    expect($("acc-err").textContent).toBe("scrivi prima la tua email");
    expect(sent).toEqual([]);
  });

  it("disables the browser sign-in while it waits and enables it at the end", async () => {
    serve(({ body }) => (body.action === "init" ? json(200, { code: "c", secret: "s" }) : json(404, {})));
    let waiting: boolean | undefined;
    env.sleep = async () => {
      waiting = $<HTMLButtonElement>("acc-google").disabled && $("acc-err").textContent === BROWSER_WAIT;
    };
    installAccountHandlers(() => {});
    $("acc-google").click();
    await vi.waitFor(() => expect($("acc-err").textContent).toBe("collegamento scaduto: riprova"));
    expect(waiting).toBe(true);
    expect($<HTMLButtonElement>("acc-google").disabled).toBe(false);
  });

  it("signs out and shows the invitation again, leaving the chats and the switch", async () => {
    signIn();
    localStorage.setItem("ts-chats", "[]");
    localStorage.setItem("ts-dispatch", "1");
    renderAccountStatus();
    installAccountHandlers(() => {});
    $("acc-logout").click();
    await vi.waitFor(() => expect($("acc-status").textContent).toBe(ACCOUNT_INVITE));
    expect(localStorage.getItem("ts-chats")).toBe("[]");
    expect(localStorage.getItem("ts-dispatch")).toBe("1");
    expect($("acc-logout").classList.contains("hidden")).toBe(true);
  });
});

describe("dispatch switch", () => {
  it("shows the stored state and refuses to turn on while signed out", () => {
    localStorage.setItem("ts-dispatch", "1");
    installDispatchSwitch();
    const toggle = $<HTMLInputElement>("dispatch-toggle");
    expect(toggle.checked).toBe(true);
    expect($("dispatch-row").classList.contains("hidden")).toBe(false);
    toggle.checked = true;
    toggle.dispatchEvent(new Event("change"));
    expect(toggle.checked).toBe(false);
    expect(localStorage.getItem("ts-dispatch")).toBe("0");
    expect($("acc-err").textContent).toBe("accedi prima all'account: il Dispatch è legato a te");
  });
});

describe("on a phone", () => {
  const PHONE = "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15";

  it("hides the dispatch row, and the runner asks the cloud nothing even with the switch on", async () => {
    // IS_MOBILE is fixed when the module loads: load the modules afresh under a phone's user agent.
    vi.resetModules();
    const agent = vi.spyOn(navigator, "userAgent", "get").mockReturnValue(PHONE);
    try {
      const panel = await import("./panel");
      const dispatch = await import("./dispatch");
      const { env: phoneEnv } = await import("./env");
      expect(dispatch.IS_MOBILE).toBe(true);
      panel.installDispatchSwitch();
      expect($("dispatch-row").classList.contains("hidden")).toBe(true);

      signIn();
      localStorage.setItem("ts-dispatch", "1");
      const fetch = vi.fn(async () => json(200, { id: "t1", task: "x" }));
      phoneEnv.fetch = fetch;
      const page = { openTaskChat: vi.fn(() => ({ messages: [] })), sendTask: vi.fn(async () => {}) };
      await dispatch.runNextDispatch(page);
      expect(fetch).not.toHaveBeenCalled();
      expect(page.openTaskChat).not.toHaveBeenCalled();
    } finally {
      agent.mockRestore();
      vi.resetModules();
    }
  });
});
