// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { loadPage, polyfillDialogs } from "./page-fixture";

vi.mock("../gateway/backend", async () => (await import("./page-fixture")).backendStandIn());
vi.mock("../gateway/local-model", async () => (await import("./page-fixture")).localModelStandIn());

polyfillDialogs();

let backend: typeof import("../gateway/backend");
let local: typeof import("../gateway/local-model");
let picker: typeof import("./picker");

beforeEach(async () => {
  vi.resetModules();
  vi.resetAllMocks();
  await loadPage();
  backend = await import("../gateway/backend");
  local = await import("../gateway/local-model");
  picker = await import("./picker");
  picker.buildModelPicker();
  picker.installModelChange();
  picker.installLocalModelSwitch();
  picker.installSettingsDialog();
});

const $ = <T extends HTMLElement = HTMLElement>(sel: string) => document.querySelector(sel) as T;
const rows = () => [...document.querySelectorAll<HTMLElement>("#model-list .model-row")];
const status = () => $("#engine-status").textContent;

describe("model picker and sheet", () => {
  it("starts on the catalog's default, in catalog order", () => {
    const select = $<HTMLSelectElement>("#model-picker");
    expect([...select.options].map((o) => [o.value, o.textContent])).toEqual([
      ["tessary-orvane-vtau", "ORVANE vTau · v6.283"],
      ["tessary-orvane-mini-vtau", "ORVANE mini vTau-Light · vTau-Light"],
      ["tessary-silvant-vl7", "SILVANT vL-7 · vL-7"],
      ["tessary-silvant-mini-vl4", "SILVANT mini vL-4 · vL-4"],
      ["tessary-mote-vk:latest", "MOTE v-k · v-k"],
    ]);
    expect(select.value).toBe("tessary-silvant-vl7");
    expect($("#model-chip").textContent).toBe("SILVANT vL-7 ▾");
    expect(rows().map((r) => r.classList.contains("on"))).toEqual([false, false, true, false, false]);
    expect(rows()[4]!.querySelector(".model-name")?.textContent).toBe("MOTE v-k");
    expect(rows()[4]!.querySelector(".model-ver")?.textContent).toBe("v-k");
  });

  it("picking the local model updates chip, row and status without a warm-up", () => {
    $("#model-chip").click();
    expect($<HTMLDialogElement>("#model-sheet").open).toBe(true);
    $<HTMLInputElement>("#mote-local").checked = true;
    rows()[4]!.click();
    expect($<HTMLSelectElement>("#model-picker").value).toBe("tessary-mote-vk:latest");
    expect($("#model-chip").textContent).toBe("MOTE v-k ▾");
    expect(rows()[4]!.classList.contains("on")).toBe(true);
    expect(status()).toBe("MOTE v-k · locale (i dati non escono)");
    expect($<HTMLDialogElement>("#model-sheet").open).toBe(false);
    expect(backend.warmUpModel).not.toHaveBeenCalled();
  });

  it("picking the chosen server model again warms it up again", () => {
    rows()[2]!.click();
    rows()[2]!.click();
    expect(backend.warmUpModel).toHaveBeenCalledTimes(2);
    expect(backend.warmUpModel).toHaveBeenCalledWith("tessary-silvant-vl7");
  });

  it("closes on the backdrop, not on the heading", () => {
    const sheet = $<HTMLDialogElement>("#model-sheet");
    $("#model-chip").click();
    sheet.querySelector("h3")!.click();
    expect(sheet.open).toBe(true);
    sheet.click();
    expect(sheet.open).toBe(false);
  });
});

describe("local-model switch", () => {
  it("refuses to turn on without WebGPU, with the notice each time", () => {
    const toggle = $<HTMLInputElement>("#mote-local");
    for (let i = 0; i < 2; i++) {
      toggle.checked = true;
      toggle.dispatchEvent(new Event("change"));
    }
    expect(toggle.checked).toBe(false);
    const notices = [...document.querySelectorAll("#chat .notice")].map((n) => n.textContent);
    expect(notices).toEqual([picker.NO_WEBGPU_NOTICE, picker.NO_WEBGPU_NOTICE]);
  });

  it("turns on with WebGPU", () => {
    vi.mocked(local.hasWebGpu).mockReturnValue(true);
    const toggle = $<HTMLInputElement>("#mote-local");
    $<HTMLSelectElement>("#model-picker").value = "tessary-mote-vk:latest";
    toggle.checked = true;
    toggle.dispatchEvent(new Event("change"));
    expect(toggle.checked).toBe(true);
    expect(status()).toBe("MOTE v-k · locale (i dati non escono)");
  });
});

describe("connection settings", () => {
  it("fills the stored key on open and saves the trimmed key with the default URL", async () => {
    vi.mocked(backend.loadBackendConfig).mockResolvedValue({ url: "https://altro.example", key: "vecchia" });
    vi.mocked(backend.saveBackendConfig).mockResolvedValue();
    $("#settings-btn").click();
    await vi.waitFor(() => expect($<HTMLDialogElement>("#settings").open).toBe(true));
    const key = $<HTMLInputElement>("#cfg-key");
    expect(key.value).toBe("vecchia");
    key.value = "  nuova-chiave \n";
    $("#cfg-save").click();
    expect(backend.saveBackendConfig).toHaveBeenCalledWith({ url: "http://127.0.0.1:8790", key: "nuova-chiave" });
  });

  it("orders the dialog's submit buttons so Enter in a field cancels", () => {
    const submits = [...document.querySelectorAll("#settings form button:not([type=button])")] as HTMLButtonElement[];
    expect(submits.map((b) => [b.textContent, b.value])).toEqual([
      ["Annulla", "cancel"],
      ["Salva", "default"],
    ]);
    expect($("#settings form").getAttribute("method")).toBe("dialog");
  });

  it("tells the user when the keychain refuses the key", async () => {
    vi.mocked(backend.saveBackendConfig).mockRejectedValue(new Error("Secret Service non disponibile"));
    $("#cfg-save").click();
    await vi.waitFor(() =>
      expect(document.querySelector("#chat .notice")?.textContent).toBe(
        "⚠ Chiave API non salvata: Secret Service non disponibile",
      ),
    );
  });
});
