// The account: sign-in with e-mail and password or by a device link approved in
// the browser, the stored record and the identity token handed to cloud calls.
// The two tokens live in the system keychain; the rest of the record (e-mail and
// expiry) is JSON under "ts-account", which alone says "signed in".
import { failureText } from "../platform/failure";
import { deleteSecret, getSecret, setSecret } from "../platform/keychain";
import { CLOUD_BASE, SETTINGS } from "../settings";
import { env } from "./env";

export interface AccountRecord {
  email: string;
  idToken: string;
  refreshToken: string;
  /** Milliseconds since the epoch from which idToken counts as expired (120 s early). */
  exp: number;
}

export const ACCOUNT_KEY = "ts-account";
export const ID_TOKEN_SECRET = "ts-account.idToken";
export const REFRESH_TOKEN_SECRET = "ts-account.refreshToken";

export const LOGIN_WRONG = "email o password errati";
export const LOGIN_THROTTLED = "troppi tentativi: riprova tra poco";
export const LOGIN_FAILED = "accesso non riuscito";
export const RESET_FAILED = "invio email non riuscito: controlla l'indirizzo";
export const LINK_UNREACHABLE = "servizio di collegamento non raggiungibile";
export const LINK_EXPIRED = "collegamento scaduto: riprova";
export const LINK_INVALID = "collegamento non valido: riprova";
export const LINK_TIMEOUT = "tempo scaduto: riprova e autorizza dal browser";

/** How often the browser sign-in asks whether the link was approved, and for how long. */
export const LINK_POLL_MS = 2500;
export const LINK_LIMIT_MS = 300_000;
/** Seconds before a token's real end from which it counts as expired. */
const EXPIRY_MARGIN_S = 120;

const identityKey = () => encodeURIComponent(SETTINGS.identityApiKey);
const toolkitUrl = (action: string) => `${SETTINGS.identityToolkitBase}/v1/accounts:${action}?key=${identityKey()}`;
const tokenUrl = () => `${SETTINGS.secureTokenBase}/v1/token?key=${identityKey()}`;

function storedPart(): { email: string; exp: number } | null {
  const text = localStorage.getItem(ACCOUNT_KEY);
  if (text === null) return null;
  try {
    const value = JSON.parse(text) as { email?: unknown; exp?: unknown } | null;
    if (value === null || typeof value !== "object") return null;
    return { email: typeof value.email === "string" ? value.email : "", exp: Number(value.exp) || 0 };
  } catch {
    return null;
  }
}

/** The stored record with its tokens from the keychain; null when signed out or the tokens are gone. */
export async function loadAccount(): Promise<AccountRecord | null> {
  const part = storedPart();
  if (part === null) return null;
  const [idToken, refreshToken] = await Promise.all([getSecret(ID_TOKEN_SECRET), getSecret(REFRESH_TOKEN_SECRET)]);
  if (idToken === null || refreshToken === null) return null;
  return { ...part, idToken, refreshToken };
}

/**
 * Stores `record` (tokens to the keychain first, so a record that says "signed in"
 * always has them), or removes it when given null (the record first, so a keychain
 * failure cannot leave one signed in without tokens).
 */
export async function storeAccount(record: AccountRecord | null): Promise<void> {
  if (record === null) {
    localStorage.removeItem(ACCOUNT_KEY);
    await Promise.all([deleteSecret(ID_TOKEN_SECRET), deleteSecret(REFRESH_TOKEN_SECRET)]);
    return;
  }
  await setSecret(ID_TOKEN_SECRET, record.idToken);
  await setSecret(REFRESH_TOKEN_SECRET, record.refreshToken);
  localStorage.setItem(ACCOUNT_KEY, JSON.stringify({ email: record.email, exp: record.exp }));
}

/** The signed-in e-mail, or null when signed out. */
export function accountEmail(): string | null {
  return storedPart()?.email ?? null;
}

function expiry(lifetimeSeconds: unknown): number {
  return env.now() + (Number(lifetimeSeconds) - EXPIRY_MARGIN_S) * 1000;
}

async function postJson(url: string, body: unknown): Promise<Response> {
  return env.fetch(url, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
}

/** The token refresh: the reply read as JSON, with whether its status was 2xx. */
async function refresh(refreshToken: string): Promise<{ ok: boolean; reply: Record<string, unknown> }> {
  const response = await env.fetch(tokenUrl(), {
    method: "POST",
    headers: { "Content-Type": "application/x-www-form-urlencoded" },
    body: `grant_type=refresh_token&refresh_token=${encodeURIComponent(refreshToken)}`,
  });
  const reply = (await response.json()) as Record<string, unknown>;
  return { ok: response.ok, reply };
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

/** The text a refused password sign-in fails with, found by search in the service's message. */
export function loginFailureText(message: string): string {
  if (/INVALID_LOGIN|INVALID_PASSWORD|EMAIL_NOT_FOUND/.test(message)) return LOGIN_WRONG;
  if (message.includes("TOO_MANY_ATTEMPTS")) return LOGIN_THROTTLED;
  return LOGIN_FAILED;
}

/** Password sign-in; resolves with the account's e-mail. */
export async function login(email: string, password: string): Promise<string> {
  const response = await postJson(toolkitUrl("signInWithPassword"), { email, password, returnSecureToken: true });
  const reply = (await response.json()) as Record<string, unknown>;
  if (!response.ok) {
    const error = reply?.error as { message?: unknown } | undefined;
    throw new Error(loginFailureText(text(error?.message)));
  }
  await storeAccount({
    email: text(reply.email),
    idToken: text(reply.idToken),
    refreshToken: text(reply.refreshToken),
    exp: expiry(reply.expiresIn),
  });
  return text(reply.email);
}

/** Signs out: removes the record and its tokens, nothing else. */
export async function logout(): Promise<void> {
  await storeAccount(null);
}

/** Asks the identity service to mail a password-reset link. */
export async function sendPasswordReset(email: string): Promise<void> {
  const response = await postJson(toolkitUrl("sendOobCode"), { requestType: "PASSWORD_RESET", email });
  if (!response.ok) throw new Error(RESET_FAILED);
}

/**
 * Browser sign-in by device link: opens the approval page of the maker's site
 * with `openPage`, calls `onOpened`, then asks every 2500 ms for up to 300 s
 * (a round begun before the limit still asks once) whether the link was
 * approved. Resolves with the account's e-mail.
 */
export async function loginWithGoogle(
  openPage: (url: string) => Promise<void>,
  onOpened: () => void,
): Promise<string> {
  const init = await postJson(`${CLOUD_BASE}/api/device-link`, { action: "init" });
  if (!init.ok) throw new Error(LINK_UNREACHABLE);
  const { code, secret } = (await init.json()) as { code?: unknown; secret?: unknown };
  await openPage(`${CLOUD_BASE}/?link=${String(code)}`);
  onOpened();
  const deadline = env.now() + LINK_LIMIT_MS;
  while (env.now() < deadline) {
    await env.sleep(LINK_POLL_MS);
    try {
      const poll = await postJson(`${CLOUD_BASE}/api/device-link`, { action: "poll", code, secret });
      if (poll.status === 404) throw new Error(LINK_EXPIRED);
      const reply = (await poll.json()) as Record<string, unknown>;
      if (typeof reply?.refreshToken !== "string" || reply.refreshToken === "") continue;
      const renewed = await refresh(reply.refreshToken);
      if (!renewed.ok) throw new Error(LINK_INVALID);
      await storeAccount({
        email: text(reply.email),
        idToken: text(renewed.reply.id_token),
        refreshToken: text(renewed.reply.refresh_token),
        exp: expiry(renewed.reply.expires_in),
      });
      return text(reply.email);
    } catch (error) {
      // Only an expired or refused link ends the flow; anything else waits for the next round.
      const message = failureText(error);
      if (message.includes("scaduto") || message.includes("non valido")) throw error;
    }
  }
  throw new Error(LINK_TIMEOUT);
}

/**
 * The current identity token, renewed once it has expired; null when signed out.
 * A refused renewal signs out; an unreachable service hands out the stored token.
 */
export async function getIdToken(): Promise<string | null> {
  const record = await loadAccount();
  if (record === null) return null;
  if (env.now() < record.exp) return record.idToken;
  let renewed: Awaited<ReturnType<typeof refresh>>;
  try {
    renewed = await refresh(record.refreshToken);
  } catch {
    return record.idToken;
  }
  if (!renewed.ok) {
    await storeAccount(null);
    return null;
  }
  const idToken = text(renewed.reply.id_token);
  await storeAccount({
    email: record.email,
    idToken,
    refreshToken: text(renewed.reply.refresh_token),
    exp: expiry(renewed.reply.expires_in),
  });
  return idToken;
}
