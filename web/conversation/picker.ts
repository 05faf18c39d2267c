// The model picker with its sheet, the local-model switch and the connection settings.
import { modelCatalog, modelOptionText, modelValue } from "../gateway/catalog";
import { loadBackendConfig, saveBackendConfig, warmUpModel } from "../gateway/backend";
import { hasWebGpu } from "../gateway/local-model";
import { DEFAULT_BACKEND_URL } from "../settings";
import { els, isLocalModel, openModal, qs } from "./dom";
import { updateEngineStatus } from "./surfaces";
import { showNotice } from "./view";

export const NO_WEBGPU_NOTICE =
  "WebGPU non disponibile: MOTE resta in modalità NANO-RELAY (server locale sovrano).";

/** The chip reads the chosen model's name; the sheet marks the chosen row. */
export function updateModelChip(): void {
  const option = els.modelPicker.selectedOptions[0];
  const name = option ? (option.textContent ?? "").split(" · ")[0] : "Modello";
  els.modelChip.textContent = `${name} ▾`;
  for (const row of els.modelList.querySelectorAll<HTMLElement>(".model-row")) {
    row.classList.toggle("on", row.dataset.value === els.modelPicker.value);
  }
}

/** Options and sheet rows from the catalog, in its order; the default entry is chosen. */
export function buildModelPicker(): void {
  for (const entry of modelCatalog.models) {
    const value = modelValue(entry);
    const option = document.createElement("option");
    option.value = value;
    option.textContent = modelOptionText(entry);
    if (entry.default) option.selected = true;
    els.modelPicker.append(option);

    const row = document.createElement("button");
    row.type = "button";
    row.className = "model-row";
    row.dataset.value = value;
    const name = document.createElement("span");
    name.className = "model-name";
    name.textContent = entry.name;
    const version = document.createElement("span");
    version.className = "model-ver";
    version.textContent = entry.version;
    row.append(name, version);
    row.addEventListener("click", () => {
      els.modelPicker.value = value;
      // Also when the value did not change: picking a server model again wakes it again.
      els.modelPicker.dispatchEvent(new Event("change"));
      els.modelSheet.close();
    });
    els.modelList.append(row);
  }
  els.modelChip.addEventListener("click", () => {
    updateModelChip();
    openModal(els.modelSheet);
  });
  els.modelSheet.addEventListener("click", (e) => {
    if (e.target === els.modelSheet) els.modelSheet.close();
  });
}

/** The picker's change handling; the chip gets its first text. */
export function installModelChange(): void {
  els.modelPicker.addEventListener("change", () => {
    updateEngineStatus();
    updateModelChip();
    const model = els.modelPicker.value;
    if (!isLocalModel(model)) warmUpModel(model);
  });
  updateModelChip();
}

/** The local-model switch refuses to turn on without WebGPU. */
export function installLocalModelSwitch(): void {
  els.localModelToggle.addEventListener("change", () => {
    if (els.localModelToggle.checked && !hasWebGpu()) {
      els.localModelToggle.checked = false;
      showNotice(NO_WEBGPU_NOTICE);
    }
    updateEngineStatus();
  });
}

/** The settings button and the connection block: the key goes to the keychain-backed record. */
export function installSettingsDialog(): void {
  const dialog = qs<HTMLDialogElement>("#settings");
  const keyField = qs<HTMLInputElement>("#cfg-key");
  if (!dialog || !keyField) return;
  qs("#settings-btn")?.addEventListener("click", async () => {
    try {
      keyField.value = (await loadBackendConfig()).key;
    } catch {
      keyField.value = "";
    }
    openModal(dialog);
  });
  qs("#cfg-save")?.addEventListener("click", () => {
    // The URL is always the default; the interface has no field for it.
    void saveBackendConfig({ url: DEFAULT_BACKEND_URL, key: keyField.value.trim() }).catch((err: unknown) => {
      showNotice(`⚠ Chiave API non salvata: ${err instanceof Error ? err.message : String(err)}`);
    });
  });
}
