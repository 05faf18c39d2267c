import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("./view", () => ({ showNotice: vi.fn() }));

import { showNotice } from "./view";
import { FakeKeychain, mockInvoke } from "../platform/test-support";
import { loadPage } from "./page-fixture";
import {
  addConnector,
  LIST_FULL_NOTICE,
  MISSING_FIELDS_NOTICE,
  mountConnectorSettings,
  notSavedNotice,
  readyNotice,
} from "./connector-settings";
import { type Connector, CONNECTORS_KEY, listConnectors, saveConnectors } from "../agent/connectors";

const keychain = new FakeKeychain();
mockInvoke(keychain.answering());

const $ = <T extends HTMLElement = HTMLInputElement>(id: string) => document.getElementById(id) as T;
const notices = () => vi.mocked(showNotice).mock.calls.map(([text]) => text);
const rows = () => [...$("conn-list").querySelectorAll(".conn-item")].map((r) => r.querySelector("b")!.textContent);

function fill(values: Partial<Record<"name" | "base" | "hname" | "hvalue" | "note", string>>): void {
  for (const [key, value] of Object.entries(values)) $(`conn-${key}`).value = value;
}

beforeEach(async () => {
  vi.clearAllMocks();
  keychain.clear();
  await loadPage();
  mountConnectorSettings();
});

describe("connectors settings block", () => {
  it("offers the presets after the first option and fills the form from one, leaving the value", () => {
    const select = $<HTMLSelectElement>("conn-preset");
    expect([...select.options].map((o) => [o.value, o.textContent])).toEqual([
      ["", "Connettore personalizzato…"],
      ["google-workspace", "Preset: google-workspace"],
      ["microsoft-365", "Preset: microsoft-365"],
      ["github", "Preset: github"],
      ["notion", "Preset: notion"],
    ]);
    fill({ hvalue: "Bearer mine" });
    select.value = "github";
    select.dispatchEvent(new Event("change"));
    expect([$("conn-name").value, $("conn-base").value, $("conn-hname").value, $("conn-hvalue").value]).toEqual([
      "github",
      "https://api.github.com",
      "Authorization",
      "Bearer mine",
    ]);
    expect($("conn-note").value).toMatch(/^GitHub — endpoint es:/);
    select.value = "";
    select.dispatchEvent(new Event("change"));
    expect($("conn-name").value).toBe("github");
  });

  it("adds a connector: name made lower case with dashes, value in the keychain, form emptied", async () => {
    fill({ name: "  Il Mio😀Svc ", base: " https://api.example.com/v1 ", hname: "Authorization", hvalue: "Bearer t", note: "n" });
    $("conn-add").click();
    await vi.waitFor(() => expect(notices()).toHaveLength(1));
    expect(notices()).toEqual([readyNotice("il-mio--svc")]);
    expect(await listConnectors()).toEqual([
      { name: "il-mio--svc", base: "https://api.example.com/v1", headerName: "Authorization", headerValue: "Bearer t", note: "n" },
    ]);
    expect(localStorage.getItem(CONNECTORS_KEY)).not.toContain("Bearer t");
    expect(["name", "base", "hname", "hvalue", "note"].map((k) => $(`conn-${k}`).value)).toEqual(["", "", "", "", ""]);
    expect(rows()).toEqual(["il-mio--svc"]);
    const row = $("conn-list").querySelector(".conn-item")!;
    expect(row.textContent).not.toContain("Bearer t");
    expect(row.querySelector<HTMLButtonElement>(".conn-del")!.title).toBe("Rimuovi");
  });

  it.each([
    ["no name", { name: "  ", base: "https://a.example" }],
    ["an http base", { name: "svc", base: "http://a.example" }],
    ["a base in capitals", { name: "svc", base: "HTTPS://a.example" }],
  ])("refuses %s and stores nothing", async (_name, values) => {
    fill(values);
    await addConnector();
    expect(notices()).toEqual([MISSING_FIELDS_NOTICE]);
    expect(localStorage.getItem(CONNECTORS_KEY)).toBeNull();
    expect($("conn-base").value).toBe(values.base);
  });

  it("replaces a connector of the same name and moves it to the end", async () => {
    for (const name of ["a", "b"]) {
      fill({ name, base: `https://${name}.example`, hvalue: `v-${name}` });
      await addConnector();
    }
    fill({ name: "A", base: "https://new.example" });
    await addConnector();
    expect((await listConnectors()).map((c) => [c.name, c.base, c.headerValue])).toEqual([
      ["b", "https://b.example", "v-b"],
      ["a", "https://new.example", ""],
    ]);
    expect(keychain.secrets.has("ts-connector:a")).toBe(false);
  });

  it("refuses a 25th connector without claiming it is ready, and still replaces one of the 24", async () => {
    const full: Connector[] = Array.from({ length: 24 }, (_, i) => ({
      name: `c${i}`, base: "https://x.example", headerName: "", headerValue: "", note: "",
    }));
    await saveConnectors(full);
    fill({ name: "extra", base: "https://extra.example" });
    await addConnector();
    expect(notices()).toEqual([LIST_FULL_NOTICE]);
    expect((await listConnectors()).map((c) => c.name)).not.toContain("extra");
    expect($("conn-name").value).toBe("extra");

    fill({ name: "c0", base: "https://replaced.example" });
    await addConnector();
    expect(notices().at(-1)).toBe(readyNotice("c0"));
    expect((await listConnectors()).at(-1)!.base).toBe("https://replaced.example");
  });

  it("reports a keychain failure instead of a ready connector", async () => {
    keychain.refuseNext("get", "Secret Service non disponibile");
    await saveConnectors([{ name: "a", base: "https://a.example", headerName: "", headerValue: "", note: "" }]);
    fill({ name: "b", base: "https://b.example" });
    await addConnector();
    expect(notices()).toEqual([notSavedNotice("Secret Service non disponibile")]);
    expect((await listConnectors()).map((c) => c.name)).toEqual(["a"]);
  });

  it("deletes a row at once, with its keychain entry", async () => {
    for (const name of ["a", "b"]) {
      fill({ name, base: `https://${name}.example`, hvalue: `v-${name}` });
      await addConnector();
    }
    $("conn-list").querySelector<HTMLButtonElement>(".conn-item .conn-del")!.click();
    await vi.waitFor(() => expect(rows()).toEqual(["b"]));
    expect([...keychain.secrets.keys()]).toEqual(["ts-connector:b"]);
  });
});
