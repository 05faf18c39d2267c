// The connectors block of the settings dialog: the stored list with its delete
// buttons, the preset choice and the add form.

import {
  type Connector,
  listConnectors,
  MAX_CONNECTORS,
  PRESETS,
  saveConnectors,
  storedConnectors,
} from "../agent/connectors";
import { failureText } from "../platform/failure";
import { showNotice } from "./view";

export const MISSING_FIELDS_NOTICE = "Connettore: servono nome e base URL https.";
export const LIST_FULL_NOTICE = `Connettore non aggiunto: ne hai già ${MAX_CONNECTORS}, il massimo. Rimuovine uno e riprova.`;

export function readyNotice(name: string): string {
  return `Connettore "${name}" pronto: l'agente lo vede già (Quillan/Workloft).`;
}

export function notSavedNotice(error: unknown): string {
  return `Connettore non salvato: ${failureText(error)}`;
}

const FIELD_IDS = ["conn-name", "conn-base", "conn-hname", "conn-hvalue", "conn-note"] as const;

function element<T extends HTMLElement>(id: string): T {
  const el = document.getElementById(id);
  if (!el) throw new Error(`elemento mancante nella pagina: #${id}`);
  return el as T;
}

const field = (id: (typeof FIELD_IDS)[number]) => element<HTMLInputElement>(id);

// Saves run one after another, so two quick clicks cannot lose each other's change.
let saving: Promise<unknown> = Promise.resolve();
function serialized<T>(work: () => Promise<T>): Promise<T> {
  const next = saving.then(work, work);
  saving = next.catch(() => {});
  return next;
}

/** A name as the model will use it: lower case, every other character a "-". */
export function connectorName(typed: string): string {
  return typed.toLowerCase().replace(/[^a-z0-9-]/g, "-");
}

/** Draws one row per stored connector: name, base and a delete button. */
export function renderConnectorList(): void {
  const list = element("conn-list");
  list.replaceChildren();
  for (const c of storedConnectors()) {
    const row = document.createElement("div");
    row.className = "conn-item";
    const name = document.createElement("b");
    name.textContent = c.name;
    const base = document.createElement("span");
    base.textContent = c.base;
    const remove = document.createElement("button");
    remove.type = "button";
    remove.className = "conn-del";
    remove.textContent = "×";
    remove.title = "Rimuovi";
    remove.addEventListener("click", () => void removeConnector(c.name));
    row.append(name, base, remove);
    list.append(row);
  }
}

/** Removes every connector named `name`, with its keychain entry, at once. */
export function removeConnector(name: string): Promise<void> {
  return serialized(async () => {
    try {
      const list = await listConnectors();
      await saveConnectors(list.filter((c) => c.name !== name));
    } catch (error) {
      showNotice(notSavedNotice(error));
    }
    renderConnectorList();
  });
}

/**
 * The add button: stores the form's connector at the end of the list (replacing
 * one of the same name) and reports it ready only once it is stored.
 */
export function addConnector(): Promise<void> {
  return serialized(async () => {
    const [typedName, base, headerName, headerValue, note] = FIELD_IDS.map((id) => field(id).value.trim()) as [
      string,
      string,
      string,
      string,
      string,
    ];
    const name = connectorName(typedName);
    if (name === "" || !base.startsWith("https://")) {
      showNotice(MISSING_FIELDS_NOTICE);
      return;
    }
    const added: Connector = { name, base, headerName, headerValue, note };
    try {
      const others = (await listConnectors()).filter((c) => c.name !== name);
      if (others.length >= MAX_CONNECTORS) {
        showNotice(LIST_FULL_NOTICE);
        return;
      }
      await saveConnectors([...others, added]);
    } catch (error) {
      showNotice(notSavedNotice(error));
      return;
    }
    for (const id of FIELD_IDS) field(id).value = "";
    renderConnectorList();
    showNotice(readyNotice(name));
  });
}

function applyPreset(value: string): void {
  const preset = PRESETS.find((p) => p.name === value);
  if (!preset) return;
  field("conn-name").value = preset.name;
  field("conn-base").value = preset.base;
  field("conn-hname").value = preset.headerName;
  field("conn-note").value = preset.note;
}

/**
 * Sets up the connectors block of the settings dialog and draws the list.
 * REQUIRES: the page's markup is in the document; called once at start.
 */
export function mountConnectorSettings(): void {
  const presets = element<HTMLSelectElement>("conn-preset");
  for (const p of PRESETS) {
    const option = document.createElement("option");
    option.value = p.name;
    option.textContent = `Preset: ${p.name}`;
    presets.append(option);
  }
  presets.addEventListener("change", () => applyPreset(presets.value));
  element("conn-add").addEventListener("click", () => void addConnector());
  renderConnectorList();
}
