import { beforeEach, describe, expect, it, vi } from "vitest";


import { FakeKeychain, mockInvoke, type NativeHandler } from "../platform/test-support";
import {
  type Connector,
  CONNECTORS_KEY,
  connectorsDoc,
  listConnectors,
  PRESETS,
  runConnector,
  saveConnectors,
} from "./connectors";

const keychain = new FakeKeychain();
const nativeMock = vi.fn<NativeHandler>();
mockInvoke(keychain.answering(nativeMock));

const connector = (over: Partial<Connector> = {}): Connector => ({
  name: "svc",
  base: "https://api.example.com",
  headerName: "Authorization",
  headerValue: "Bearer s3cret",
  note: "",
  ...over,
});

beforeEach(() => {
  vi.clearAllMocks();
  localStorage.clear();
  keychain.clear();
  nativeMock.mockResolvedValue("HTTP 200\n{}");
});

describe("connector store", () => {
  it("keeps header values in the keychain, never in page storage", async () => {
    await saveConnectors([connector(), connector({ name: "other", headerValue: "" })]);
    const stored = localStorage.getItem(CONNECTORS_KEY)!;
    expect(stored).not.toContain("s3cret");
    expect(JSON.parse(stored)).toEqual([
      { name: "svc", base: "https://api.example.com", headerName: "Authorization", note: "" },
      { name: "other", base: "https://api.example.com", headerName: "Authorization", note: "" },
    ]);
    expect(await listConnectors()).toEqual([connector(), connector({ name: "other", headerValue: "" })]);
  });

  it("removes a connector's keychain entry with its record and when its value is cleared", async () => {
    await saveConnectors([connector({ name: "a" }), connector({ name: "b" })]);
    await saveConnectors([connector({ name: "b", headerValue: "" })]);
    expect(keychain.secrets.size).toBe(0);
    expect((await listConnectors()).map((c) => c.name)).toEqual(["b"]);
  });

  it("stores at most 24 records and no secret of a dropped one", async () => {
    const list = Array.from({ length: 25 }, (_, i) => connector({ name: `c${i}` }));
    await saveConnectors(list);
    expect((await listConnectors()).map((c) => c.name)).toEqual(list.slice(0, 24).map((c) => c.name));
    expect(keychain.secrets.has("ts-connector:c24")).toBe(false);
  });

  it("writes nothing to page storage when the keychain refuses", async () => {
    keychain.refuseNext("set", "Secret Service non disponibile");
    await expect(saveConnectors([connector()])).rejects.toBe("Secret Service non disponibile");
    expect(localStorage.getItem(CONNECTORS_KEY)).toBeNull();
  });

  it.each([
    ["nothing stored", null],
    ["invalid JSON", "{not json"],
    ["not an array", '{"name": "x"}'],
  ])("reads %s as an empty list", async (_name, stored) => {
    if (stored !== null) localStorage.setItem(CONNECTORS_KEY, stored);
    expect(await listConnectors()).toEqual([]);
    expect(connectorsDoc()).toBe("");
  });

  it("presets name the four public API roots, https with no path", () => {
    expect(PRESETS.map((p) => p.name)).toEqual(["google-workspace", "microsoft-365", "github", "notion"]);
    for (const p of PRESETS) {
      expect(p.base).toMatch(/^https:\/\/[a-z.]+$/);
      expect(p.headerName).toBe("Authorization");
    }
  });
});

describe("connectorsDoc", () => {
  it("lists every connector after the fixed text, without header values", async () => {
    await saveConnectors([connector({ name: "gh", base: "https://api.github.com", note: "usa /user" }), connector()]);
    expect(connectorsDoc()).toBe(
      "\n\nCONNETTORI dell'utente (servizi esterni già autenticati). Per usarli:\n" +
        "```tessary-tool\n" +
        '{"tool": "connector", "args": {"name": "<nome>", "method": "GET|POST|PATCH|DELETE", "path": "/percorso?query=...", "body": "<json opzionale>"}}\n' +
        "```\n" +
        "- gh → https://api.github.com · usa /user\n" +
        "- svc → https://api.example.com · API REST",
    );
    expect(connectorsDoc()).not.toContain("s3cret");
  });
});

describe("runConnector", () => {
  const sent = () => nativeMock.mock.calls[0]![1] as Record<string, unknown>;

  it.each([
    ["base with slash, path /x", "https://h.example/", { path: "/x" }, "https://h.example/x"],
    ["base with two slashes keeps one", "https://h.example//", { path: "/x" }, "https://h.example//x"],
    ["path without leading slash", "https://h.example/v1", { path: "users" }, "https://h.example/v1/users"],
    ["query-only path", "https://h.example", { path: "?q=1" }, "https://h.example/?q=1"],
    ["absent path", "https://h.example", {}, "https://h.example/"],
    ["empty path", "https://h.example/", { path: "" }, "https://h.example/"],
  ])("joins %s", async (_name, base, args, url) => {
    await saveConnectors([connector({ base })]);
    await runConnector({ name: "svc", ...args });
    expect(sent().url).toBe(url);
  });

  it.each([
    ["name and value", "Authorization", "Bearer t", [["Authorization", "Bearer t"]]],
    ["name without value", "Authorization", "", []],
    ["value without name", "", "Bearer t", []],
  ])("header: %s", async (_name, headerName, headerValue, headers) => {
    await saveConnectors([connector({ headerName, headerValue })]);
    await runConnector({ name: "svc" });
    expect(sent().headers).toEqual(headers);
  });

  it.each([
    [{ method: "patch", body: '{"a":1}' }, "PATCH", '{"a":1}'],
    [{ method: "", body: "" }, "GET", null],
    [{}, "GET", null],
  ])("method and body of %j", async (args, method, body) => {
    await saveConnectors([connector()]);
    await runConnector({ name: "svc", ...args });
    expect(sent()).toMatchObject({ method, body });
  });

  it("finds a name written with spaces, not one written in capitals", async () => {
    await saveConnectors([connector()]);
    expect(await runConnector({ name: "  svc " })).toBe("HTTP 200\n{}");
    expect(await runConnector({ name: "SVC" })).toBe(
      'ERRORE: connettore "SVC" inesistente (configurali in ⚙ Impostazioni → Connettori)',
    );
    expect(nativeMock).toHaveBeenCalledTimes(1);
  });

  it("returns any status as the result and a refusal as ERRORE connettore", async () => {
    await saveConnectors([connector()]);
    nativeMock.mockResolvedValueOnce("HTTP 404\nnot found");
    expect(await runConnector({ name: "svc" })).toBe("HTTP 404\nnot found");
    nativeMock.mockRejectedValueOnce("host privato non consentito");
    expect(await runConnector({ name: "svc" })).toBe("ERRORE connettore: host privato non consentito");
  });

  it.each([
    { name: 3 },
    { name: null },
    { name: "svc", path: 7 },
    { name: "svc", path: null },
    { name: "svc", method: ["DELETE"] },
    { name: "svc", method: null },
  ])("fails on %j that is not text, sending nothing", async (args) => {
    await saveConnectors([connector()]);
    await expect(runConnector(args)).rejects.toThrow(TypeError);
    expect(nativeMock).not.toHaveBeenCalled();
  });
});
