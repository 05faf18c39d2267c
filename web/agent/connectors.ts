// The user's connectors: outside HTTPS services the agents may call through the
// native proxy. Records live in local storage; each header value lives in the
// system keychain under an entry named after its connector.

import { callCommandAsWritten, type HeaderPair } from "../platform/commands";
import { deleteSecret, getSecret, setSecret } from "../platform/keychain";
import { failureText } from "../platform/failure";

export interface Connector {
  /** Lower case letters, digits and "-"; unique within the list. */
  name: string;
  /** Begins with "https://". */
  base: string;
  headerName: string;
  headerValue: string;
  note: string;
}

export type ConnectorPreset = Omit<Connector, "headerValue">;

/** The record as kept in page storage: everything but the header value. */
type StoredConnector = ConnectorPreset;

export const CONNECTORS_KEY = "ts-connectors";
export const MAX_CONNECTORS = 24;

export const PRESETS: readonly ConnectorPreset[] = Object.freeze([
  {
    name: "google-workspace",
    base: "https://www.googleapis.com",
    headerName: "Authorization",
    note: "Google Workspace (Calendar/Gmail/Drive) — endpoint es: /calendar/v3/calendars/primary/events, /gmail/v1/users/me/messages, /drive/v3/files. Valore header: Bearer <token OAuth>.",
  },
  {
    name: "microsoft-365",
    base: "https://graph.microsoft.com",
    headerName: "Authorization",
    note: "Microsoft 365 via Graph — endpoint es: /v1.0/me/messages, /v1.0/me/events, /v1.0/me/drive/root/children. Valore header: Bearer <token>.",
  },
  {
    name: "github",
    base: "https://api.github.com",
    headerName: "Authorization",
    note: "GitHub — endpoint es: /user/repos, /repos/<owner>/<repo>/issues. Valore header: Bearer <PAT>.",
  },
  {
    name: "notion",
    base: "https://api.notion.com",
    headerName: "Authorization",
    note: "Notion — endpoint es: /v1/search (POST), /v1/pages. Serve anche header Notion-Version: usa la nota per ricordarlo al modello. Valore: Bearer <token>.",
  },
]);

/** The keychain entry that holds the header value of connector `name`. */
export function connectorSecretName(name: string): string {
  return `ts-connector:${name}`;
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

/** The stored records without their header values; unreadable storage reads as none. */
export function storedConnectors(): StoredConnector[] {
  let parsed: unknown;
  try {
    parsed = JSON.parse(localStorage.getItem(CONNECTORS_KEY) ?? "[]");
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  const list: StoredConnector[] = [];
  for (const item of parsed) {
    if (typeof item !== "object" || item === null) continue;
    const record = item as Record<string, unknown>;
    if (typeof record.name !== "string" || typeof record.base !== "string") continue;
    list.push({
      name: record.name,
      base: record.base,
      headerName: text(record.headerName),
      note: text(record.note),
    });
  }
  return list;
}

/** The stored connectors with their header values read from the keychain. */
export async function listConnectors(): Promise<Connector[]> {
  const stored = storedConnectors();
  return Promise.all(
    stored.map(async (c) => ({
      ...c,
      headerValue: (await getSecret(connectorSecretName(c.name))) ?? "",
    })),
  );
}

/**
 * Stores the first 24 records of `list`. Header values go to the keychain
 * before the records are written; entries of connectors that leave the list,
 * or that no longer have a value, are removed afterwards.
 */
export async function saveConnectors(list: readonly Connector[]): Promise<void> {
  const kept = list.slice(0, MAX_CONNECTORS);
  const before = new Set(storedConnectors().map((c) => c.name));
  const keptNames = new Set(kept.map((c) => c.name));
  for (const c of kept) {
    if (c.headerValue !== "") await setSecret(connectorSecretName(c.name), c.headerValue);
  }
  const records: StoredConnector[] = kept.map(({ name, base, headerName, note }) => ({
    name,
    base,
    headerName,
    note,
  }));
  localStorage.setItem(CONNECTORS_KEY, JSON.stringify(records));
  for (const c of kept) {
    if (c.headerValue === "" && before.has(c.name)) await deleteSecret(connectorSecretName(c.name));
  }
  for (const name of before) {
    if (!keptNames.has(name)) await deleteSecret(connectorSecretName(name));
  }
}

const DOC_HEAD =
  "CONNETTORI dell'utente (servizi esterni già autenticati). Per usarli:\n" +
  "```tessary-tool\n" +
  '{"tool": "connector", "args": {"name": "<nome>", "method": "GET|POST|PATCH|DELETE", "path": "/percorso?query=...", "body": "<json opzionale>"}}\n' +
  "```\n";

/** The system-prompt addendum that names the user's connectors; "" when there are none. */
export function connectorsDoc(): string {
  const list = storedConnectors();
  if (list.length === 0) return "";
  const lines = list.map((c) => `- ${c.name} → ${c.base} · ${c.note || "API REST"}`);
  return `\n\n${DOC_HEAD}${lines.join("\n")}`;
}

/** An optional text argument: absent gives undefined; anything else but text, null included, fails. */
function textArgument(args: Record<string, unknown>, key: string): string | undefined {
  const value = args[key];
  if (value === undefined) return undefined;
  if (typeof value !== "string") throw new TypeError(`connettore: l'argomento "${key}" deve essere un testo`);
  return value;
}

/**
 * Runs one connector tool call. Every outcome of the request is a result text
 * for the model; only a `name`, `path` or `method` that is present but not text
 * (null included) makes it fail.
 */
export async function runConnector(args: Record<string, unknown>): Promise<string> {
  const written = textArgument(args, "name") ?? "";
  const connector = storedConnectors().find((c) => c.name === written.trim());
  if (!connector) {
    return `ERRORE: connettore "${written}" inesistente (configurali in ⚙ Impostazioni → Connettori)`;
  }
  let path = textArgument(args, "path") || "/";
  if (!path.startsWith("/")) path = `/${path}`;
  const base = connector.base.endsWith("/") ? connector.base.slice(0, -1) : connector.base;
  const method = (textArgument(args, "method") ?? "").toUpperCase() || "GET";
  const headerValue = (await getSecret(connectorSecretName(connector.name))) ?? "";
  const headers: HeaderPair[] =
    connector.headerName !== "" && headerValue !== "" ? [[connector.headerName, headerValue]] : [];
  const body = args.body === undefined || args.body === null || args.body === "" ? null : args.body;
  try {
    return await callCommandAsWritten<"connector_fetch", "body">("connector_fetch", { method, url: base + path, headers, body });
  } catch (error) {
    return `ERRORE connettore: ${failureText(error)}`;
  }
}
